#include "line/LineWorker.h"

#include "line/LineFolder.h"
#include "line/LineProtocol.h"
#include "line/LineReport.h"
#include "line/RadJournal.h"

#include "config/CfgFileStream.h"
#include "config/ConfigRecord.h"
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/LineFiles.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using line_protocol::Answer;
using line_protocol::WorkerMessage;

namespace {

// The error number of configuration volumes that cannot be read.
constexpr int kErrVolumesUnreadable = 21;

// The line's side of the conversation: messages out on a stream of their own, the
// line's answers read on a thread so that waiting for a modem can notice a stop.
class LineChannel {
public:
    LineChannel(std::istream& in, std::FILE* out) : out_(out) {
        reader_ = std::thread([this, &in] {
            line_protocol::LineSplitter splitter;
            const std::function<void(std::string)> answer = [this](std::string line) {
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back(std::move(line));
                changed_.notify_all();
            };
            char c;
            while (in.get(c))
                splitter.Feed(&c, 1, answer);
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        reader_.detach(); // it may sit in a read when the worker ends
    }

    void Send(const WorkerMessage& message) {
        std::fputs(line_protocol::Encode(message).c_str(), out_);
        std::fflush(out_);
    }
    // The line's next answer; nullopt when the line has told us to stop.
    std::optional<Answer> Await() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !answers_.empty() || ended_; });
        if (answers_.empty()) return std::nullopt;
        const std::string text = std::move(answers_.front());
        answers_.pop_front();
        return line_protocol::DecodeAnswer(text);
    }
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // Waits up to ms, or less when the line tells us to stop.
    void Pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; });
    }

private:
    std::FILE* out_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> answers_;
    bool ended_ = false;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The first entry of a data file read as a configuration, or null.
std::unique_ptr<CompoundCfg> ReadDataFile(const std::string& path) {
    CfgFileStream s(path.c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) return nullptr;
    ErrorMgr em;
    auto c = std::make_unique<CompoundCfg>();
    c->ReadFrom(s);
    if (em.Error() || c->Count() == 0) return nullptr;
    return c;
}

std::string ConfNameOf(ModemRPxCfg& cfg) {
    ConfNameParam name;
    cfg.LoadParam(name);
    return name.Text();
}

// The family's name as the rows give it ("RKx").
std::string FamilyText(int family) {
    const char* name = FamilyString(family);
    return *name ? name : "?";
}

WorkerMessage Message(WorkerMessage::Kind kind, const std::string& serial = {}, long rad = 0) {
    WorkerMessage m;
    m.kind = kind;
    m.serial = serial;
    m.rad = rad;
    return m;
}

class Worker {
public:
    // The data file is read once, at the start (the line gives each run its own copy).
    Worker(const LineWorkerOptions& o, LineJob& job, LineChannel& line)
        : o_(o), job_(job), line_(line), data_(ReadDataFile(o.dataFile)) {}

