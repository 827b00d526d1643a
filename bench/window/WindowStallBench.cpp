// Whether the program's one main-thread loop keeps going while a configuration is
// downloaded: a paced configuration download (boot, read, write with validation and
// read-back) runs through the serial modem control on the main thread against the
// simulated modem at the real line rate, while another thread posts a message to a
// window every 10 ms. Reports how late the main loop handles those messages (goal:
// p99 at most 50 ms) and the longest time the progress bar and percentage stand
// still (goal: at most one second) during the download.
//
// Usage: bench_window [--table] [--quick]
//   --quick   boot and a configuration read only (for the test run)
#include "../common/BenchReport.h"
#include "Simulator.h"
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "config/control/ModemRKxControl.h"
#include "errors/ErrorMgr.h"
#include "platform/Messages.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kProbeMessage = 0x7F01; // the heartbeat this benchmark posts
constexpr std::uint32_t kEvProgress = 2026;
constexpr int kPostEveryMs = 10;

// The window the modem layers report to; it also takes the heartbeat.
class Watch : public platform::MessageWindow {
public:
    void HandleMessage(const platform::Message& m) override {
        const Clock::time_point now = Clock::now();
        if (m.id == kProbeMessage) {
            std::lock_guard<std::mutex> g(lock);
            const auto i = static_cast<std::size_t>(m.lParam);
            if (recording && i >= firstCounted && i < posted.size())
                lateMs.push_back(std::chrono::duration<double, std::milli>(now - posted[i]).count());
        } else if (m.id == kEvProgress && recording) {
            if (m.lParam != lastProgress) progressAt.push_back(now);
            lastProgress = m.lParam;
        }
    }
    std::mutex lock;
    std::vector<Clock::time_point> posted; // by message number
    std::size_t firstCounted = 0;          // heartbeats posted before the download are not counted
    std::vector<double> lateMs;
    std::vector<Clock::time_point> progressAt; // each change of the percentage
    std::int32_t lastProgress = -1;
    bool recording = false;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool table = bench::TableMode(argc, argv);
    const bool quick = bench::QuickMode(argc, argv);
    ::setenv("QUARNEL_REGISTRY", (std::string("/tmp/quarnel-bench-window-") + std::to_string(::getpid()) + ".ini").c_str(), 1);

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

    Watch watch;
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        Clock::time_point next = Clock::now();
        for (std::int32_t i = 0; !stop; ++i) {
            next += std::chrono::milliseconds(kPostEveryMs);
            std::this_thread::sleep_until(next);
            {
                std::lock_guard<std::mutex> g(watch.lock);
                watch.posted.push_back(Clock::now());
            }
            platform::PostMessage(watch.Handle(), kProbeMessage, 0, i);
        }
    });

    ModemRKxControl control(QUARNEL_DATA_DIR);
    control.SetPortNumber(1);
    bool ok = true;
    bench::Stopwatch total;
    {
        ErrorMgr em;
        // The detection is one blocking call by design; the download starts with the boot.
        ok = control.Open(watch.Handle(), 1) == 0;
        {
            std::lock_guard<std::mutex> g(watch.lock);
            watch.recording = true;
            watch.firstCounted = watch.posted.size();
        }
        const Clock::time_point start = Clock::now();
        watch.progressAt.push_back(start);
        ok = ok && control.Connect(watch.Handle()) == 0;
        ModemRPxCfg cfg;
        ok = ok && control.ReadConfig(&cfg, watch.Handle()) == 0;
        if (ok && !quick) {
            OwnRADParam rad;
            rad.Set(1234567);
            cfg.StoreParam(rad);
            ok = control.WriteConfig(&cfg, watch.Handle()) == 0;
        }
        platform::ProcessMessages();
        const Clock::time_point end = Clock::now();
        {
            std::lock_guard<std::mutex> g(watch.lock);
            watch.recording = false;
        }
        watch.progressAt.push_back(end);
        if (em.Error() != 0) std::fprintf(stderr, "error %d\n", em.Error());
    }
    stop = true;
    poster.join();
    control.Close();
    sim.Stop();

    double gap = 0;
    for (std::size_t i = 1; i < watch.progressAt.size(); ++i)
        gap = std::max(gap, std::chrono::duration<double>(watch.progressAt[i] - watch.progressAt[i - 1]).count());
    const double seconds = total.Seconds();
    const std::string what = quick ? "boot + read" : "boot + read + write/validate";
    if (table) {
        std::printf("%-38s %9s %9s %9s %9s %7s\n", "main loop during a paced download", "p50", "p99", "max",
                    "progress", "CPU");
        std::printf("%-38s %7.1fms %7.1fms %7.1fms %8.2fs %5.1f%%%s\n", ("window: " + what).c_str(),
                    Percentile(watch.lateMs, 50), Percentile(watch.lateMs, 99), Percentile(watch.lateMs, 100), gap,
                    100.0 * total.ThreadCpu() / seconds, ok ? "" : "  FAILED");
        std::printf("%-38s %9s %7.1fms %9s %7.2fs  (goals; progress = longest stand-still)\n", "", "", 50.0, "",
                    1.0);
    } else {
        std::printf("%s: %zu heartbeats, late p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 <= 50 ms)\n",
                    what.c_str(), watch.lateMs.size(), Percentile(watch.lateMs, 50), Percentile(watch.lateMs, 99),
                    Percentile(watch.lateMs, 100));
        std::printf("  progress changed %zu times, longest stand-still %.2f s (goal <= 1 s)\n",
                    watch.progressAt.size() - 2, gap);
        std::printf("  CPU of the main thread %.3f s over %.1f s%s\n", total.ThreadCpu(), seconds,
                    ok ? "" : "; FAILED");
    }
    return ok ? 0 : 1;
}
