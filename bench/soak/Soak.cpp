// quarnel-soak: configuration downloads by the real quarnel-cli against the simulated
// modem, each under a random fault plan, and after each one the check that matters:
// the modem holds the new configuration or the old one, or backup.rcf holds the
// complete old configuration and a restore brings the modem back to exactly it.
//
//   quarnel-soak [--downloads N] [--lanes L] [--seed S] [--hang-seconds T]
//                [--replay CASESEED] [--plans] [--verbose] [--cli PATH] [--data DIR] [--work DIR]
//                [--only KIND[,KIND]] [--rates LO,HI]
//
// Every lane hosts one simulated modem on its own pseudo-terminal, with its own
// installation folder, and runs the command-line program as a child process on it.
// A case is fully described by its seed: which of the two configurations the modem
// holds before, and the fault plan. Failing cases print their seed; --replay runs one.
//
// The invariant, after every download (the line clean again, the modem switched off
// and on as the program asks after a failure):
//   - the program reported success: no backup.rcf, and the modem holds the new volumes;
//   - no backup.rcf: the modem holds the new volumes or the old ones;
//   - backup.rcf: it is byte for byte the old configuration as read-config saves it,
//     and `restore` (repeated, first on the same bad line, then on a clean one) brings
//     the modem back to it: read back, the modem gives exactly the old data file.
// Anything else is a lost configuration. A program that outlives the hang limit
// (well beyond its own time-outs) is a hang.
#include "CliLane.h"
#include "Simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using modemsim::Bytes;
using modemsim::FaultOptions;
using modemsim::SimMode;
using Clock = std::chrono::steady_clock;

constexpr long kRad[2] = {2345678, 3456789};
constexpr int kRestoreTries = 6;
constexpr int kRestoresOnBadLine = 2;

struct Settings {
    int downloads = 20;
    int lanes = 4;
    std::uint64_t seed = 1;
    int hangSeconds = 600;
    bool verbose = false;
    std::uint64_t replay = 0;
    bool replaying = false;
    bool listPlans = false;
    std::string cli = QUARNEL_CLI_PROGRAM;
    std::string data = QUARNEL_DATA_DIR;
    std::string work;
    unsigned onlyKinds = 0;          // bit per kind: plans made of these kinds only
    double rateLo = 1e-4, rateHi = 1e-2; // range of the drop and corruption rates
};

enum Kind { kDrop, kCorrupt, kNak, kSt00, kDelay, kPowerLoss, kSilent, kKill, kNone, kKinds };
const char* const kKindNames[kKinds] = {"byte-drop", "byte-corrupt", "nak",  "st00", "delay",
                                        "power-loss", "silent",      "kill", "none"};

enum Outcome { kNew, kOld, kRestoredBadLine, kRestoredClean, kOutcomes };
const char* const kOutcomeNames[kOutcomes] = {"new configuration", "old configuration",
                                              "restored from backup on the bad line",
                                              "restored from backup on a clean line"};

// What one case does to the download.
struct Plan {
    std::uint64_t seed = 0;
    int oldState = 0; // 0 or 1: the configuration the modem holds before
    bool kinds[kKinds] = {};
    FaultOptions faults;   // applied once the modem runs its service image
    int killAfterMs = -1;  // SIGKILL to the program
    std::string Describe() const {
        std::ostringstream s;
        s << "old " << oldState;
        for (int k = 0; k < kKinds; ++k)
            if (kinds[k]) s << ' ' << kKindNames[k];
        const FaultOptions& f = faults;
        if (f.dropRate > 0) s << " drop-rate=" << f.dropRate;
        if (f.corruptRate > 0) s << " corrupt-rate=" << f.corruptRate;
        if (f.nakCommand) s << " nak=" << f.nakCommand;
        if (f.nakEvery) s << " nak-every=" << f.nakEvery;
        if (f.st00Command) s << " st00=" << f.st00Command;
        if (f.delayReply) s << " delay-reply=" << f.delayReply << "/" << f.delayMs << "ms";
        if (f.powerLossAfterWriteBytes)
            s << " power-loss-after=" << f.powerLossAfterWriteBytes
              << (f.powerLossMode == SimMode::Silent ? " (silent)" : " (boot)");
        if (f.silentAfterReplies) s << " silent-after=" << f.silentAfterReplies;
        if (killAfterMs >= 0) s << " kill-at=" << killAfterMs << "ms";
        return s.str();
    }
    // The line part of the plan: what a restore on the same bad line meets.
    FaultOptions LineOnly() const {
        FaultOptions f;
        f.dropRate = faults.dropRate;
        f.corruptRate = faults.corruptRate;
        f.nakEvery = faults.nakEvery;
        f.seed = faults.seed + 1;
        return f;
    }
};

