// How close the serial transfers come to what the line allows: booting (the loader
// at 19200 baud, the service image at 38400), a configuration read and write
// (volumes A and B) and a firmware download, against the simulated modem sending and
// receiving at the real line rate. For each, prints the measured time, the lower
// bound (every byte of both directions on the wire at 10 bits per byte at the rate it
// went at, plus the waits the conversation prescribes), their ratio, and CPU time.
//
// Usage: bench_serial_transfer [--table] [--quick] [image folder]
//   --quick   boot and a configuration read only (for the test run)
#include "../common/BenchReport.h"
#include "Simulator.h"
#include "platform/Messages.h"
#include "protocol/BootSerProtocol.h"
#include "protocol/FlashProtocol.h"
#include "protocol/PelkorSerProtocol.h"
#include "protocol/Protocol.h"
#include "protocol/SerialVexa.h"
#include "protocol/VexaDisk.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace {

struct Phase {
    const char* name;
    double prescribedWaitSeconds;
    std::function<int()> run;
};

std::string BytesAt(const std::map<int, std::uint64_t>& now, const std::map<int, std::uint64_t>& then) {
    std::string s;
    for (const auto& [baud, n] : now) {
        const auto it = then.find(baud);
        const std::uint64_t d = n - (it == then.end() ? 0 : it->second);
        if (d) s += " " + std::to_string(d) + " at " + std::to_string(baud);
    }
    return s.empty() ? " none" : s;
}

bool Measure(modemsim::Simulator& sim, const Phase& p, bool table) {
    const modemsim::SimRecord before = sim.Record();
    bench::Stopwatch watch;
    const int result = p.run();
    bench::Result r;
    r.measured = watch.Seconds();
    r.hostCpu = watch.ThreadCpu();
    r.processCpu = watch.ProcessCpu();
    const modemsim::SimRecord after = sim.Record();
    r.name = p.name;
    r.wire = after.LineSeconds() - before.LineSeconds();
    r.waits = p.prescribedWaitSeconds;
    // The wire time by rate (both directions), so that a transfer at mixed rates
    // states the part of its bound that each rate contributes.
    std::map<int, double> wireAt;
    for (const auto* dir : {&after.receivedAtBaud, &after.sentAtBaud}) {
        const auto& then = dir == &after.receivedAtBaud ? before.receivedAtBaud : before.sentAtBaud;
        for (const auto& [baud, n] : *dir) {
            const auto it = then.find(baud);
            const std::uint64_t d = n - (it == then.end() ? 0 : it->second);
            if (d && baud > 0) wireAt[baud] += static_cast<double>(d) * 10.0 / baud;
        }
    }
    if (wireAt.size() > 1) {
        r.note = "wire";
        for (const auto& [baud, sec] : wireAt) {
            char t[48];
            std::snprintf(t, sizeof t, " %.3f s @%d", sec, baud);
            r.note += t;
        }
        char t[48];
        std::snprintf(t, sizeof t, " + waits %.3f s", r.waits);
        r.note += t;
    }
    if (result != 0) r.note = "FAILED (result " + std::to_string(result) + ")";
    if (!table) {
        std::printf("  bytes to the modem:%s; from the modem:%s\n", BytesAt(after.receivedAtBaud, before.receivedAtBaud).c_str(),
                    BytesAt(after.sentAtBaud, before.sentAtBaud).c_str());
    }
    bench::Print(r, table);
    return result == 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool table = bench::TableMode(argc, argv);
    const bool quick = bench::QuickMode(argc, argv);
    std::string images = QUARNEL_IMAGE_DIR;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') images = argv[i];

    modemsim::SimOptions options;
    options.mode = modemsim::SimMode::BootLoader;
    options.pace = true;
    modemsim::Simulator sim(options);
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    ::setenv("QUARNEL_COM1", sim.SlavePath().c_str(), 1);

    EventHandler eh;
    SerialVexa dev(eh.Window(), 0);
    dev.SetPortNumber(1);
    dev.OpenDevice(0, 0);
    PelkorSerProtocol service(dev, images, 0);
    BootSerProtocol boot(dev, images, 0);

    bool ok = true;
    // Booting waits 200 + 200 ms around the rate change and 500 + 300 ms before the
    // service image answers; the blocks go at 19200 and 38400 baud.
    ok &= Measure(sim, {"boot @19200+38400", 1.2, [&] { return boot.Boot(service, 0); }}, table);
    if (!ok) return 1;

    VexaDisk a(4096, 'A', 0x20400), b(3072, 'B', 0x21400);
    ok &= Measure(sim,
                  {"configuration read A+B @19200", 0.0,
                   [&] {
                       int r = service.ReadMemory(a, 0);
                       return r ? r : service.ReadMemory(b, 0);
                   }},
                  table);
    if (quick) {
        dev.CloseDevice();
        sim.Stop();
        return ok ? 0 : 1;
    }
    ok &= Measure(sim,
                  {"configuration write A+B @19200", 0.0,
                   [&] {
                       int r = service.WriteMemory(a, 0);
                       return r ? r : service.WriteMemory(b, 0);
                   }},
                  table);
    FlashProtocol request(dev, images, "FIRMWARE.FLA", -1, 0);
    // The modem is busy erasing for its erase time; nothing crosses the line then.
    ok &= Measure(
        sim, {"firmware download @19200", options.eraseMs / 1000.0, [&] { return service.Download(request, 0); }},
        table);
    dev.CloseDevice();
    sim.Stop();
    return ok ? 0 : 1;
}
