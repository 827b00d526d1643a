// bench_line: the production line (quarnel-cli line) on simulated ports at the real
// line rate.
//
// Modems per hour on 1, 2, 4 and 16 ports, each port with the same number of modems
// put on one after another: the one there is taken away as soon as the report has
// its row, the next one put on a few seconds later, as an operator does. The ports
// work side by side, so 16 ports should come to at least 15 times the figure of one,
// with the host's CPU (the line and its workers) under 10 %.
//
// The operator's pace, per run:
//   (a) a modem taken away until its port noticed (the worker's log says the modem
//       is gone): goal 2 s;
//   (b) the new modem's first answer on the port (the first bytes the simulated
//       modem sends) until its job started (its boot loader took the first block of
//       the boot image): goal 2 s; the time from putting it on until that first
//       answer is shown beside it;
//   (c) in a run of its own where the operator puts the next modem on the moment he
//       takes one away: taken away until the next one's job started: goal 2 s;
//   (d) the last modem's row until the line has ended (the runs with --modems), and
//       in the swap run a stop (SIGINT, as Ctrl-C) until the line has ended: goal 5 s.
//
//   bench_line [--modems-per-port N] [--ports 1,2,4,16] [--swap-ports N] [--quick]
//              [--table] [--check]
//
//   --ports LIST    the runs for the rates ("none": only the swap run)
//   --swap-ports N  ports of the swap run (0: none); its modems per port are
//                   --modems-per-port, at least 2
//   --check         exits with 1 when a run misses one of the goals above, each
//                   named on a line of its own beginning with MISSED:
#include "Simulator.h"
#include "SpawnLogged.h"
#include "line/LineFolder.h"
#include "line/LineReport.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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

constexpr double kGoalNoticeS = 2.0; // taken away -> noticed
constexpr double kGoalStartS = 2.0;  // first answer -> started, and taken away -> next started
constexpr double kGoalEndS = 5.0;    // last modem or stop -> the line ended
constexpr double kGoalScale = 15.0;  // 16 ports against one
constexpr double kGoalCpuPercent = 10.0;
// From taking one modem away to putting the next on, in the runs for the rates.
constexpr auto kOperator = std::chrono::seconds(12);
// A run that takes longer than this is broken off.
constexpr auto kRunLimit = std::chrono::minutes(15);

// Sums user and system time over child processes that have ended and been waited for. A running
// child adds nothing, so the figure is complete only after waitpid has collected it. It also keeps
// growing from batch to batch, so RunBatch works with differences.
double ChildrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Samples {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    double Max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double Mean() const {
        double s = 0;
        for (double v : values)
            s += v;
        return values.empty() ? 0 : s / static_cast<double>(values.size());
    }
    std::string Text() const {
        if (values.empty()) return "none measured";
        char text[96];
        std::snprintf(text, sizeof text, "%.2f s mean, %.2f s max (%zu)", Mean(), Max(), values.size());
        return text;
    }
};

struct Figures {
    int ports = 0;
    bool swap = false; // the run where the next modem is put on at once
    int done = 0;
    double seconds = 0;
    double cpu = 0;         // line and workers, seconds
    Samples noticed;        // (a)
    Samples putToAnswer;    // put on -> its first answer (modems put on while the line ran)
    Samples answerToJob;    // (b)
    Samples awayToNext;     // (c), swap run
    int unnoticed = 0;      // swap run: removals the ports never noticed
    double endSeconds = -1; // (d): last row (or the stop) -> the line ended
    double PerHour() const { return seconds > 0 ? done * 3600.0 / seconds : 0; }
    double CpuPercent() const {
        return seconds > 0 ? 100.0 * cpu / seconds / std::max(1u, std::thread::hardware_concurrency()) : 0;
    }
    std::string Name() const {
        return "line, " + std::to_string(ports) + " paced port(s)" + (swap ? ", swapped at once" : "");
    }
};

// One port of the workshop: the modem on it and what of it was measured already.
struct Bay {
    std::unique_ptr<modemsim::Simulator> sim;
    std::string serial;
    int put = 0;        // modems put on so far
    bool empty = false; // its modem was taken away and no other put on yet
    Clock::time_point putAt{}, takenAt{};
    bool lineRan = false; // put on while the line ran (its put-on time means something)
    bool answered = false, started = false;
    Clock::time_point previousTakenAt{}; // swap run: when the modem before it was taken away
};

