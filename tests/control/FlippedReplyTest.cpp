// One damaged byte in one reply of the modem, at every point of a configuration
// download and of a configuration read, through the real quarnel-cli.
//
// A point is a reply number k: the k-th write of the modem from the moment the
// program opens the line (the preparation's probe and boot blocks, the model query,
// the volume reads that the backup is made from, the volume writes and the validating
// read-back). One byte of that reply is changed, and which one follows from k, so
// that a sweep meets every part of a packet: the start and the zero byte, both length
// bytes, the header check, the payload, the payload check and the end byte. The
// model's answer, which decides the entry of the data file that goes in, has every
// one of its bytes flipped, one point each.
//
// Each point must keep its promise:
//   - a download that reports success leaves exactly the new volumes and no backup;
//   - a download that reports failure leaves exactly the old volumes, or keeps
//     backup.rcf byte for byte as the old configuration, from which a restore brings
//     the modem back to exactly it;
//   - a read that succeeds saves exactly the modem's configuration.
//
// Every point costs the program one retransmission wait, so the points run in lanes
// in parallel, each lane with its own simulated modem on its own pseudo-terminal and
// its own installation folder. The environment chooses the points:
//   QUARNEL_FLIP_EVERY  every n-th point runs (1: the full sweep); unset: the short
//                       case, the first point of each phase, kind of reply and part
//   QUARNEL_FLIP_OFFSET the first of every n-th point (0)
//   QUARNEL_FLIP_TURN   shifts the byte and the mask each point changes (0)
//   QUARNEL_FLIP_LANES  lanes side by side (48)
// scripts/flip-sweep runs the full sweep and prints the figures.
#include "CliLane.h"
#include "ControlFixture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace controltest {
namespace {

namespace fs = std::filesystem;
using modemsim::FaultOptions;
using modemsim::ReplyRecord;
using modemsim::SimMode;
using Clock = std::chrono::steady_clock;

constexpr long kNewRad = 2345678;
// Far beyond the program's own time-outs: a program still running then hangs.
constexpr int kHangSeconds = 240;

int EnvInt(const char* name, int fallback, int lo, int hi) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::clamp(std::atoi(v), lo, hi);
}

// Parts of a service packet: '^', 0, length (2 bytes), header check, payload,
// payload check, '\r'.
enum Part { kStart, kZero, kLengthHigh, kLengthLow, kHeaderCheck, kPayload, kPayloadCheck, kEnd, kParts };
const char* const kPartNames[kParts] = {"start byte",  "zero byte", "length (high)", "length (low)",
                                        "header check", "payload",  "payload check", "end byte"};

// The byte of reply k that the point changes, and how. Consecutive points walk the
// parts of a packet; the part shifts by one every eight points, so that status
// frames and data frames (which alternate) both meet every part. A turn shifts the
// parts and the masks once more: over eight turns every reply meets every part.
struct Flip {
    Part part = kStart;
    int byte = 0; // index in the reply
    std::uint8_t mask = 0x55;
    bool service = true; // the reply is a service packet
};

Flip FlipFor(int k, std::size_t size, int turn) {
    Flip f;
    f.part = static_cast<Part>((k + k / kParts + turn) % kParts);
    static constexpr std::uint8_t kMasks[] = {0x55, 0x01, 0x80, 0xFF, 0x20, 0x0A};
    f.mask = kMasks[(k / kParts + turn) % std::size(kMasks)];
    const int n = static_cast<int>(size);
    if (n < 8) { // not a service packet (a boot loader answer, a probe answer)
        f.service = false;
        f.byte = n > 0 ? ((k + turn) % n) : 0;
        return f;
    }
    switch (f.part) {
    case kPayload:
        f.byte = 5 + static_cast<int>((static_cast<unsigned>(k + turn) * 37u) % static_cast<unsigned>(n - 7));
        break;
    case kPayloadCheck:
        f.byte = n - 2;
        break;
    case kEnd:
        f.byte = n - 1;
        break;
    default:
        f.byte = static_cast<int>(f.part);
    }
    return f;
}