// Sizes of one clean download, measured in calibration; the fault points are drawn
// from them.
struct Shape {
    int commands = 60;
    int replies = 80;
    int volumeBytes = 4096 + 3072;
    int milliseconds = 8000;
};

// What shapes the plans of a run besides the seed (the defaults give the full mix).
struct PlanRange {
    unsigned onlyKinds = 0; // bit per kind; 0 = any
    double rateLo = 1e-4, rateHi = 1e-2;
};

Plan MakePlan(std::uint64_t seed, const Shape& shape, const PlanRange& range = {}) {
    std::mt19937_64 rng(seed);
    auto uniform = [&](long lo, long hi) { return lo + static_cast<long>(rng() % static_cast<unsigned long>(hi - lo + 1)); };
    const double lo = std::log10(range.rateLo), span = std::log10(range.rateHi) - lo;
    auto logRate = [&] { return std::pow(10.0, lo + span * static_cast<double>(rng() % 10001) / 10000.0); };
    Plan p;
    p.seed = seed;
    p.oldState = static_cast<int>(rng() % 2);
    p.faults.seed = static_cast<std::uint32_t>(rng());
    if (range.onlyKinds == 0 && rng() % 25 == 0) {
        p.kinds[kNone] = true;
        return p;
    }
    const int count = rng() % 3 == 0 ? 2 : 1;
    for (int i = 0; i < count; ++i)
        p.kinds[rng() % kNone] = true;
    if (range.onlyKinds != 0) {
        // Only the chosen kinds: the drawn ones among them, else the first chosen one.
        bool any = false;
        for (int k = 0; k < kNone; ++k) {
            p.kinds[k] = p.kinds[k] && (range.onlyKinds & (1u << k));
            any = any || p.kinds[k];
        }
        for (int k = 0; k < kNone && !any; ++k)
            if (range.onlyKinds & (1u << k)) p.kinds[k] = any = true;
    }
    FaultOptions& f = p.faults;
    if (p.kinds[kDrop]) f.dropRate = logRate();
    if (p.kinds[kCorrupt]) f.corruptRate = logRate();
    if (p.kinds[kNak]) {
        if (rng() % 2)
            f.nakCommand = static_cast<int>(uniform(1, shape.commands));
        else
            f.nakEvery = static_cast<int>(uniform(3, 12));
    }
    if (p.kinds[kSt00]) f.st00Command = static_cast<int>(uniform(1, shape.commands));
    if (p.kinds[kDelay]) {
        f.delayReply = static_cast<int>(uniform(1, shape.replies));
        f.delayMs = static_cast<int>(uniform(200, 9000));
    }
    if (p.kinds[kPowerLoss]) {
        f.powerLossAfterWriteBytes = static_cast<int>(uniform(1, shape.volumeBytes));
        f.powerLossMode = rng() % 5 == 0 ? SimMode::Silent : SimMode::BootLoader;
    }
    if (p.kinds[kSilent]) f.silentAfterReplies = static_cast<int>(uniform(1, shape.replies));
    if (p.kinds[kKill]) p.killAfterMs = static_cast<int>(uniform(50, shape.milliseconds * 3 / 2));
    return p;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using ChildRun = quarneltest::CliRun;

// Figures of the whole run.
struct Figures {
    std::mutex mutex;
    int downloads = 0;
    int planned[kKinds] = {};
    int fired[kKinds] = {};
    int outcomes[kOutcomes] = {};
    int lost = 0;
    int hangs = 0;
    int falseSuccess = 0;
    int badBackup = 0;
    int restoreFailed = 0;
    int restoreReadBacks = 0;
    int readBackFailed = 0;
    int readBackRetried = 0; // clean-line read-backs of a restored modem that failed once or more
    long longestMs = 0;
    std::vector<std::string> failures;
};

class Lane {
public:
    Lane(int index, const Settings& settings, Figures& figures)
        : index_(index), settings_(settings), figures_(figures) {}

    bool Setup(std::string& error) {
        lane_ = std::make_unique<quarneltest::CliLane>(fs::path(settings_.work) / ("lane" + std::to_string(index_)),
                                                       settings_.cli, settings_.data);
        if (!lane_->Start(error)) return false;
        dir_ = lane_->Dir();
        sim_ = &lane_->Sim();
        return Calibrate(error);
    }

    // Runs cases while the shared counter gives out downloads.
    void Run(std::atomic<int>& next, int total) {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= total) return;
            const std::uint64_t seed = settings_.replaying ? settings_.replay : CaseSeed(i);
            RunCase(MakePlan(seed, shape_, {settings_.onlyKinds, settings_.rateLo, settings_.rateHi}));
        }
    }

    static std::uint64_t CaseSeed(std::uint64_t base, int i) {
        std::uint64_t x = base * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(i) + 1;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return x & 0xFFFFFFFFFFFFull;
    }

