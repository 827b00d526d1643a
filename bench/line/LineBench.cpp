// bench_line: modems per hour through quarnel-cli line on 1, 2, 4 and 16 simulated
// ports at the real line rate, each port with the same number of modems put on one
// after another (the one there taken away as soon as the report has its row, the
// next one put on a few seconds later, as an operator does), and the CPU the line
// and its workers spent. The ports work side by side, so 16 ports should come to at
// least 15 times the figure of one, with the host's CPU under 10 %.
//
// The operator's pace: the time from a modem taken away until its port notices
// (goal 2 s), from the next one put on until its port starts on it, and from the
// last modem's row until the line has ended (goal 5 s).
//
//   bench_line [--modems-per-port N] [--ports 1,2,4,16] [--quick] [--table]
#include "line/LineFolder.h"
#include "line/LineReport.h"
#include "Simulator.h"
#include "SpawnLogged.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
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
    double noticeMax = 0, noticeSum = 0; // taken away -> the port noticed
    int notices = 0;
    double startMax = 0, startSum = 0; // put on -> the port started on it
    int starts = 0;
    double endSeconds = 0; // last row -> the line ended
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
    std::vector<Clock::time_point> putAt(portCount, Clock::now());
    std::vector<std::string> current(portCount);
    std::vector<bool> noticed(portCount, false), started(portCount, false);
    Clock::time_point lastRow{}, lastPoll{};
    std::size_t rowCount = 0;
    auto serialText = [](long c) {
        char text[32];
        std::snprintf(text, sizeof text, "012/34/%06ld", c);
        return std::string(text);
    };
    auto logHas = [&](int i, const std::string& text) {
        std::ifstream in(work / "line" / "ports" / PortFolderName(i + 1, sims[i]->SlavePath()) / "worker.log");
        std::ostringstream all;
        all << in.rdbuf();
        return all.str().find(text) != std::string::npos;
    };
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
        current[i] = serialText(serial);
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
        if (rows.size() != rowCount) {
            rowCount = rows.size();
            lastRow = Clock::now();
        }
        for (int i = 0; i < portCount; ++i) {
            const double since = std::chrono::duration<double>(Clock::now() - putAt[i]).count();
            if (!started[i] && logHas(i, "identified " + current[i])) {
                started[i] = true;
                f.startMax = std::max(f.startMax, since);
                f.startSum += since;
                ++f.starts;
            }
            if (takenAway[i] != Clock::time_point{} && !noticed[i] && logHas(i, "modem gone " + current[i])) {
                noticed[i] = true;
                const double away = std::chrono::duration<double>(Clock::now() - takenAway[i]).count();
                f.noticeMax = std::max(f.noticeMax, away);
                f.noticeSum += away;
                ++f.notices;
            }
            int n = 0;
            for (const LineRow& r : rows)
                n += r.port == sims[i]->SlavePath();
            if (n < put[i]) continue;
            if (takenAway[i] == Clock::time_point{}) {
                sims[i]->TakeModemAway();
                takenAway[i] = Clock::now();
                noticed[i] = false;
            } else if (put[i] < perPort && Clock::now() - takenAway[i] >= kOperator) {
                const modemsim::SimOptions next = options();
                sims[i]->PutModem(next);
                current[i] = serialText(next.serialC);
                putAt[i] = Clock::now();
                started[i] = false;
                takenAway[i] = {};
                ++put[i];
            }
        }
        lastPoll = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A row that came in the last turn, just before the line ended.
    if (LineReport::ReadJson((work / "line" / LineReport::kJsonName).string()).size() != rowCount)
        lastRow = lastPoll;
    f.ports = portCount;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (lastRow != Clock::time_point{}) f.endSeconds = std::chrono::duration<double>(Clock::now() - lastRow).count();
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
    std::vector<int> portCounts = {1, 2, 4, 16};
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
        const double cpu = 100.0 * f.cpu / f.seconds / std::max(1u, std::thread::hardware_concurrency());
        char pace[200];
        std::snprintf(pace, sizeof pace,
                      "taken away -> noticed %.1f s mean, %.1f s max (%d); put on -> started %.1f s mean, "
                      "%.1f s max (%d); last row -> line ended %.1f s",
                      f.notices ? f.noticeSum / f.notices : 0.0, f.noticeMax, f.notices,
                      f.starts ? f.startSum / f.starts : 0.0, f.startMax, f.starts, f.endSeconds);
        if (table)
            std::printf("%-38s %9.1fs %10s %7s %12.1f%%%s\n    %s\n",
                        ("line, " + std::to_string(n) + " paced port(s)").c_str(), f.seconds,
                        (std::to_string(f.done) + " modems").c_str(), "", cpu, scale, pace);
        else
            std::printf("%d port(s): %d modems in %.1f s = %.1f modems per hour, host CPU %.1f %% of %u cores%s\n"
                        "    %s\n",
                        n, f.done, f.seconds, f.PerHour(), cpu, std::thread::hardware_concurrency(), scale, pace);
        if (n >= 16 && perHour1 > 0 && f.PerHour() < 15 * perHour1) {
            std::printf("    below the goal: 16 ports should do at least 15 times one port\n");
            status = 1;
        }
        std::fflush(stdout);
    }
    fs::remove_all(work);
    return status;
}
