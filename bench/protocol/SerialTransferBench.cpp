// How close the serial transfers come to what the line allows: booting (the loader
// at 19200 baud, the service image at 38400), a configuration read and write
// (volumes A and B) and a firmware download, against the simulated modem sending and
// receiving at the real line rate. For each, prints the measured time, the lower
// bound (every byte of both directions on the wire at 10 bits per byte at the rate it
// went at, plus the waits the conversation prescribes), their ratio, and CPU time.
//
// Usage: bench_serial_transfer [--table] [--quick] [image folder]
//   --quick   boot and a configuration read only (for the test run)
#include "BenchReport.h"
#include "PacedModem.h"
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
    const std::map<int, double> wireAt = bench::WireSecondsByRate(before, after);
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
        std::printf("  %s\n", bench::TrafficLine(before, after).c_str());
    }
    bench::Print(r, table);
    return result == 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool table = bench::TableMode(argc, argv);
    const bool quick = bench::QuickMode(argc, argv);
    std::string images = bench::PacedModem::DataDir();
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') images = argv[i];

    modemsim::SimOptions options;
    options.mode = modemsim::SimMode::BootLoader;
    bench::PacedModem modem(options);
    if (!modem.Start()) return 1;
    modemsim::Simulator& sim = modem.Sim();

    EventHandler eh;
    SerialVexa dev(eh.Window(), 0);
    dev.SetPortNumber(1);
    dev.OpenDevice(0, 0);
    PelkorSerProtocol service(dev, images, 0);
    BootSerProtocol boot(dev, images, 0);

    bool ok = true;
    // Booting begins with the port's set-up, which raises DTR and lets it settle;
    // then it waits 200 + 200 ms around the rate change and 500 + 300 ms before the
    // service image answers. The blocks go at 19200 and 38400 baud, each waiting for
    // its acknowledgement.
    const double bootWaits = SerialVexa::kDtrSettleMs / 1000.0 + 1.2;
    ok &= Measure(sim, {"boot @19200+38400", bootWaits, [&] { return boot.Boot(service, 0); }}, table);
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
    return ok ? 0 : 1;
}