// A modem taken away whose port has not said so yet.
struct Removal {
    int port = 0;
    std::string serial;
    Clock::time_point at{};
};

bool RunBatch(int portCount, int perPort, bool swap, const fs::path& work, Figures& f, std::string& error) {
    fs::remove_all(work);
    fs::create_directories(work / "install");
    for (const char* name : {"BOOTSER.RAM", "DSYSTSER.RAM", "sample.rcf"})
        fs::copy_file(fs::path(QUARNEL_BENCH_DATA_DIR) / name, work / "install" / name);
    f.ports = portCount;
    f.swap = swap;
    long serial = 500000;
    auto options = [&] {
        modemsim::SimOptions o;
        o.pace = true;
        o.serialC = ++serial;
        return o;
    };
    auto serialText = [](long c) {
        char text[32];
        std::snprintf(text, sizeof text, "012/34/%06ld", c);
        return std::string(text);
    };
    std::vector<Bay> bays(static_cast<std::size_t>(portCount));
    std::string ports;
    for (int i = 0; i < portCount; ++i) {
        Bay& b = bays[static_cast<std::size_t>(i)];
        b.sim = std::make_unique<modemsim::Simulator>(options());
        b.serial = serialText(serial);
        b.put = 1;
        b.putAt = Clock::now();
        if (!b.sim->Start(&error)) return false;
        ports += (i ? "," : "") + b.sim->SlavePath();
    }
    auto logHas = [&](int i, const std::string& text) {
        std::ifstream in(work / "line" / "ports" /
                         PortFolderName(static_cast<std::size_t>(i) + 1,
                                        bays[static_cast<std::size_t>(i)].sim->SlavePath()) /
                         "worker.log");
        std::ostringstream all;
        all << in.rdbuf();
        return all.str().find(text) != std::string::npos;
    };
    const int total = portCount * perPort;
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
                                     "--new-batch",
                                     "bench"};
    // The swap run ends with a stop; the others once their modems are done.
    if (!swap) args.insert(args.end(), {"--modems", std::to_string(total)});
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
    const std::string report = (work / "line" / LineReport::kJsonName).string();
    Clock::time_point lastRow{}, stopAt{};
    std::size_t rowCount = 0;
    std::vector<Removal> removals;
    int raw = 0;
    bool brokenOff = false;
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
        const auto now = Clock::now();
        if (now - start > kRunLimit && !brokenOff) {
            ::kill(pid, SIGKILL);
            brokenOff = true;
        }
        const std::vector<LineRow> rows = LineReport::ReadJson(report);
        if (rows.size() != rowCount) {
            rowCount = rows.size();
            lastRow = now;
        }
        for (int i = 0; i < portCount; ++i) {
            Bay& b = bays[static_cast<std::size_t>(i)];
            // The simulator notes when its modem first answered and when its boot began.
            const auto [answerAt, jobAt] = b.sim->FirstMoments();
            if (!b.empty && !b.answered && answerAt != Clock::time_point{}) {
                b.answered = true;
                if (b.lineRan) f.putToAnswer.Add(Seconds(answerAt - b.putAt));
            }
            if (!b.empty && !b.started && b.answered && jobAt != Clock::time_point{}) {
                b.started = true;
                f.answerToJob.Add(Seconds(jobAt - answerAt));
                if (b.previousTakenAt != Clock::time_point{})
                    f.awayToNext.Add(Seconds(jobAt - b.previousTakenAt));
            }
            if (!b.empty) {
                int n = 0;
                for (const LineRow& r : rows)
                    n += r.port == b.sim->SlavePath();
                if (n < b.put) continue;
                // Its row is in: the modem is taken away.
                b.sim->TakeModemAway();
                b.takenAt = Clock::now();
                b.empty = true;
                removals.push_back({i, b.serial, b.takenAt});
            }
            // The next one is put on at once (swap run) or a little later.
            if (b.put < perPort && (swap || Clock::now() - b.takenAt >= kOperator)) {
                const modemsim::SimOptions next = options();
                b.sim->PutModem(next);
                b.serial = serialText(next.serialC);
                b.putAt = Clock::now();
                b.empty = false;
                b.lineRan = true;
                b.answered = b.started = false;
                b.previousTakenAt = swap ? b.takenAt : Clock::time_point{};
                ++b.put;
            }
        }
        // The worker's log names the modem it found gone.
        std::erase_if(removals, [&](const Removal& r) {
            if (!logHas(r.port, "modem gone " + r.serial)) return false;
            f.noticed.Add(Seconds(now - r.at));
            return true;
        });
        const bool allAway =
            std::all_of(bays.begin(), bays.end(), [&](const Bay& b) { return b.empty && b.put >= perPort; });
        Clock::time_point lastTaken{};
        for (const Bay& b : bays)
            lastTaken = std::max(lastTaken, b.takenAt);
        if (swap && stopAt == Clock::time_point{} && allAway &&
            (removals.empty() || now - lastTaken > std::chrono::seconds(10))) {
            // Every modem is done and taken away, and the ports have noticed (or
            // never will): the operator stops the line (Ctrl-C).
            f.unnoticed = static_cast<int>(removals.size());
            ::kill(pid, SIGINT);
            stopAt = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto ended = Clock::now();
    f.seconds = Seconds(ended - start);
    if (swap) {
        if (stopAt != Clock::time_point{}) f.endSeconds = Seconds(ended - stopAt);
    } else {
        // A row that came in the last turn, just before the line ended, came at most one turn before.
        if (LineReport::ReadJson(report).size() != rowCount) lastRow = ended - std::chrono::milliseconds(50);
        if (lastRow != Clock::time_point{}) f.endSeconds = Seconds(ended - lastRow);
    }
    f.cpu = ChildrenCpu() - cpu0;
    for (const LineRow& r : LineReport::ReadJson(report))
        f.done += r.result == "done";
    for (auto& b : bays)
        b.sim->Stop();
    if (brokenOff) {
        error = "broken off after " + std::to_string(kRunLimit.count()) + " minutes; see " + setup.log;
        return false;
    }
    if (f.done != total) {
        error = "only " + std::to_string(f.done) + " of " + std::to_string(total) +
                " modems were done; see " + setup.log;
        return false;
    }
    return true;
}

} // namespace

