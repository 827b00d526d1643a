// How close the serial transfers come to what the line allows: a configuration read
// and write (volumes A and B) and a firmware download, against the simulated modem
// sending at the real line rate. For each, prints the measured time, the lower bound
// (every byte on the wire at 10 bits per byte at the line rate, in both directions,
// plus the waits the conversation prescribes), their ratio, and CPU time.
//
// Usage: bench_serial_transfer [image folder]
#include "Simulator.h"
#include "platform/Messages.h"
#include "protocol/BootSerProtocol.h"
#include "protocol/FlashProtocol.h"
#include "protocol/PelkorSerProtocol.h"
#include "protocol/Protocol.h"
#include "protocol/SerialVexa.h"
#include "protocol/VexaDisk.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// The COM port, counting the bytes that cross it.
class CountingSerialVexa : public SerialVexa {
public:
    using SerialVexa::SerialVexa;
    int ReadBytes(std::uint8_t* buffer, int count) override {
        const int n = SerialVexa::ReadBytes(buffer, count);
        if (n > 0) received += static_cast<std::uint64_t>(n);
        return n;
    }
    int WriteBytes(const std::uint8_t* buffer, int count) override {
        const int n = SerialVexa::WriteBytes(buffer, count);
        if (n > 0) sent += static_cast<std::uint64_t>(n);
        return n;
    }
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Phase {
    const char* name;
    double prescribedWaitSeconds;
    std::function<int()> run;
};

bool Measure(CountingSerialVexa& dev, const Phase& p, int baud) {
    const std::uint64_t sent0 = dev.sent, received0 = dev.received;
    const double threadCpu0 = CpuSeconds(RUSAGE_THREAD), processCpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    const int result = p.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double threadCpu = CpuSeconds(RUSAGE_THREAD) - threadCpu0;
    const double processCpu = CpuSeconds(RUSAGE_SELF) - processCpu0;
    const std::uint64_t sent = dev.sent - sent0, received = dev.received - received0;
    const double wire = static_cast<double>(sent + received) * 10.0 / baud;
    const double replyWire = static_cast<double>(received) * 10.0 / baud;
    const double bound = wire + p.prescribedWaitSeconds;
    std::printf("%-26s result %d\n", p.name, result);
    std::printf("  bytes sent %llu, received %llu at %d baud\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received), baud);
    std::printf("  measured %.3f s, lower bound %.3f s (wire %.3f s + prescribed waits %.3f s), ratio %.3f\n",
                seconds, bound, wire, p.prescribedWaitSeconds, seconds / bound);
    std::printf("  replies alone on the wire %.3f s (+ waits: ratio %.3f)\n", replyWire,
                seconds / (replyWire + p.prescribedWaitSeconds));
    std::printf("  CPU: host main thread %.3f s, whole process (simulator included) %.3f s\n", threadCpu,
                processCpu);
    return result == 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string images = argc > 1 ? argv[1] : QUARNEL_IMAGE_DIR;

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
    CountingSerialVexa dev(eh.Window(), 0);
    dev.SetPortNumber(1);
    dev.OpenDevice(0, 0);
    PelkorSerProtocol service(dev, images, 0);
    BootSerProtocol boot(dev, images, 0);

    bool ok = true;
    // Booting waits 200 + 200 ms around the rate change and 500 + 300 ms before the
    // service image answers; the blocks go at 19200 and 38400 baud.
    ok &= Measure(dev, {"boot (mixed rates)", 1.2, [&] { return boot.Boot(service, 0); }}, 19200);
    if (!ok) return 1;

    VexaDisk a(4096, 'A', 0x20400), b(3072, 'B', 0x21400);
    ok &= Measure(dev,
                  {"configuration read A+B", 0.0,
                   [&] {
                       int r = service.ReadMemory(a, 0);
                       return r ? r : service.ReadMemory(b, 0);
                   }},
                  19200);
    ok &= Measure(dev,
                  {"configuration write A+B", 0.0,
                   [&] {
                       int r = service.WriteMemory(a, 0);
                       return r ? r : service.WriteMemory(b, 0);
                   }},
                  19200);
    FlashProtocol request(dev, images, "FIRMWARE.FLA", -1, 0);
    // The modem is busy erasing for its erase time; nothing crosses the line then.
    ok &= Measure(
        dev, {"firmware download", options.eraseMs / 1000.0, [&] { return service.Download(request, 0); }},
        19200);
    dev.CloseDevice();
    sim.Stop();
    return ok ? 0 : 1;
}
