// The main job step by step, as service staff run it from the command line against a
// modem waiting in its boot loader: detect, read the configuration, download a data
// file's entry (backup, write, validation, read-back), download firmware. Each step
// is one run of quarnel-cli against the simulated modem, which sends and receives at
// the real line rate; as a modem left running its service image has to be switched
// off and on before the program takes it again, every step starts from the boot
// loader and so includes detection and boot. Then the whole job runs once more in a
// single invocation, as the demo runs it.
//
// The bound of a step is its wire time (every byte of both directions at ten bits
// per byte at the rate it went at, counted by the modem) plus the waits the program
// and the modem prescribe: the probe time-outs of the mode detection, the settling
// time after each change of DTR, the pauses of the boot, the flash erase. The
// program's own start-up is not part of any bound.
//
// Behind a USB serial adapter the host gets the modem's bytes in latency-timer
// slices: every turn of the line (the modem answering the host) may then cost up to
// one latency more. With --latency the simulated port does that, and the bound
// grows by one latency per turn the modem counted.
//
// Usage: bench_job [--table] [--quick] [--whole] [--latency MS]
//   --quick       the detection step only (for the test run)
//   --whole       only the whole job in one invocation
//   --latency MS  the port's latency timer (default 0: bytes handed over at once)
#include "BenchReport.h"
#include "PacedModem.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Waits the program prescribes (the constants of its detection, port and boot code).
constexpr double kBinProbe = 2 * 0.180; // the binary-protocol library asks twice, 180 ms each
constexpr double kQtalSilence = 4.0;    // the QTAL stage ends after 4 s of silence
constexpr double kProbeReply = 0.250;   // answer wait of the boot and service probes
constexpr double kDtrSettle = 0.500;    // after each change of DTR (port set up, port closed)
constexpr double kBootPauses = 1.2;     // 200 + 200 ms around the rate change, 500 + 300 ms at the end
constexpr int kEraseMs = 500;           // the modem's flash erase, as in the demo

// Runs quarnel-cli with the arguments; its exit status, -1 when it could not run.
int RunCli(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string cli = QUARNEL_CLI;
    argv.push_back(cli.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // What the job found and did is of no interest here; its errors are.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execv(cli.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Step {
    std::string name;
    std::vector<std::string> args; // after the common options
    double waits;
};

} // namespace

int main(int argc, char** argv) {
    const bool table = bench::TableMode(argc, argv);
    const bool quick = bench::QuickMode(argc, argv);
    bool whole = false;
    int latencyMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--whole") whole = true;
        if (std::string(argv[i]) == "--latency" && i + 1 < argc) latencyMs = std::atoi(argv[++i]);
    }

    modemsim::SimOptions options;
    options.mode = modemsim::SimMode::BootLoader;
    options.eraseMs = kEraseMs;
    options.deliveryLatencyMs = latencyMs;
    bench::PacedModem modem(options);
    const std::string installed = modem.Install({"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"});
    if (installed.empty() || !modem.Start()) return 1;
    modemsim::Simulator& sim = modem.Sim();
    const fs::path work = modem.Folder();
    const std::vector<std::string> common = {"--port", "COM1", "--install", work.string(), "--rad", "1234567",
                                             "--quiet"};

    // Detection of a modem in its boot loader: the library's probe, the QTAL stage,
    // the boot probe (answered); then the port is set up and closed around the work,
    // and the modem booted.
    const double prepare = kBinProbe + kQtalSilence + kProbeReply + kDtrSettle + 2 * kDtrSettle + kBootPauses;
    const std::string before = (work / "before.rcf").string(), after = (work / "after.rcf").string();
    const std::string sample = (work / "sample.rcf").string(), firmware = (work / "FIRMWARE.FLA").string();
    std::vector<Step> steps = {
        {"job: detect", {"detect"}, prepare},
        {"job: read configuration", {"read-config", before}, prepare},
        {"job: write config + backup + validation", {"write-config", sample}, prepare},
        {"job: firmware", {"firmware", firmware}, prepare + kEraseMs / 1000.0},
    };
    if (quick) steps.resize(1);
    if (whole) steps.clear();

    bool ok = true;
    double sumMeasured = 0, sumBound = 0, sumCpu = 0;
    auto measure = [&](const std::string& name, const std::vector<std::string>& args, double waits) {
        std::vector<std::string> all = common;
        all.insert(all.end(), args.begin(), args.end());
        const modemsim::SimRecord rec0 = sim.Record();
        const double children0 = bench::CpuSeconds(RUSAGE_CHILDREN);
        bench::Stopwatch watch;
        const int status = RunCli(all);
        bench::Result r;
        r.name = name;
        r.measured = watch.Seconds();
        r.hostCpu = bench::CpuSeconds(RUSAGE_CHILDREN) - children0;
        r.processCpu = -1;
        const modemsim::SimRecord rec1 = sim.Record();
        r.wire = rec1.LineSeconds() - rec0.LineSeconds();
        const int turns = rec1.turnarounds - rec0.turnarounds;
        r.waits = waits + turns * latencyMs / 1000.0;
        r.note = std::to_string(turns) + " turns";
        if (latencyMs > 0) r.note += " x " + std::to_string(latencyMs) + " ms";
        if (status != 0) r.note += "; FAILED (exit status " + std::to_string(status) + ")";
        bench::Print(r, table);
        ok &= status == 0;
        return r;
    };
    for (const Step& s : steps) {
        sim.PowerCycle();
        const bench::Result r = measure(s.name, s.args, s.waits);
        sumMeasured += r.measured;
        sumBound += r.Bound();
        sumCpu += r.hostCpu;
    }
    if (!quick && !whole) {
        bench::Result sum;
        sum.name = "job: sum of the steps";
        sum.measured = sumMeasured;
        sum.waits = sumBound;
        sum.hostCpu = sumCpu;
        sum.processCpu = -1;
        bench::Print(sum, table);
    }
    if (!quick) {

        // The same job in one invocation, as the demo runs it, from the boot loader again.
        sim.PowerCycle();
        const double waits = prepare + kEraseMs / 1000.0;
        measure("job: one run, latency " + std::to_string(latencyMs) + " ms",
                {"detect", "read-config", before, "write-config", sample, "read-config", after, "firmware", firmware},
                waits);
    }
    return ok ? 0 : 1;
}