namespace {

std::string Verdict(const Samples& s, double goal) {
    if (s.values.empty()) return "";
    return s.Max() <= goal ? "  ok" : "  MISSED";
}

// The goals a run missed, one text each.
std::vector<std::string> MissedGoals(const Figures& f, double perHour1) {
    std::vector<std::string> missed;
    char text[160];
    if (f.noticed.Max() > kGoalNoticeS) {
        std::snprintf(text, sizeof text, "taken away -> noticed %.2f s max, goal %.0f s", f.noticed.Max(),
                      kGoalNoticeS);
        missed.push_back(text);
    }
    if (f.unnoticed > 0) missed.push_back(std::to_string(f.unnoticed) + " modem(s) taken away never noticed");
    if (f.answerToJob.Max() > kGoalStartS) {
        std::snprintf(text, sizeof text, "first answer -> job started %.2f s max, goal %.0f s",
                      f.answerToJob.Max(), kGoalStartS);
        missed.push_back(text);
    }
    if (f.awayToNext.Max() > kGoalStartS) {
        std::snprintf(text, sizeof text, "taken away -> next one started %.2f s max, goal %.0f s",
                      f.awayToNext.Max(), kGoalStartS);
        missed.push_back(text);
    }
    if (f.endSeconds < 0 || f.endSeconds > kGoalEndS) {
        std::snprintf(text, sizeof text, "%s -> line ended %.2f s, goal %.0f s", f.swap ? "stop" : "last row",
                      f.endSeconds, kGoalEndS);
        missed.push_back(f.endSeconds < 0 ? std::string(f.swap ? "the line was never stopped" : "no row came")
                                          : std::string(text));
    }
    if (f.CpuPercent() > kGoalCpuPercent) {
        std::snprintf(text, sizeof text, "host CPU %.1f %%, goal under %.0f %%", f.CpuPercent(),
                      kGoalCpuPercent);
        missed.push_back(text);
    }
    if (!f.swap && f.ports >= 16 && perHour1 > 0 && f.PerHour() < kGoalScale * perHour1) {
        std::snprintf(text, sizeof text, "%.2fx one port, goal at least %.0fx", f.PerHour() / perHour1,
                      kGoalScale);
        missed.push_back(text);
    }
    return missed;
}

void Print(const Figures& f, double perHour1, bool table) {
    char scale[64] = "";
    if (!f.swap && perHour1 > 0 && f.ports > 1)
        std::snprintf(scale, sizeof scale, "  %.2fx one port", f.PerHour() / perHour1);
    if (table)
        std::printf("%-38s %9.1fs %10s %7s %12.1f%%%s\n", f.Name().c_str(), f.seconds,
                    (std::to_string(f.done) + " modems").c_str(), "", f.CpuPercent(), scale);
    else
        std::printf("%s: %d modems in %.1f s = %.1f modems per hour, host CPU %.1f %% of %u cores%s\n",
                    f.Name().c_str(), f.done, f.seconds, f.PerHour(), f.CpuPercent(),
                    std::thread::hardware_concurrency(), scale);
    if (table && !f.swap) std::printf("    %.1f modems per hour\n", f.PerHour());
    std::printf("    (a) taken away -> noticed:          %s, goal %.0f s%s%s\n", f.noticed.Text().c_str(),
                kGoalNoticeS, Verdict(f.noticed, kGoalNoticeS).c_str(),
                f.unnoticed ? ("; " + std::to_string(f.unnoticed) + " never noticed").c_str() : "");
    std::printf("    (b) first answer -> job started:    %s, goal %.0f s%s\n", f.answerToJob.Text().c_str(),
                kGoalStartS, Verdict(f.answerToJob, kGoalStartS).c_str());
    std::printf("        put on -> first answer:         %s\n", f.putToAnswer.Text().c_str());
    if (f.swap)
        std::printf("    (c) taken away -> next one started: %s, goal %.0f s%s\n",
                    f.awayToNext.Text().c_str(), kGoalStartS, Verdict(f.awayToNext, kGoalStartS).c_str());
    std::printf("    (d) %s -> line ended:   %s%.2f s, goal %.0f s%s\n",
                f.swap ? "stop (SIGINT)" : "last row     ", "", f.endSeconds, kGoalEndS,
                f.endSeconds >= 0 && f.endSeconds <= kGoalEndS ? "  ok" : "  MISSED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int perPort = 2;
    std::vector<int> portCounts = {1, 2, 4, 16};
    int swapPorts = 4;
    bool table = false, check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--modems-per-port" && i + 1 < argc) {
            perPort = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--ports" && i + 1 < argc) {
            portCounts.clear();
            std::stringstream s(argv[++i]);
            for (std::string n; std::getline(s, n, ',');)
                if (std::atoi(n.c_str()) > 0) portCounts.push_back(std::atoi(n.c_str()));
        } else if (a == "--swap-ports" && i + 1 < argc) {
            swapPorts = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--quick") {
            perPort = 1;
            portCounts = {1, 4};
            swapPorts = 1;
        } else if (a == "--table") {
            table = true;
        } else if (a == "--check") {
            check = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_line [--modems-per-port N] [--ports 1,2,4,16] [--swap-ports N] "
                         "[--quick] [--table] [--check]\n");
            return 2;
        }
    }
    const fs::path work = fs::temp_directory_path() / ("quarnel-bench-line-" + std::to_string(::getpid()));
    std::vector<std::pair<int, bool>> runs;
    for (int n : portCounts)
        runs.emplace_back(n, false);
    if (swapPorts > 0) runs.emplace_back(swapPorts, true);
    std::vector<Figures> results;
    double perHour1 = 0;
    std::vector<std::string> missed;
    for (const auto& [n, swap] : runs) {
        Figures f;
        std::string error;
        if (!RunBatch(n, swap ? std::max(2, perPort) : perPort, swap, work, f, error)) {
            std::fprintf(stderr, "bench_line: %s: %s\n", f.Name().c_str(), error.c_str());
            return 1;
        }
        if (!swap && n == 1 && perHour1 == 0) perHour1 = f.PerHour();
        Print(f, perHour1, table);
        for (const std::string& m : MissedGoals(f, perHour1))
            missed.push_back(f.Name() + ": " + m);
        results.push_back(f);
    }
    fs::remove_all(work);
    if (!check) return 0;
    for (const std::string& m : missed)
        std::printf("MISSED: %s\n", m.c_str());
    if (missed.empty()) std::printf("every run meets its goals\n");
    std::fflush(stdout);
    return missed.empty() ? 0 : 1;
}
