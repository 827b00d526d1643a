// bench_line: modems per hour through quarnel-cli line on 1, 2 and 4 simulated ports
// at the real line rate, each port with the same number of modems put on one after
// another (the one there taken away as soon as the report has its row, the next one
// put on a few seconds later, as an operator does), and the
// CPU the line and its workers spent. The ports work side by side, so 4 ports should
// come close to 4 times the figure of one.
//
//   bench_line [--modems-per-port N] [--ports 1,2,4] [--quick] [--table]
#include "LineReport.h"
#include "Simulator.h"
#include "SpawnLogged.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ChildrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    int ports = 0;
    int done = 0;
    double seconds = 0;
    double cpu = 0; // line and workers
    double PerHour() const { return seconds > 0 ? done * 3600.0 / seconds : 0; }
};

bool RunBatch(int portCount, int perPort, const fs::path& work, Figures& f, std::string& error) {
    fs::remove_all(work);
    fs::create_directories(work / "install");
    for (const char* name : {"BOOTSER.RAM", "DSYSTSER.RAM", "sample.rcf"})
        fs::copy_file(fs::path(QUARNEL_BENCH_DATA_DIR) / name, work / "install" / name);
    std::vector<std::unique_ptr<modemsim::Simulator>> sims;
    std::vector<int> put(portCount, 1);
    std::vector<Clock::time_point> takenAway(portCount);
    constexpr auto kOperator = std::chrono::seconds(12); // from taking one modem away to putting the next on
    long serial = 500000;
    auto options = [&] {
        modemsim::SimOptions o;
        o.pace = true;
        o.serialC = ++serial;
        return o;
    };
    std::string ports;
    for (int i = 0; i < portCount; ++i) {
        sims.push_back(std::make_unique<modemsim::Simulator>(options()));
        if (!sims.back()->Start(&error)) return false;
        ports += (i ? "," : "") + sims.back()->SlavePath();
    }
    const std::string total = std::to_string(portCount * perPort);
    std::vector<std::string> args = {QUARNEL_CLI_PROGRAM,
                                     "line",
                                     "--quiet",
                                     "--ports",
                                     ports,
                                     "--data",
                                     (work / "install" / "sample.rcf").string(),
                                     "--rad-range",
                                     "300000-309999",
                                     "--folder",
                                     (work / "line").string(),
                                     "--install",
                                     (work / "install").string(),
                                     "--modems",
                                     total,
                                     "--new-batch",
                                     "bench"};
    quarneltest::SpawnSetup setup;
    setup.dropEnv = {"QUARNEL_REGISTRY=", "QUARNEL_LINE_BATCHES"};
    setup.addEnv = {"QUARNEL_REGISTRY=" + (work / "registry.ini").string(),
                    "QUARNEL_LINE_BATCHES=" + (work / "line-batches").string()};
    setup.log = (work / "line.log").string();
    setup.truncateLog = true;
    setup.nullInput = false;
    const double cpu0 = ChildrenCpu();
    const auto start = Clock::now();
    int rc = 0;
    const pid_t pid = quarneltest::SpawnLogged(args, setup, &rc);
    if (pid < 0) {
        error = std::string("cannot start quarnel-cli: ") + std::strerror(rc);
        return false;
    }
    int raw = 0;
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
        // The workshop: a modem whose row is in the report is taken away, the next put on.
        const std::vector<LineRow> rows =
            LineReport::ReadJson((work / "line" / LineReport::kJsonName).string());
        for (int i = 0; i < portCount; ++i) {
            int n = 0;
            for (const LineRow& r : rows)
                n += r.port == sims[i]->SlavePath();
            if (n < put[i]) continue;
            if (takenAway[i] == Clock::time_point{}) {
                sims[i]->TakeModemAway();
                takenAway[i] = Clock::now();
            } else if (put[i] < perPort && Clock::now() - takenAway[i] >= kOperator) {
                sims[i]->PutModem(options());
                takenAway[i] = {};
                ++put[i];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    f.ports = portCount;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = ChildrenCpu() - cpu0;
    for (const LineRow& r : LineReport::ReadJson((work / "line" / LineReport::kJsonName).string()))
        f.done += r.result == "done";
    for (auto& s : sims)
        s->Stop();
    if (f.done != portCount * perPort) {
        error = "only " + std::to_string(f.done) + " of " + total + " modems were done; see " + setup.log;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int perPort = 2;
    std::vector<int> portCounts = {1, 2, 4};
    bool table = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--modems-per-port" && i + 1 < argc) {
            perPort = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--ports" && i + 1 < argc) {
            portCounts.clear();
            std::stringstream s(argv[++i]);
            for (std::string n; std::getline(s, n, ',');)
                if (std::atoi(n.c_str()) > 0) portCounts.push_back(std::atoi(n.c_str()));
        } else if (a == "--quick") {
            perPort = 1;
            portCounts = {1, 4};
        } else if (a == "--table") {
            table = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_line [--modems-per-port N] [--ports 1,2,4] [--quick] [--table]\n");
            return 2;
        }
    }
    const fs::path work = fs::temp_directory_path() / ("quarnel-bench-line-" + std::to_string(::getpid()));
    std::vector<Figures> results;
    int status = 0;
    for (int n : portCounts) {
        Figures f;
        std::string error;
        if (!RunBatch(n, perPort, work, f, error)) {
            std::fprintf(stderr, "bench_line: %d port(s): %s\n", n, error.c_str());
            return 1;
        }
        results.push_back(f);
        const double perHour1 = results.front().ports == 1 ? results.front().PerHour() : 0;
        char scale[64] = "";
        if (perHour1 > 0 && n > 1)
            std::snprintf(scale, sizeof scale, "  %.2fx one port", f.PerHour() / perHour1);
        if (table)
            std::printf("%-38s %9.1fs %10s %7s %12.1f%%%s\n",
                        ("line, " + std::to_string(n) + " paced port(s)").c_str(), f.seconds,
                        (std::to_string(f.done) + " modems").c_str(), "", 100.0 * f.cpu / f.seconds, scale);
        else
            std::printf("%d port(s): %d modems in %.1f s = %.1f modems per hour, host CPU %.1f %%%s\n", n,
                        f.done, f.seconds, f.PerHour(), 100.0 * f.cpu / f.seconds, scale);
        std::fflush(stdout);
    }
    fs::remove_all(work);
    return status;
}