private:
    std::uint64_t CaseSeed(int i) const { return CaseSeed(settings_.seed, i); }

    fs::path Backup() const { return dir_ / "backup.rcf"; }

    // The modem switched off and on, as the program asks after a failure.
    void PowerCycle() {
        sim_->SetFaults({});
        sim_->PowerCycle();
    }

    // Runs the program with args; faults (when given) apply once the modem runs its
    // service image; killAfterMs >= 0 ends it with SIGKILL then.
    ChildRun Cli(const std::vector<std::string>& args, const FaultOptions* faults = nullptr,
                 int killAfterMs = -1) {
        bool applied = faults == nullptr;
        const ChildRun run = lane_->Run(args, settings_.hangSeconds, [&](long ms) {
            if (!applied && sim_->Mode() == SimMode::Service) {
                sim_->SetFaults(*faults);
                applied = true;
            }
            return killAfterMs >= 0 && ms >= killAfterMs;
        });
        sim_->SetFaults({});
        return run;
    }

    std::pair<Bytes, Bytes> Volumes() const { return {sim_->VolumeA(), sim_->VolumeB()}; }
    int StateOfModem() const {
        const auto v = Volumes();
        for (int s = 0; s < 2; ++s)
            if (v == volumes_[s]) return s;
        return -1;
    }
    void PutState(int s) {
        sim_->WriteMemory(modemsim::kVolumeAAddress, volumes_[s].first);
        sim_->WriteMemory(modemsim::kVolumeBAddress, volumes_[s].second);
    }

    // The two configurations the cases switch between: the modem's own one, saved by
    // read-config as a data file, and the sample data file's entry; each written on a
    // clean line with its own RAD number. Their volumes and data files as read back;
    // the first is written twice, to be sure a configuration always gives the same
    // volumes whatever the modem held before.
    bool Calibrate(std::string& error) {
        PowerCycle();
        const fs::path own = dir_ / "own.rcf";
        ChildRun r = Cli({"read-config", own.string()});
        if (r.status != 0) {
            error = "calibration: read-config failed:\n" + r.log;
            return false;
        }
        source_[0] = own.string();
        source_[1] = (dir_ / "sample.rcf").string();
        for (int s : {0, 1, 0}) {
            PowerCycle();
            sim_->ClearRecord();
            const fs::path file = dir_ / ("state" + std::to_string(s) + ".rcf");
            r = Cli({"--rad", std::to_string(kRad[s]), "write-config", source_[s], "read-config", file.string()});
            if (r.status != 0) {
                error = "calibration download failed:\n" + r.log;
                return false;
            }
            if (!dataFiles_[s].empty() && (Volumes() != volumes_[s] || Slurp(file) != dataFiles_[s])) {
                error = "calibration: the same configuration written twice gave different volumes";
                return false;
            }
            volumes_[s] = Volumes();
            dataFiles_[s] = Slurp(file);
            const auto rec = sim_->Record();
            shape_.commands = static_cast<int>(rec.commands.size());
            shape_.replies = static_cast<int>(rec.commands.size()) + 10;
            shape_.milliseconds = static_cast<int>(r.ms);
        }
        if (volumes_[0] == volumes_[1] || dataFiles_[0] == dataFiles_[1] || dataFiles_[0].empty()) {
            error = "calibration: the two configurations do not differ";
            return false;
        }
        if (settings_.verbose || index_ == 0)
            std::printf("lane %d: a clean download: %d service commands, %d ms\n", index_, shape_.commands,
                        shape_.milliseconds);
        return true;
    }

    void Fail(const Plan& p, const std::string& what, const std::string& log) {
        std::lock_guard<std::mutex> lock(figures_.mutex);
        std::ostringstream s;
        s << "seed " << p.seed << ": " << what << " [" << p.Describe() << "]";
        figures_.failures.push_back(s.str());
        std::printf("FAIL %s\n", s.str().c_str());
        if (settings_.verbose) std::printf("%s\n", log.c_str());
        std::fflush(stdout);
    }

    void RunCase(const Plan& p) {
        // The starting point: the old configuration in the modem, no backup.
        std::error_code ec;
        fs::remove(Backup(), ec);
        if (StateOfModem() != p.oldState) PutState(p.oldState);
        const int newState = 1 - p.oldState;
        PowerCycle();
        sim_->ClearRecord();

        const ChildRun run = Cli({"--rad", std::to_string(kRad[newState]), "write-config", source_[newState]},
                                 &p.faults, p.killAfterMs);
        const std::string downloadLog = run.log;
        const auto rec = sim_->Record();
        if (settings_.verbose)
            std::printf("case %llu: %s -> exit %d%s%s after %ld ms\n%s", static_cast<unsigned long long>(p.seed),
                        p.Describe().c_str(), run.status, run.killed ? " (killed)" : "", run.hung ? " (hung)" : "",
                        run.ms, run.log.c_str());
        {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            ++figures_.downloads;
            for (int k = 0; k < kKinds; ++k)
                figures_.planned[k] += p.kinds[k];
            if (run.killed) ++figures_.fired[kKill];
            if (rec.powerLosses > 0) ++figures_.fired[kPowerLoss];
            if (run.hung) ++figures_.hangs;
            if (rec.naksSent > 0) ++figures_.fired[kNak];
            figures_.longestMs = std::max(figures_.longestMs, run.ms);
        }
        if (run.hung) Fail(p, "hang: the program did not end within " + std::to_string(settings_.hangSeconds) + " s", run.log);

        const bool backup = fs::exists(Backup());
        const int state = StateOfModem();
        if (run.status == 0 && (backup || state != newState)) {
            {
                std::lock_guard<std::mutex> lock(figures_.mutex);
                ++figures_.falseSuccess;
            }
            Fail(p, "success reported, but the modem does not hold the new configuration", run.log);
            if (!backup) return;
        }
        if (!backup) {
            if (state == newState || state == p.oldState) {
                Count(state == newState ? kNew : kOld);
                return;
            }
            Lost(p, "no backup, and the modem holds neither configuration", run.log);
            return;
        }
        // A backup: it must be the complete old configuration...
        const std::string kept = Slurp(Backup());
        if (kept != dataFiles_[p.oldState]) {
            {
                std::lock_guard<std::mutex> lock(figures_.mutex);
                ++figures_.badBackup;
            }
            if (state == p.oldState) {
                Fail(p, "backup.rcf is not the old configuration (" + std::to_string(kept.size()) + " of " +
                            std::to_string(dataFiles_[p.oldState].size()) + " bytes); the modem kept the old one",
                     run.log);
            } else {
                Lost(p, "backup.rcf is not the old configuration, and the modem holds another", run.log);
            }
            return;
        }
        // ...and a restore brings it back: first on the same line, then on a clean one.
        const FaultOptions line = p.LineOnly();
        std::string restoreLogs;
        for (int attempt = 1; attempt <= kRestoreTries; ++attempt) {
            PowerCycle();
            const bool badLine = attempt <= kRestoresOnBadLine;
            const ChildRun r = Cli({"restore"}, badLine ? &line : nullptr);
            restoreLogs += "--- restore " + std::to_string(attempt) + (badLine ? " (bad line)" : " (clean line)") +
                           ": exit " + std::to_string(r.status) + "\n" + r.log;
            if (r.hung) {
                {
                    std::lock_guard<std::mutex> lock(figures_.mutex);
                    ++figures_.hangs;
                }
                Fail(p, "hang: a restore did not end", r.log);
            }
            if (r.status != 0) continue;
            if (fs::exists(Backup())) {
                Lost(p, "the restore reported success, but backup.rcf is still there", r.log);
                return;
            }
            // The restored modem read back through the program on a clean line gives
            // exactly the old data file. (A restore does not bring back the modem's own
            // RAD number, which no data file carries, so the volumes may differ there.)
            // A read that fails even on the clean line is tried again before it counts.
            const fs::path again = dir_ / "again.rcf";
            // A read that fails says nothing about what the modem holds: it is never
            // taken for a mismatch.
            ChildRun back;
            int reads = 0;
            for (; reads < 3 && back.status != 0; ++reads) {
                PowerCycle();
                fs::remove(again, ec);
                back = Cli({"read-config", again.string()});
            }
            if (reads > 1) {
                std::lock_guard<std::mutex> lock(figures_.mutex);
                ++figures_.readBackRetried;
            }
            if (back.status != 0) {
                Keep(p, {{"restore.log", r.log}, {"readback.log", back.log}});
                {
                    std::lock_guard<std::mutex> lock(figures_.mutex);
                    ++figures_.readBackFailed;
                }
                Fail(p, "the restored modem cannot be read even on a clean line", back.log);
                return;
            }
            if (Slurp(again) != dataFiles_[p.oldState]) {
                Keep(p, {{"restore.log", r.log}, {"readback.log", back.log}, {"again.rcf", Slurp(again)},
                         {"old.rcf", dataFiles_[p.oldState]}, {"download.log", downloadLog}});
                Lost(p, "the restored modem does not read back as the old data file", r.log + back.log);
                return;
            }
            {
                std::lock_guard<std::mutex> lock(figures_.mutex);
                ++figures_.restoreReadBacks;
            }
            Count(badLine ? kRestoredBadLine : kRestoredClean);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            ++figures_.restoreFailed;
        }
        Keep(p, {{"download.log", downloadLog}, {"restore.log", restoreLogs}, {"backup.rcf", Slurp(Backup())},
                 {"old.rcf", dataFiles_[p.oldState]}});
        Lost(p, "no restore succeeded, not even on a clean line", restoreLogs);
    }

    // What a failing case leaves for study: work/failures/SEED/.
    void Keep(const Plan& p, const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path d = fs::path(settings_.work) / "failures" / std::to_string(p.seed);
        std::error_code ec;
        fs::create_directories(d, ec);
        for (const auto& [name, text] : files)
            std::ofstream(d / name, std::ios::binary) << text;
        const auto [a, b] = Volumes();
        std::ofstream(d / "volA.bin", std::ios::binary).write(reinterpret_cast<const char*>(a.data()),
                                                               static_cast<std::streamsize>(a.size()));
        std::ofstream(d / "volB.bin", std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                               static_cast<std::streamsize>(b.size()));
    }

    void Count(Outcome o) {
        std::lock_guard<std::mutex> lock(figures_.mutex);
        ++figures_.outcomes[o];
    }
    void Lost(const Plan& p, const std::string& what, const std::string& log) {
        {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            ++figures_.lost;
        }
        Fail(p, "CONFIGURATION LOST: " + what, log);
    }

    int index_;
    const Settings& settings_;
    Figures& figures_;
    std::unique_ptr<quarneltest::CliLane> lane_;
    fs::path dir_;
    modemsim::Simulator* sim_ = nullptr;
    std::pair<Bytes, Bytes> volumes_[2];
    std::string dataFiles_[2];
    std::string source_[2]; // the data file each configuration is written from
    Shape shape_;
};

