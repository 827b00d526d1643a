// How close the RSx transfers of the binary-protocol library come to what the line
// allows, against the simulated modem sending and receiving at the real line rate on
// a pseudo-terminal: a configuration store at 9600 baud, firmware images of 64 KB,
// 256 KB and 1 MB and a Java file of 983 040 bytes at the flash rate (115200 baud,
// after ChangeBaudFlash(7)). The bound of each is its wire time (every byte of both
// directions at ten bits per byte at its rate) plus the sector erases the modem
// needs. The firmware time per byte should not depend on the image size.
//
// Usage: bench_rsx_transfer [--table] [--quick]
//   --quick   one small case of each kind (for the test run)
#include "BenchReport.h"
#include "PacedModem.h"
#include "binprotocol/binprotocol.h"
#include "binprotocol/peer/BinPeer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A 64 KB sector erase of a NOR flash of the modem's kind.
constexpr int kSectorEraseMs = 400;
constexpr int kPort = 1;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

class Bench {
public:
    Bench(modemsim::Simulator& sim, bool table) : sim_(sim), table_(table) {}

    // Runs one transfer inside an open session; false when it failed.
    bool Measure(const std::string& name, std::size_t bytes, const std::function<bool()>& run,
                 double* perByte = nullptr) {
        const modemsim::SimRecord before = sim_.Record();
        std::uint32_t erases0 = 0;
        sim_.WithRsx([&](binprotocol::BinPeer& p) { erases0 = p.SectorErases(); });
        bench::Stopwatch watch;
        const bool ok = run();
        bench::Result r;
        r.measured = watch.Seconds();
        r.hostCpu = watch.ThreadCpu();
        r.processCpu = watch.ProcessCpu();
        const modemsim::SimRecord after = sim_.Record();
        std::uint32_t erases1 = 0;
        sim_.WithRsx([&](binprotocol::BinPeer& p) { erases1 = p.SectorErases(); });
        r.name = name;
        r.wire = after.LineSeconds() - before.LineSeconds();
        r.waits = (erases1 - erases0) * kSectorEraseMs / 1000.0;
        if (!ok) r.note = "FAILED";
        else if (perByte && bytes > 0) {
            *perByte = r.measured / static_cast<double>(bytes);
            char text[64];
            std::snprintf(text, sizeof text, "%.2f us/byte", *perByte * 1e6);
            r.note = text;
        }
        if (!table_)
            std::printf("  %s; sector erases %u x %d ms\n", bench::TrafficLine(before, after).c_str(), erases1 - erases0,
                        kSectorEraseMs);
        bench::Print(r, table_);
        return ok;
    }

private:
    modemsim::Simulator& sim_;
    bool table_;
};

// One library session: Open, the flash rate when asked, the work, Close.
bool Session(bool flashRate, const std::function<bool()>& work) {
    if (!Open(kPort)) {
        std::fprintf(stderr, "Open failed\n");
        return false;
    }
    SetWindowHandle(0);
    std::uint8_t mode = 0;
    bool ok = CheckModemMode(&mode);
    if (ok && flashRate) ok = ChangeBaudFlash(7);
    if (!ok) std::fprintf(stderr, "the modem does not answer\n");
    ok = ok && work();
    return Close() && ok;
}

} // namespace

int main(int argc, char** argv) {
    const bool table = bench::TableMode(argc, argv);
    const bool quick = bench::QuickMode(argc, argv);

    modemsim::SimOptions options;
    options.mode = modemsim::SimMode::RsxConfig;
    options.rsxSectorEraseMs = kSectorEraseMs;
    bench::PacedModem modem(options, kPort);
    if (!modem.Start()) return 1;
    modemsim::Simulator& sim = modem.Sim();
    Bench b(sim, table);
    bool ok = true;

    const std::size_t configSize = quick ? 512 : 4096;
    const std::vector<std::uint8_t> config = Pattern(configSize, 7);
    ok &= Session(false, [&] {
        return b.Measure("RSx configuration store " + std::to_string(configSize) + " B @9600", configSize,
                         [&] { return StoreBinConfig(static_cast<long>(config.size()), config.data()); });
    });

    sim.SetMode(modemsim::SimMode::RsxFirmware);
    std::vector<std::size_t> sizes = quick ? std::vector<std::size_t>{16 * 1024}
                                           : std::vector<std::size_t>{64 * 1024, 256 * 1024, 1024 * 1024};
    std::vector<double> perByte;
    for (std::size_t size : sizes) {
        const std::vector<std::uint8_t> image = Pattern(size, static_cast<std::uint32_t>(size));
        double pb = 0;
        ok &= Session(true, [&] {
            return b.Measure("RSx firmware " + std::to_string(size / 1024) + " KB @115200", size,
                             [&] { return Download(static_cast<long>(image.size()), image.data(), false); }, &pb);
        });
        if (pb > 0) perByte.push_back(pb);
    }
    if (perByte.size() > 1) {
        const auto [lo, hi] = std::minmax_element(perByte.begin(), perByte.end());
        std::printf("%-38s spread of the firmware time per byte %.1f %% (%.2f..%.2f us/byte)\n", "",
                    100.0 * (*hi / *lo - 1.0), *lo * 1e6, *hi * 1e6);
    }

    // Java code as the main window downloads it: the area, the code, the header sector, its header.
    const std::size_t javaSize = quick ? 64 * 1024 : 983040;
    const std::string folder = modem.Install({});
    if (folder.empty()) return 1;
    const std::string jar = folder + "code.jar", header = folder + "JarFile.bin";
    const std::uint32_t last = 0x100000 + static_cast<std::uint32_t>(javaSize) - 1;
    ok &= WriteFile(jar, Pattern(javaSize, 99)) &&
          WriteFile(header, {0x10, 0x00, 0x00, static_cast<std::uint8_t>(last >> 16),
                             static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last)});
    ok &= Session(true, [&] {
        return b.Measure("RSx Java " + std::to_string(javaSize) + " B @115200", javaSize, [&] {
            const int lastSector = 16 + static_cast<int>(javaSize / 65536);
            return FlashErase(16, std::min(lastSector, 31)) && FlashProgram(jar.c_str(), 0x100000) &&
                   FlashErase(31, 31) && FlashProgram(header.c_str(), 0x1F0000);
        });
    });
    return ok ? 0 : 1;
}