// A flip of a chosen byte of an n-byte reply (the mask as FlipFor gives it).
Flip FlipOfByte(int k, std::size_t size, int turn, int byte) {
    Flip f = FlipFor(k, size, turn);
    const int n = static_cast<int>(size);
    f.byte = byte;
    if (!f.service) return f;
    f.part = byte <= kHeaderCheck ? static_cast<Part>(byte)
             : byte == n - 2      ? kPayloadCheck
             : byte == n - 1      ? kEnd
                                  : kPayload;
    return f;
}

// One point of the sweep: reply k of the download or of the read, and the byte that
// FlipFor chooses, or a chosen one.
struct Point {
    bool download = true;
    int k = 0;
    int byte = -1;
};

// What a reply answered, for the figures.
std::string PhaseOf(const ReplyRecord& r, const std::vector<std::string>& commands, bool afterWrite) {
    if (r.mode != SimMode::Service) return std::string("preparation (") + modemsim::ModeName(r.mode) + ")";
    if (r.commands <= 0 || r.commands > static_cast<int>(commands.size())) return "service (unasked)";
    const std::string& c = commands[static_cast<std::size_t>(r.commands - 1)];
    if (c.rfind("QR", 0) == 0) return "model query";
    if (c.rfind("WM", 0) == 0) return "volume write";
    if (c.rfind("RM", 0) == 0) return afterWrite ? "validating read-back" : "volume read";
    if (c.rfind("RD", 0) == 0) return "item directory";
    return "service (" + c.substr(0, 2) + ")";
}

using quarneltest::CliRun;

// Outcomes of a point.
enum Outcome {
    kNewVolumes,       // download: success, exactly the new volumes
    kOldKept,          // download: failure, exactly the old volumes, no backup
    kOldKeptWithBackup, // download: failure, exactly the old volumes, backup.rcf exact
    kRestored,         // download: failure, backup.rcf kept, the restore brought the old one back
    kReadExact,        // read: success, exactly the modem's configuration
    kReadFailed,       // read: failure, nothing saved
    kOutcomes
};
const char* const kOutcomeNames[kOutcomes] = {
    "download: success, exactly the new volumes", "download: failure, exactly the old volumes",
    "download: failure, exactly the old volumes, backup.rcf kept",
    "download: failure, restored from backup.rcf", "read: success, exactly the modem's configuration",
    "read: failure, nothing saved"};

struct Figures {
    std::mutex mutex;
    int points = 0;
    int outcomes[kOutcomes] = {};
    std::map<std::string, std::array<int, kOutcomes>> byPhase; // outcomes at each phase
    int byPart[kParts] = {};
    long longestMs = 0;
    std::vector<std::string> rerun; // runs that took another way before the flip (a time-out under load)
    std::vector<std::string> faults;
};

// What a clean run looks like: the replies in order and what they answered.
struct Shape {
    std::vector<ReplyRecord> replies;
    std::vector<std::string> commands;
    int firstWrite = -1; // index of the first command that wrote memory
    std::map<std::string, int> Phases() const {
        std::map<std::string, int> out;
        for (int k = 1; k <= static_cast<int>(replies.size()); ++k)
            ++out[Phase(k)];
        return out;
    }
    std::string Phase(int k) const {
        const ReplyRecord& r = replies[static_cast<std::size_t>(k - 1)];
        return PhaseOf(r, commands, firstWrite >= 0 && r.commands > firstWrite);
    }
};

// A lane of the sweep: its modem, folder and program runs.
class Lane {
public:
    Lane(int index, const fs::path& root)
        : cli_(root / ("lane" + std::to_string(index)), QUARNEL_CLI_PROGRAM, DataDir()) {}

    bool Start(std::string& error) { return cli_.Start(error); }

    modemsim::Simulator& Sim() { return cli_.Sim(); }
    const fs::path& Dir() const { return cli_.Dir(); }
    fs::path Backup() const { return cli_.Backup(); }
    std::pair<Bytes, Bytes> Volumes() const { return {cli_.Sim().VolumeA(), cli_.Sim().VolumeB()}; }

    // The modem switched on afresh holding these volumes, with no backup.rcf.
    void Reset(const std::pair<Bytes, Bytes>& volumes) {
        std::error_code ec;
        fs::remove(Backup(), ec);
        Sim().SetFaults({});
        Sim().WriteMemory(modemsim::kVolumeAAddress, volumes.first);
        Sim().WriteMemory(modemsim::kVolumeBAddress, volumes.second);
        Sim().PowerCycle();
    }