void Usage() {
    std::printf("usage: quarnel-soak [--downloads N] [--lanes L] [--seed S] [--hang-seconds T]\n"
                "                    [--replay CASESEED] [--plans] [--verbose] [--cli PATH] [--data DIR]\n"
                "                    [--work DIR] [--only KIND[,KIND]] [--rates LO,HI]\n"
                "kinds: byte-drop byte-corrupt nak st00 delay power-loss silent kill\n");
}

bool ToNumber(const char* s, std::uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quarnel-soak: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](std::uint64_t lo, std::uint64_t hi) {
            std::uint64_t v = 0;
            const char* text = value();
            if (!ToNumber(text, v) || v < lo || v > hi) {
                std::fprintf(stderr, "quarnel-soak: bad value for %s: %s\n", a.c_str(), text);
                std::exit(2);
            }
            return v;
        };
        if (a == "--downloads")
            settings.downloads = static_cast<int>(number(1, 1000000));
        else if (a == "--lanes")
            settings.lanes = static_cast<int>(number(1, 32));
        else if (a == "--seed")
            settings.seed = number(0, ~0ull);
        else if (a == "--hang-seconds")
            settings.hangSeconds = static_cast<int>(number(10, 3600));
        else if (a == "--replay") {
            settings.replay = number(0, ~0ull);
            settings.replaying = true;
        } else if (a == "--plans")
            settings.listPlans = true;
        else if (a == "--verbose")
            settings.verbose = true;
        else if (a == "--cli")
            settings.cli = value();
        else if (a == "--data")
            settings.data = value();
        else if (a == "--work")
            settings.work = value();
        else if (a == "--only") {
            std::stringstream list(value());
            for (std::string name; std::getline(list, name, ',');) {
                int k = 0;
                while (k < kNone && name != kKindNames[k])
                    ++k;
                if (k == kNone) {
                    std::fprintf(stderr, "quarnel-soak: unknown fault kind %s\n", name.c_str());
                    return 2;
                }
                settings.onlyKinds |= 1u << k;
            }
        } else if (a == "--rates") {
            const char* text = value();
            char* end = nullptr;
            settings.rateLo = std::strtod(text, &end);
            settings.rateHi = *end == ',' ? std::strtod(end + 1, &end) : -1;
            if (*end != '\0' || !(settings.rateLo > 0) || !(settings.rateHi >= settings.rateLo) ||
                settings.rateHi > 1) {
                std::fprintf(stderr, "quarnel-soak: bad value for --rates: %s\n", text);
                return 2;
            }
        }
        else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "quarnel-soak: unknown argument %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    if (settings.listPlans) {
        // The plans of the cases a run would make (fault points drawn from a typical
        // download), without running them.
        for (int i = 0; i < settings.downloads; ++i) {
            const std::uint64_t seed = Lane::CaseSeed(settings.seed, i);
            std::printf("%llu: %s\n", static_cast<unsigned long long>(seed),
                        MakePlan(seed, Shape{}, {settings.onlyKinds, settings.rateLo, settings.rateHi})
                            .Describe()
                            .c_str());
        }
        return 0;
    }
    if (settings.replaying) {
        settings.downloads = 1;
        settings.lanes = 1;
        settings.verbose = true;
    }
    settings.lanes = std::min(settings.lanes, settings.downloads);
    const bool ownWork = settings.work.empty();
    if (ownWork) {
        char tmpl[] = "/tmp/quarnel-soak-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::perror("quarnel-soak: mkdtemp");
            return 1;
        }
        settings.work = tmpl;
    }
    std::signal(SIGPIPE, SIG_IGN);

    Figures figures;
    std::vector<std::unique_ptr<Lane>> lanes;
    {
        // The lanes calibrate in parallel: each does two clean downloads.
        std::vector<std::string> errors(static_cast<std::size_t>(settings.lanes));
        std::vector<std::thread> setups;
        for (int l = 0; l < settings.lanes; ++l)
            lanes.push_back(std::make_unique<Lane>(l, settings, figures));
        for (int l = 0; l < settings.lanes; ++l)
            setups.emplace_back([&, l] {
                std::string error;
                if (!lanes[static_cast<std::size_t>(l)]->Setup(error))
                    errors[static_cast<std::size_t>(l)] = error.empty() ? "setup failed" : error;
            });
        for (auto& t : setups)
            t.join();
        for (int l = 0; l < settings.lanes; ++l)
            if (!errors[static_cast<std::size_t>(l)].empty()) {
                std::fprintf(stderr, "quarnel-soak: lane %d: %s\n", l, errors[static_cast<std::size_t>(l)].c_str());
                return 1;
            }
    }
    const auto start = Clock::now();
    std::atomic<int> next{0};
    std::atomic<bool> done{false};
    std::thread progress([&] {
        int shown = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::lock_guard<std::mutex> lock(figures.mutex);
            if (figures.downloads / 50 != shown / 50 && !settings.replaying) {
                shown = figures.downloads;
                std::printf("... %d downloads, %d lost, %d hangs, %zu failures, %lld s\n", figures.downloads,
                            figures.lost, figures.hangs, figures.failures.size(),
                            static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
                std::fflush(stdout);
            }
        }
    });
    std::vector<std::thread> threads;
    for (auto& lane : lanes)
        threads.emplace_back([&, l = lane.get()] { l->Run(next, settings.downloads); });
    for (auto& t : threads)
        t.join();
    done = true;
    progress.join();
    lanes.clear();
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();

    std::printf("\nsoak: %d downloads in %lld s on %d lanes (seed %llu)\n", figures.downloads, seconds,
                settings.lanes, static_cast<unsigned long long>(settings.seed));
    std::printf("faults planned (a download may carry two):\n");
    for (int k = 0; k < kKinds; ++k) {
        std::printf("  %-13s %5d", kKindNames[k], figures.planned[k]);
        if (k == kKill || k == kPowerLoss || k == kNak) std::printf("   (fired %d)", figures.fired[k]);
        std::printf("\n");
    }
    std::printf("outcomes:\n");
    for (int o = 0; o < kOutcomes; ++o)
        std::printf("  %-40s %5d\n", kOutcomeNames[o], figures.outcomes[o]);
    std::printf("  restores read back as the old data file  %5d\n", figures.restoreReadBacks);
    std::printf("configurations lost: %d\n", figures.lost);
    std::printf("hangs: %d (longest download %.1f s, hang limit %d s)\n", figures.hangs,
                static_cast<double>(figures.longestMs) / 1000.0, settings.hangSeconds);
    std::printf("false successes: %d, bad backups: %d, restores that never succeeded: %d, restored modems "
                "unreadable on a clean line: %d (read again after a failed read: %d)\n",
                figures.falseSuccess, figures.badBackup, figures.restoreFailed, figures.readBackFailed,
                figures.readBackRetried);
    std::printf("failing seeds: %zu\n", figures.failures.size());
    for (const auto& f : figures.failures)
        std::printf("  %s\n", f.c_str());
    if (ownWork && figures.failures.empty()) {
        std::error_code ec;
        fs::remove_all(settings.work, ec);
    }
    return figures.failures.empty() ? 0 : 1;
}