    LineStatus Run() {
        std::string lastSerial;
        bool lastFinished = false;
        bool emptied = true;  // no modem could be prepared since the last one was served
        bool wentQuiet = false; // the last modem stopped answering after it was served
        int quickRetries = 0; // times it was served again without the port found empty
        bool none = false; // the last try found no modem to prepare
        // The port is watched with the boot loader's and the service image's probes
        // alone (the next modem comes in its boot loader; such a look takes under two
        // seconds, the probe for every mode over ten), and probed for every mode once
        // it was empty for this many looks (a modem in another mode, an RSx one).
        constexpr int kLooksBetweenWholeProbes = 10;
        int looks = kLooksBetweenWholeProbes; // every mode at the start
        while (!line_.Stopped()) {
            State("waiting", {}, 0, none);
            none = false;
            std::uint16_t code = 0;
            std::string serial;
            const double prepareStart = Now();
            const bool whole = looks >= kLooksBetweenWholeProbes;
            looks = whole ? 0 : looks + 1;
            if (!job_.PrepareModem(whole ? LineJob::Look::BootAndServiceFirst : LineJob::Look::BootAndServiceOnly)) {
                if (whole)
                    std::fprintf(stderr, "%s no modem prepared (%.1f s)\n", UtcTimeText().c_str(),
                                 Now() - prepareStart);
                none = true;
                emptied = true;
                line_.Pause(250);
                continue;
            }
            looks = 0;
            if (job_.RsxModem()) {
                serial = "RSx";
            } else if (!IdentifyAgain(code, serial)) {
                // A modem answers, but not with its serial number: the line cannot
                // tell it from another, so it gets a row and no number.
                if (line_.Stopped()) break;
                LineRow row = RowFor(code, "");
                Report(row, prepareStart, "failed",
                       "the modem's serial number cannot be read; it is left as it is");
                lastSerial.clear();
                WaitUntilUnprepared();
                emptied = true;
                continue;
            }
            if (serial == lastSerial) {
                // The modem handled last is still there, back after its own restart,
                // or put back: a finished one is left alone; a failed one is tried
                // again once it was taken away (once when it only went quiet).
                bool again = false;
                if (!lastFinished && emptied) {
                    again = true;
                    quickRetries = 0;
                } else if (!lastFinished && wentQuiet && quickRetries < 1) {
                    again = true;
                    ++quickRetries;
                }
                if (!again) {
                    AwaitRemoval(serial, emptied, wentQuiet);
                    continue;
                }
            } else {
                quickRetries = 0;
            }
            const std::optional<bool> finished = Serve(code, serial, prepareStart);
            if (!finished) break; // the line stopped before the modem's number was given
            lastSerial = serial;
            lastFinished = *finished;
            emptied = false;
            AwaitRemoval(serial, emptied, wentQuiet);
        }
        return LineStatus::Ok;
    }

private:
    // Model code and serial number of the prepared modem, asked twice before the
    // port is taken as one whose modem tells none (it may have just answered).
    bool IdentifyAgain(std::uint16_t& code, std::string& serial) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt) line_.Pause(300);
            if (line_.Stopped()) return false;
            if (job_.Identify(code, serial) && !serial.empty()) return true;
        }
        return false;
    }

    // empty: the port was found without a modem that can be prepared.
    void State(const std::string& state, const std::string& serial = {}, long rad = 0, bool empty = false) {
        // An empty port is looked at every second or so: its state is told once (and
        // once more when it is found empty).
        if (state == "waiting" && lastState_ == state && lastEmpty_ == empty) return;
        lastState_ = state;
        lastEmpty_ = empty;
        // The worker's log tells when the port did what.
        std::fprintf(stderr, "%s %s %s\n", UtcTimeText().c_str(), state.c_str(), serial.c_str());
        std::fflush(stderr);
        WorkerMessage m = Message(WorkerMessage::Kind::State, serial, rad);
        m.state = state;
        m.empty = empty;
        line_.Send(m);
    }

    // A modem that was silent this long while in service mode was taken away (a
    // modem restarting after its download is quiet for less).
    static constexpr double kGoneSeconds = 0.8;

    // Waits until the modem is taken away, with one cheap question at a time: true
    // once it did not answer for kGoneSeconds, false when the line stops first. (A
    // modem put on in its place starts outside service mode and does not answer.)
    bool WaitUntilGone(const std::string& serial) {
        State("remove the modem", serial);
        double silentSince = 0;
        while (!line_.Stopped()) {
            if (job_.StillThere(300)) {
                silentSince = 0;
            } else if (silentSince == 0) {
                silentSince = Now();
            } else if (Now() - silentSince >= kGoneSeconds) {
                std::fprintf(stderr, "%s modem gone %s\n", UtcTimeText().c_str(), serial.c_str());
                return true;
            }
            line_.Pause(200);
        }
        return false;
    }

    // "" when the modem on the port still tells `serial`, else why not.
    std::string SameModem(const std::string& serial) {
        std::uint16_t code = 0;
        std::string now;
        if (!job_.Identify(code, now) || now.empty()) return "the modem's serial number cannot be read again";
        if (now != serial) return "the modem's serial number changed from " + serial + " to " + now;
        return {};
    }

    void AwaitRemoval(const std::string& serial, bool& emptied, bool& wentQuiet) {
        if (serial == "RSx") {
            wentQuiet = false;
            if (WaitUntilUnprepared()) emptied = true;
        } else {
            wentQuiet = WaitUntilGone(serial);
        }
    }

    // For a modem that tells no serial number: waits until the port has none that
    // can be prepared. False when the line stops first.
    bool WaitUntilUnprepared() {
        State("remove the modem");
        while (!line_.Stopped()) {
            line_.Pause(500);
            if (line_.Stopped()) break;
            if (!job_.PrepareModem()) return true;
        }
        return false;
    }

    LineRow RowFor(std::uint16_t code, const std::string& serial) const {
        LineRow row;
        row.port = o_.label;
        row.serial = serial;
        row.model = code >> 8;
        row.family = code ? FamilyText(code & 0xFF) : "";
        row.start = UtcTimeText();
        row.firmware = o_.firmware.empty() ? "" : fs::path(o_.firmware).filename().string();
        row.firmwareChecksum = o_.firmwareChecksum;
        return row;
    }

    // The modem's result to the line.
    void Report(LineRow& row, double start, const std::string& result, const std::string& error = {}) {
        row.result = result;
        row.error = error;
        row.seconds = Now() - start;
        WorkerMessage m = Message(WorkerMessage::Kind::Result);
        m.row = row;
        line_.Send(m);
    }

    // The configuration read from a modem, kept under its serial number unless one
    // is kept already (the first one read is the modem's own). Until the line has
    // let the number be written it lies under a name of its own: a board refused as
    // the twin of one in work elsewhere leaves nothing under that serial number,
    // even when the line dies meanwhile. Any other end keeps it.
    class OldConfigKeep {
    public:
        OldConfigKeep() = default;
        OldConfigKeep(const OldConfigKeep&) = delete;
        OldConfigKeep& operator=(const OldConfigKeep&) = delete;
        ~OldConfigKeep() {
            std::string ignored;
            Commit(ignored);
        }
        bool Start(const std::string& read, const fs::path& kept, std::string& error) {
            std::error_code ec;
            fs::create_directories(kept.parent_path(), ec);
            if (fs::exists(kept, ec)) return true;
            const fs::path pending = kept.string() + ".pending";
            fs::remove(pending, ec);
            if (!KeepFile(read, pending.string(), error)) return false;
            pending_ = pending;
            kept_ = kept;
            return true;
        }
        bool Commit(std::string& error) {
            if (pending_.empty()) return true;
            std::error_code ec;
            fs::rename(pending_, kept_, ec);
            pending_.clear();
            if (ec) error = kept_.string() + ": " + ec.message();
            return !ec;
        }
        // Refused as a twin: what was read is not that serial number's modem's.
        void DropIfTwin(const Answer& answer) {
            if (pending_.empty() || !answer.twin) return;
            std::error_code ec;
            fs::remove(pending_, ec);
            pending_.clear();
        }

    private:
        fs::path pending_, kept_;
    };

    // A backup left by a failed download is filed with the old configurations under
    // its modem's serial number, so that the next modem's download is not refused
    // because of it and the backup is never taken for the next modem's.
    // `mayBeOwn` false: the modem may have held the line's configuration already.
    void SetBackupAside(bool mayBeOwn) {
        std::vector<std::string> notes;
        std::string error;
        if (!FileLeftoverBackup(o_.install, o_.oldConfigs, notes, error, mayBeOwn))
            std::fprintf(stderr, "%s %s\n", UtcTimeText().c_str(), error.c_str());
        for (const std::string& note : notes)
            std::fprintf(stderr, "%s %s\n", UtcTimeText().c_str(), note.c_str());
    }

    // Serves one modem; nullopt when the line stopped before the modem got its
    // number, else whether it is finished.
    std::optional<bool> Serve(std::uint16_t code, const std::string& serial, double start) {
        LineRow row = RowFor(code, serial);
        if (job_.RsxModem()) {
            row.family = "RSx";
            Report(row, start, "failed",
                   "an RSx modem tells no serial number on the line; it is left as it is");
            return false;
        }
        if (const std::string why = ImplausibleSerial(serial); !why.empty()) {
            Report(row, start, "failed",
                   "serial number \"" + serial + "\" " + why +
                       ": no modem can have it, so none gets a RAD number with it");
            return false;
        }
        State("identified", serial);
        WorkerMessage arrived = Message(WorkerMessage::Kind::Arrived, serial);
        arrived.model = row.model;
        arrived.family = row.family;
        line_.Send(arrived);
        const std::optional<Answer> go = line_.Await();
        if (!go) return std::nullopt;
        if (!go->go) {
            row.newRad = go->rad;
            Report(row, start, go->result.value_or("failed"), go->error.value_or(""));
            return go->result.value_or("") != "failed";
        }

        // The old configuration, kept before anything is written. A modem whose
        // number was being written or is finished (done again) may hold the line's
        // configuration: its own was kept before its first write, and nothing is
        // kept of it now.
        const bool mayHold = go->mayHold;
        OldConfigKeep keep;
        std::string message;
        const std::string read = (fs::path(o_.install) / "old-config.rcf").string();
        State("reading", serial);
        std::string error;
        const fs::path kept = fs::path(o_.oldConfigs) / (SerialFileName(serial) + ".rcf");
        if (!job_.RunStep(LineJob::Step::ReadConfig, read, message)) {
            // Volumes that cannot be read (error 21: a download that broke off, most
            // often): the window writes such a modem without a backup; the line does
            // so only when the modem's own configuration is kept already.
            std::error_code ec;
            if (job_.LastErrorCode() != kErrVolumesUnreadable || !fs::exists(kept, ec)) {
                Report(row, start, "failed",
                       message + (job_.LastErrorCode() == kErrVolumesUnreadable
                                      ? " (no old configuration of this modem is kept, so it is not written)"
                                      : ""));
                return false;
            }
            row.note = "its volumes could not be read (error 21); written with " + kept.string() +
                       " as its backup";
        } else {
            if (const auto rad = job_.LastReadRad()) row.oldRad = std::to_string(*rad);
            if (!mayHold && !keep.Start(read, kept, error)) {
                Report(row, start, "failed", "the old configuration cannot be kept: " + error);
                return false;
            }
        }

        // The data file's entry for the model; a model without one gets no number.
        const CompoundCfg* data = data_.get();
        const std::string dataName = fs::path(o_.dataFile).filename().string();
        row.entry = dataName + ": model " + std::to_string(row.model) + " family " + row.family;
        std::string entryName;
        const int low = code & 0xFF;
        const bool ambiguous = (low >= 5 && low <= 8) || low == 10;
        if (!data) {
            Report(row, start, "failed", dataName + " cannot be read as a data file; no RAD number is spent");
            return false;
        }
        // A modem that cannot tell its model is written as the model --model names.
        std::uint16_t entryCode = ambiguous ? 0 : code;
        if (ambiguous && o_.modelName) entryCode = o_.modelCode;
        if (entryCode) {
            ModemRPxCfg entry;
            ErrorMgr em;
            data->Select(entry, static_cast<std::uint8_t>(entryCode >> 8), static_cast<std::uint8_t>(entryCode & 0xFF));
            if (em.Error()) {
                row.entry.clear();
                Report(row, start, "failed",
                       dataName + " has no entry for model " + std::to_string(entryCode >> 8) + " family " +
                           FamilyText(entryCode & 0xFF) + "; no RAD number is spent");
                return false;
            }
            entryName = ConfNameOf(entry);
        }

        line_.Send(Message(WorkerMessage::Kind::Reserve, serial));
        const std::optional<Answer> reserved = line_.Await();
        if (!reserved) return std::nullopt;
        const long rad = reserved->rad;
        if (rad == 0) {
            keep.DropIfTwin(*reserved);
            Report(row, start, "failed", reserved->error.value_or("no RAD number"));
            return false;
        }
        row.newRad = rad;

        // The modem on the port is still the one the number was reserved for.
        if (const std::string why = SameModem(serial); !why.empty()) {
            Report(row, start, "failed", why + "; nothing was written, RAD number " + std::to_string(rad) +
                                             " stays reserved for " + serial);
            return false;
        }
        // Whose configuration a backup left in the port folder is, should the line
        // die in the download.
        if (!RecordBackupOwner(o_.install, serial, error)) {
            Report(row, start, "failed", "the port folder cannot be written: " + error);
            return false;
        }
        // The line records that the modem may hold the number before the first byte
        // of it goes out.
        line_.Send(Message(WorkerMessage::Kind::Writing, serial, rad));
        const std::optional<Answer> recorded = line_.Await();
        if (!recorded) return std::nullopt; // the line stopped: nothing was written, the number stays reserved
        if (!recorded->ok) {
            keep.DropIfTwin(*recorded);
            Report(row, start, "failed", recorded->error.value_or("the write cannot be recorded"));
            return false;
        }
        if (!keep.Commit(error)) {
            Report(row, start, "failed",
                   "the old configuration cannot be kept: " + error + "; nothing was written, RAD number " +
                       std::to_string(rad) + " stays recorded as being written for " + serial);
            return false;
        }
        job_.SetRad(rad);
        State("writing", serial, rad);
        if (!job_.RunStep(LineJob::Step::WriteConfig, o_.dataFile, message)) {
            SetBackupAside(!mayHold);
            Report(row, start, "failed", message);
            return false;
        }
        if (!o_.firmware.empty()) {
            State("firmware", serial, rad);
            if (!job_.RunStep(LineJob::Step::Firmware, o_.firmware, message)) {
                SetBackupAside(!mayHold);
                Report(row, start, "failed", message);
                return false;
            }
        }

        // Read back: the modem holds the entry and exactly its number.
        State("checking", serial, rad);
        const std::string back = (fs::path(o_.install) / "read-back.rcf").string();
        if (!job_.RunStep(LineJob::Step::ReadConfig, back, message)) {
            Report(row, start, "failed", "read back: " + message);
            return false;
        }
        if (const std::string why = SameModem(serial); !why.empty()) {
            Report(row, start, "failed", "read back: " + why);
            return false;
        }
        std::unique_ptr<CompoundCfg> now = ReadDataFile(back);
        const std::optional<long> held = job_.LastReadRad();
        if (!held || *held != rad) {
            Report(row, start, "failed",
                   "read back: the modem holds RAD number " +
                       (held ? std::to_string(*held) : std::string("none")) + ", not " + std::to_string(rad));
            return false;
        }
        if (!entryName.empty() && (!now || ConfNameOf(now->Entry(0)) != entryName)) {
            Report(row, start, "failed",
                   "read back: the modem holds configuration \"" + (now ? ConfNameOf(now->Entry(0)) : "") +
                       "\", not \"" + entryName + "\"");
            return false;
        }
        Report(row, start, "done");
        return true;
    }

    const LineWorkerOptions& o_;
    LineJob& job_;
    LineChannel& line_;
    std::unique_ptr<CompoundCfg> data_;
    std::string lastState_;
    bool lastEmpty_ = false;
};