    // Runs quarnel-cli on the lane's modem with the faults counted from its start.
    CliRun Cli(const std::vector<std::string>& args, const FaultOptions& faults = {}) {
        Sim().SetFaults(faults);
        Sim().ClearRecord();
        return cli_.Run(args, kHangSeconds);
    }

private:
    quarneltest::CliLane cli_;
};

class FlippedReplyTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        root = fs::temp_directory_path() / ("quarnel-flip-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        lanes.clear();
        std::error_code ec;
        fs::remove_all(root, ec);
        ControlFixture::TearDown();
    }

    bool StartLanes(int n) {
        for (int i = 0; i < n; ++i) {
            lanes.push_back(std::make_unique<Lane>(i, root));
            std::string error;
            if (!lanes.back()->Start(error)) {
                ADD_FAILURE() << "lane " << i << ": " << error;
                return false;
            }
        }
        return true;
    }

    // Runs point(lane, k) for the chosen points on all lanes.
    void RunPoints(const std::vector<Point>& points, const std::function<void(Lane&, const Point&)>& point) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (auto& lane : lanes)
            threads.emplace_back([&, l = lane.get()] {
                for (std::size_t i; (i = next.fetch_add(1)) < points.size();)
                    point(*l, points[i]);
            });
        for (auto& t : threads)
            t.join();
    }

    void Fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(figures.mutex);
        figures.faults.push_back(what);
    }
    void Count(Outcome o, const std::string& phase, bool servicePacket, Part part, long ms) {
        std::lock_guard<std::mutex> lock(figures.mutex);
        ++figures.points;
        ++figures.outcomes[o];
        ++figures.byPhase[phase][o];
        if (servicePacket) ++figures.byPart[part];
        figures.longestMs = std::max(figures.longestMs, ms);
    }

    void PrintFigures(const char* title, int candidates, std::size_t points, long seconds) {
        std::printf("%s: %d points in all, %zu run on %zu lanes, %ld s\n", title, candidates, points,
                    lanes.size(), seconds);
        for (int o = 0; o < kOutcomes; ++o)
            if (figures.outcomes[o]) std::printf("  %-62s %d\n", kOutcomeNames[o], figures.outcomes[o]);
        for (const auto& [phase, n] : figures.byPhase) {
            std::printf("  at %s:", phase.c_str());
            for (int o = 0; o < kOutcomes; ++o)
                if (n[o]) std::printf(" %s %d;", kOutcomeNames[o], n[o]);
            std::printf("\n");
        }
        std::printf("  service packets flipped at:");
        for (int p = 0; p < kParts; ++p)
            std::printf(" %s %d,", kPartNames[p], figures.byPart[p]);
        std::printf("\n");
        std::printf("  longest point %ld ms; runs again (another way before the flip) %zu; faults %zu\n",
                    figures.longestMs, figures.rerun.size(), figures.faults.size());
        for (const auto& r : figures.rerun)
            std::printf("  again: %s\n", r.c_str());
        for (const auto& f : figures.faults)
            std::printf("  FAULT %s\n", f.c_str());
        std::fflush(stdout);
    }

    fs::path root;
    std::vector<std::unique_ptr<Lane>> lanes;
    Figures figures;
};

// The replies of a clean run of args, and what it leaves.
Shape Calibrate(Lane& lane, const std::vector<std::string>& args, CliRun& run) {
    run = lane.Cli(args);
    const auto rec = lane.Sim().Record();
    Shape s;
    s.replies = rec.replies;
    s.commands = rec.commands;
    for (std::size_t i = 0; i < s.commands.size() && s.firstWrite < 0; ++i)
        if (s.commands[i].rfind("WM", 0) == 0) s.firstWrite = static_cast<int>(i);
    return s;
}

FaultOptions FlipAt(const Shape& shape, const Point& p, int turn, Flip& flip) {
    const std::size_t size = shape.replies[static_cast<std::size_t>(p.k - 1)].size;
    flip = p.byte >= 0 ? FlipOfByte(p.k, size, turn, p.byte) : FlipFor(p.k, size, turn);
    FaultOptions f;
    f.corruptReply = p.k;
    f.corruptByte = flip.byte;
    f.corruptMask = flip.mask;
    return f;
}

