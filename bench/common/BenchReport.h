#pragma once
// What every transfer benchmark reports: the measured time of one transfer against
// its lower bound (every byte of both directions on the wire at ten bits per byte at
// the rate it went at, plus the waits the conversation itself prescribes), their
// ratio, and the CPU the host spent. With --table a benchmark prints one row per
// transfer (scripts/bench gathers them under one heading); otherwise a few lines
// of detail each.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

inline double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall clock and CPU (the calling thread and the whole process) from construction on.
class Stopwatch {
public:
    Stopwatch()
        : t0_(std::chrono::steady_clock::now()), thread0_(CpuSeconds(RUSAGE_THREAD)),
          process0_(CpuSeconds(RUSAGE_SELF)) {}
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }
    double ThreadCpu() const { return CpuSeconds(RUSAGE_THREAD) - thread0_; }
    double ProcessCpu() const { return CpuSeconds(RUSAGE_SELF) - process0_; }

private:
    std::chrono::steady_clock::time_point t0_;
    double thread0_;
    double process0_;
};

struct Result {
    std::string name;
    double measured = 0;   // seconds
    double wire = 0;       // seconds of line time, both directions
    double waits = 0;      // seconds the conversation prescribes (erase, rate changes, ...)
    double hostCpu = 0;    // seconds of CPU of the host's thread (or process)
    double processCpu = 0; // seconds of CPU of the whole process (simulator included), < 0: not known
    std::string note;
    double Bound() const { return wire + waits; }
    double Ratio() const { return Bound() > 0 ? measured / Bound() : 0; }
};

inline bool TableMode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--table") == 0) return true;
    return false;
}

inline bool QuickMode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) return true;
    return false;
}

inline void PrintTableHeader() {
    std::printf("%-38s %10s %10s %7s %13s\n", "transfer", "measured", "bound", "ratio", "host CPU");
}

inline void Print(const Result& r, bool table) {
    const double cpuShare = r.measured > 0 ? 100.0 * r.hostCpu / r.measured : 0;
    if (table) {
        std::printf("%-38s %9.3fs %9.3fs %7.3f %6.3fs %4.1f%%%s%s\n", r.name.c_str(), r.measured, r.Bound(),
                    r.Ratio(), r.hostCpu, cpuShare, r.note.empty() ? "" : "  ", r.note.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("%s%s%s\n", r.name.c_str(), r.note.empty() ? "" : ": ", r.note.c_str());
    std::printf("  measured %.3f s, lower bound %.3f s (wire %.3f s + prescribed waits %.3f s), ratio %.3f\n",
                r.measured, r.Bound(), r.wire, r.waits, r.Ratio());
    if (r.processCpu >= 0)
        std::printf("  CPU: host %.3f s (%.1f %%), whole process (simulator included) %.3f s\n", r.hostCpu,
                    cpuShare, r.processCpu);
    else
        std::printf("  CPU: host %.3f s (%.1f %%)\n", r.hostCpu, cpuShare);
    std::fflush(stdout);
}

} // namespace bench