// The worker's options by their argument names.
struct Argument {
    const char* name;
    std::string LineWorkerOptions::*field;
    bool required;
};
constexpr Argument kArguments[] = {
    {"--port", &LineWorkerOptions::device, true},
    {"--label", &LineWorkerOptions::label, true},
    {"--install", &LineWorkerOptions::install, true},
    {"--data", &LineWorkerOptions::dataFile, true},
    {"--old-configs", &LineWorkerOptions::oldConfigs, true},
    {"--firmware", &LineWorkerOptions::firmware, false},
    {"--checksum", &LineWorkerOptions::firmwareChecksum, false},
};

} // namespace

std::vector<std::string> LineWorkerArguments(const LineWorkerOptions& o) {
    std::vector<std::string> args;
    for (const Argument& a : kArguments)
        if (a.required || !(o.*a.field).empty()) args.insert(args.end(), {a.name, o.*a.field});
    if (o.modelName) args.insert(args.end(), {"--model", *o.modelName});
    return args;
}

bool ParseLineWorkerArguments(const std::vector<std::string>& args, LineWorkerOptions& o,
                              std::string& error) {
    std::vector<bool> given(std::size(kArguments), false);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            error = args[i] + " needs a value";
            return false;
        }
        if (args[i] == "--model") {
            o.modelName = args[i + 1];
            continue;
        }
        std::size_t k = 0;
        while (k < std::size(kArguments) && args[i] != kArguments[k].name)
            ++k;
        if (k == std::size(kArguments)) {
            error = "unknown argument " + args[i];
            return false;
        }
        o.*kArguments[k].field = args[i + 1];
        given[k] = true;
    }
    for (std::size_t k = 0; k < std::size(kArguments); ++k)
        if (kArguments[k].required && !given[k]) {
            error = std::string(kArguments[k].name) + " is required";
            return false;
        }
    return true;
}

LineStatus RunLineWorker(const LineWorkerOptions& options,
                         const std::function<std::unique_ptr<LineJob>()>& makeJob) {
    // Our standard output is the line's channel alone: anything else the program
    // prints goes to the worker's log with the messages.
    const int channelFd = ::dup(1);
    std::FILE* channel = channelFd >= 0 ? ::fdopen(channelFd, "w") : nullptr;
    if (!channel) {
        std::perror("line worker");
        return LineStatus::FileFailed;
    }
    ::dup2(2, 1);

    std::unique_ptr<LineJob> job = makeJob();
    LineChannel line(std::cin, channel);
    int lastPercent = -1;
    std::string lastStage;
    job->WatchProgress([&](const std::string& stage, int percent) {
        if (stage == lastStage && percent == lastPercent) return;
        lastStage = stage;
        lastPercent = percent;
        WorkerMessage m = Message(WorkerMessage::Kind::Progress);
        m.stage = stage;
        m.percent = percent;
        line.Send(m);
    });
    Worker worker(options, *job, line);
    return worker.Run();
}