std::string PointName(const Shape& shape, int k, const Flip& flip) {
    std::ostringstream s;
    s << "reply " << k << " (" << shape.Phase(k) << ", " << shape.replies[static_cast<std::size_t>(k - 1)].size
      << " bytes), byte " << flip.byte << " (" << kPartNames[flip.part] << ") ^ 0x" << std::hex
      << static_cast<int>(flip.mask);
    return s.str();
}

TEST_F(FlippedReplyTest, NeverGivesAConfigurationOtherThanTheOldOrTheNew) {
    const int every = EnvInt("QUARNEL_FLIP_EVERY", 0, 0, 1000);
    const int nLanes = EnvInt("QUARNEL_FLIP_LANES", 48, 3, 64);
    const int offset = EnvInt("QUARNEL_FLIP_OFFSET", 0, 0, 1 << 30);
    const int turn = EnvInt("QUARNEL_FLIP_TURN", 0, 0, 1 << 20);
    ASSERT_TRUE(StartLanes(nLanes));

    // The two configurations: the modem's own (old) one, read as a data file, and the
    // sample data file's entry (new) with its RAD number; the shape of a clean read
    // and of a clean download.
    const auto oldVolumes = lanes.front()->Volumes();
    for (auto& l : lanes)
        ASSERT_EQ(l->Volumes(), oldVolumes) << "the lanes' modems must start alike";
    // Three clean runs side by side: a read, a download, and the download again, which
    // must meet the same replies (so that a reply number names the same point in
    // every run) and leave the same volumes.
    Lane& reader = *lanes[0];
    Lane& writer = *lanes[1];
    Lane& second = *lanes[2];
    const std::vector<std::string> download = {"--rad", std::to_string(kNewRad), "write-config", "sample.rcf"};
    CliRun runs[3];
    Shape shapes[3];
    {
        const std::vector<std::string> args[3] = {{"read-config", (reader.Dir() / "old.rcf").string()}, download,
                                                  download};
        Lane* on[3] = {&reader, &writer, &second};
        std::vector<std::thread> calibration;
        for (int i = 0; i < 3; ++i)
            calibration.emplace_back([&, i] {
                on[i]->Reset(oldVolumes);
                shapes[i] = Calibrate(*on[i], args[i], runs[i]);
            });
        for (auto& t : calibration)
            t.join();
    }
    for (const CliRun& run : runs)
        ASSERT_EQ(run.status, 0) << run.log;
    const Shape& readShape = shapes[0];
    const Shape& writeShape = shapes[1];
    const std::string oldData = quarneltest::Slurp(reader.Dir() / "old.rcf");
    ASSERT_FALSE(oldData.empty());
    const auto newVolumes = writer.Volumes();
    ASSERT_NE(newVolumes, oldVolumes);
    ASSERT_EQ(second.Volumes(), newVolumes);
    ASSERT_FALSE(fs::exists(writer.Backup()));
    ASSERT_EQ(shapes[2].replies.size(), writeShape.replies.size());
    for (std::size_t i = 0; i < writeShape.replies.size(); ++i)
        ASSERT_TRUE(shapes[2].replies[i].mode == writeShape.replies[i].mode &&
                    shapes[2].replies[i].size == writeShape.replies[i].size)
            << "reply " << i + 1;
    ASSERT_GT(writeShape.firstWrite, 0);

    // One run of a point: whether the flip met the reply it names (a run slowed down
    // past a time-out takes another way, with other replies), and what it left.
    struct Run {
        bool reached = false;
        Outcome outcome = kOutcomes;
        std::string fault; // the promise broken, whether or not the flip met its reply
        std::string way;   // where a run that did not meet its reply left the clean run's way
        std::string log;
    };
    // Whether the run met reply k as the clean run did; if not, where it left that way.
    auto reached = [](const Shape& shape, const modemsim::SimRecord& rec, int k, std::string& way) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) {
            if (i < rec.replies.size() && rec.replies[i].size == shape.replies[i].size &&
                rec.replies[i].mode == shape.replies[i].mode)
                continue;
            std::ostringstream s;
            s << "reply " << i + 1 << " of " << rec.replies.size();
            if (i < rec.replies.size()) {
                const int c = rec.replies[i].commands;
                s << ": " << rec.replies[i].size << " bytes in " << modemsim::ModeName(rec.replies[i].mode)
                  << " instead of " << shape.replies[i].size << " in " << modemsim::ModeName(shape.replies[i].mode);
                if (c > 0 && c <= static_cast<int>(rec.commands.size()))
                    s << ", answering \"" << rec.commands[static_cast<std::size_t>(c - 1)].substr(0, 13) << "\" (command " << c << ")";
            }
            way = s.str();
            return false;
        }
        return true;
    };

    // A point of the download.
    auto writePoint = [&](Lane& lane, int k, const FaultOptions& faults) {
        Run run;
        lane.Reset(oldVolumes);
        const CliRun r = lane.Cli(download, faults);
        run.log = r.log;
        run.reached = reached(writeShape, lane.Sim().Record(), k, run.way);
        if (r.hung) {
            run.fault = "the program did not end within " + std::to_string(kHangSeconds) + " s";
            return run;
        }
        const bool backup = fs::exists(lane.Backup());
        const auto volumes = lane.Volumes();
        if (r.status == 0) {
            if (backup || volumes != newVolumes)
                run.fault = std::string("success reported, but the modem does not hold exactly the new volumes") +
                            (backup ? " (backup.rcf left)" : "");
            run.outcome = kNewVolumes;
            return run;
        }
        if (!backup) {
            if (volumes != oldVolumes)
                run.fault = "failure reported without a backup, and the modem does not hold the old volumes";
            run.outcome = kOldKept;
            return run;
        }
        if (quarneltest::Slurp(lane.Backup()) != oldData) {
            run.fault = "backup.rcf is not exactly the old configuration";
            return run;
        }
        if (volumes == oldVolumes) {
            run.outcome = kOldKeptWithBackup; // nothing written: the backup waits for the user
            return run;
        }
        // The restore on a clean line, read back as a data file.
        lane.Sim().PowerCycle();
        const CliRun restore = lane.Cli({"restore"});
        run.log += restore.log;
        if (restore.status != 0 || fs::exists(lane.Backup())) {
            run.fault = "the restore from backup.rcf failed on a clean line";
            return run;
        }
        lane.Sim().PowerCycle();
        const fs::path back = lane.Dir() / "back.rcf";
        const CliRun read = lane.Cli({"read-config", back.string()});
        if (read.status != 0 || quarneltest::Slurp(back) != oldData)
            run.fault = "the restored modem does not read back as the old configuration";
        run.outcome = kRestored;
        return run;
    };

    // A point of a read.
    auto readPoint = [&](Lane& lane, int k, const FaultOptions& faults) {
        Run run;
        lane.Reset(oldVolumes);
        const fs::path saved = lane.Dir() / "read.rcf";
        std::error_code ec;
        fs::remove(saved, ec);
        const CliRun r = lane.Cli({"read-config", saved.string()}, faults);
        run.log = r.log;
        run.reached = reached(readShape, lane.Sim().Record(), k, run.way);
        if (r.hung) {
            run.fault = "the program did not end within " + std::to_string(kHangSeconds) + " s";
        } else if (lane.Volumes() != oldVolumes) {
            run.fault = "a read changed the modem's memory";
        } else if (r.status == 0) {
            if (quarneltest::Slurp(saved) != oldData) run.fault = "the read succeeded, but saved another configuration";
            run.outcome = kReadExact;
        } else {
            if (fs::exists(saved)) run.fault = "the read failed, but left a file";
            run.outcome = kReadFailed;
        }
        return run;
    };

    // A point runs again when its run took another way before the flip (on a busy
    // machine the simulated line may take the boot's last run block, written just
    // before the host changes the rate, at the new rate: the loader answers once more
    // and every later reply moves on by one or more). Every run, whichever reply its
    // flip met, must keep the promise.
    constexpr int kAttempts = 5;
    auto point = [&](Lane& lane, const Point& p) {
        const bool write = p.download;
        const int k = p.k;
        const Shape& shape = write ? writeShape : readShape;
        Flip flip;
        const FaultOptions faults = FlipAt(shape, p, turn, flip);
        const std::string name = (write ? "download, " : "read, ") + PointName(shape, k, flip);
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            const auto began = Clock::now();
            const Run run = write ? writePoint(lane, k, faults) : readPoint(lane, k, faults);
            if (!run.fault.empty())
                return Fault(name + (run.reached ? ": " : " (met another reply): ") + run.fault + "\n" + run.log);
            if (!run.reached) {
                std::lock_guard<std::mutex> lock(figures.mutex);
                figures.rerun.push_back(name + ": another way at " + run.way);
                continue;
            }
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            return Count(run.outcome, shape.Phase(k), flip.service, flip.part, ms);
        }
        Fault(name + ": no run in " + std::to_string(kAttempts) + " met the reply (each took another way before it)");
    };

    const auto start = Clock::now();
    // Every reply of the download, and every reply of the read after the preparation
    // (which the read shares with the download); every `every`-th of them runs.
    std::vector<Point> all;
    for (int k = 1; k <= static_cast<int>(writeShape.replies.size()); ++k)
        all.push_back({true, k});
    for (int k = 1; k <= static_cast<int>(readShape.replies.size()); ++k)
        if (readShape.replies[static_cast<std::size_t>(k - 1)].mode == SimMode::Service) all.push_back({false, k});
    // The model's answer decides which entry of the data file goes in (an answer the
    // program does not know sends it to the identity byte): every byte of it.
    auto everyByteOfTheModel = [&](bool download) {
        const Shape& shape = download ? writeShape : readShape;
        std::vector<Point> out;
        for (int k = 1; k <= static_cast<int>(shape.replies.size()); ++k)
            if (shape.Phase(k) == "model query")
                for (int b = 0; b < static_cast<int>(shape.replies[static_cast<std::size_t>(k - 1)].size); ++b)
                    out.push_back({download, k, b});
        return out;
    };
    for (bool download : {true, false})
        for (const Point& p : everyByteOfTheModel(download))
            all.push_back(p);
    const std::size_t candidates = all.size();
    auto phaseOf = [&](const Point& p) {
        return p.download ? "download " + writeShape.Phase(p.k) : "read " + readShape.Phase(p.k);
    };
    std::vector<Point> chosen;
    std::set<std::string> met;
    if (every > 0) {
        // Every n-th point; the first point of a phase that these miss runs as well.
        for (std::size_t i = static_cast<std::size_t>(offset % every); i < all.size();
             i += static_cast<std::size_t>(every)) {
            chosen.push_back(all[i]);
            met.insert(phaseOf(all[i]));
        }
        for (const Point& p : all)
            if (met.insert(phaseOf(p)).second) chosen.push_back(p);
    } else {
        // The short case: every byte of the download's model answer, and the first
        // point of each phase, kind of reply (a short one such as a status frame, or
        // one with data) and flipped part of the packet.
        for (const Point& p : all) {
            if (p.byte >= 0) {
                if (p.download) chosen.push_back(p);
                continue;
            }
            const Shape& shape = p.download ? writeShape : readShape;
            const std::size_t size = shape.replies[static_cast<std::size_t>(p.k - 1)].size;
            const Flip flip = FlipFor(p.k, size, turn);
            const std::string key = phaseOf(p) + (size > 16 ? " data " : " short ") +
                                    (flip.service ? kPartNames[flip.part] : std::to_string(flip.byte));
            if (met.insert(key).second) chosen.push_back(p);
        }
    }
    all.swap(chosen);
    RunPoints(all, point);
    const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();

    for (const auto* shape : {&writeShape, &readShape}) {
        std::printf("%s: %zu replies in a clean run:", shape == &writeShape ? "download" : "read", shape->replies.size());
        for (const auto& [phase, n] : shape->Phases())
            std::printf(" %s %d,", phase.c_str(), n);
        std::printf("\n");
    }
    if (every > 0)
        std::printf("every %d-th point from %d, turn %d\n", every, offset % every, turn);
    else
        std::printf("the short case (one point of each phase, reply kind and flipped part), turn %d\n", turn);
    PrintFigures("flipped reply bytes", static_cast<int>(candidates), all.size(), seconds);
    EXPECT_EQ(figures.points, static_cast<int>(all.size()));
    EXPECT_TRUE(figures.faults.empty());
}

} // namespace
} // namespace controltest
