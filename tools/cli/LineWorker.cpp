#include "LineWorker.h"

#include "CliJob.h"
#include "Help.h"
#include "LineReport.h"
#include "RadJournal.h"

#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/LineFiles.h"

#include <nlohmann/json.hpp>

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
using Json = nlohmann::json;

namespace {

// The line's side of the conversation: messages out on a stream of their own, the
// line's answers read on a thread so that waiting for a modem can notice a stop.
class LineChannel {
public:
    explicit LineChannel(std::FILE* out) : out_(out) {
        reader_ = std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back(line);
                changed_.notify_all();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        reader_.detach(); // it may sit in a read when the worker ends
    }

    void Send(const Json& message) {
        const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }
    // The line's next answer; nullopt when the line has told us to stop.
    std::optional<Json> Await() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !answers_.empty() || ended_; });
        if (answers_.empty()) return std::nullopt;
        const std::string text = answers_.front();
        answers_.pop_front();
        try {
            return Json::parse(text);
        } catch (const Json::exception&) {
            return std::nullopt;
        }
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

class Worker {
public:
    Worker(const LineWorkerOptions& o, CliJob& job, LineChannel& line) : o_(o), job_(job), line_(line) {}

    int Run() {
        std::string lastSerial;
        bool lastFinished = false;
        bool emptySince = true; // the port was found empty since the last modem
        while (!line_.Stopped()) {
            State("waiting");
            std::uint16_t code = 0;
            std::string serial;
            const double prepareStart = Now();
            if (!job_.PrepareModem()) {
                std::fprintf(stderr, "%s no modem prepared (%.1f s)\n", UtcTimeText().c_str(),
                             Now() - prepareStart);
                emptySince = true;
                line_.Pause(500);
                continue;
            }
            if (job_.RsxModem() || !job_.Identify(code, serial) || serial.empty()) {
                // A modem the line cannot tell by its serial number.
                if (!job_.RsxModem()) {
                    emptySince = true;
                    line_.Pause(500);
                    continue;
                }
                serial = "RSx";
            }
            // The modem handled last is still there (or back after its own restart).
            if (serial == lastSerial && (lastFinished || !emptySince)) {
                WaitUntilGone(serial);
                emptySince = false;
                continue;
            }
            const std::optional<bool> finished = Serve(code, serial, prepareStart);
            if (!finished) break; // the line stopped before the modem's number was given
            lastSerial = serial;
            lastFinished = *finished;
            emptySince = false;
            WaitUntilGone(serial);
        }
        return kExitOk;
    }

private:
    void State(const std::string& state, const std::string& serial = {}, long rad = 0) {
        // The worker's log tells when the port did what.
        std::fprintf(stderr, "%s %s %s\n", UtcTimeText().c_str(), state.c_str(), serial.c_str());
        std::fflush(stderr);
        Json m{{"ev", "state"}, {"state", state}};
        if (!serial.empty()) m["serial"] = serial;
        if (rad) m["rad"] = rad;
        line_.Send(m);
    }

    void WaitUntilGone(const std::string& serial) {
        State("remove the modem", serial);
        std::uint16_t code = 0;
        std::string now;
        while (!line_.Stopped() && job_.Identify(code, now) && now == serial)
            line_.Pause(1000);
    }

    // The modem's result to the line.
    void Report(LineRow& row, double start, const std::string& result, const std::string& error = {}) {
        row.result = result;
        row.error = error;
        row.seconds = Now() - start;
        line_.Send(Json{{"ev", "result"},
                        {"row", Json::parse(LineReport::JsonLine(row))},
                        {"serial", row.serial},
                        {"rad", row.newRad}});
    }

    // Keeps the configuration read from the modem under the serial number, unless
    // one is kept already (the first one read is the modem's own).
    bool KeepOldConfig(const std::string& read, const std::string& serial, std::string& error) {
        std::error_code ec;
        fs::create_directories(o_.oldConfigs, ec);
        const fs::path kept = fs::path(o_.oldConfigs) / (SerialFileName(serial) + ".rcf");
        if (fs::exists(kept, ec)) return true;
        if (!platform::SyncFile(read, error)) return false;
        fs::create_hard_link(read, kept, ec); // never replaces a file of that name
        if (ec && !fs::exists(kept)) {
            error = kept.string() + ": " + ec.message();
            return false;
        }
        return platform::SyncFile(kept.string(), error);
    }

    // A backup left by a failed download is kept by serial number, so that the next
    // modem's download is not refused because of it.
    void SetBackupAside(const std::string& serial) {
        const fs::path backup = fs::path(o_.install) / "backup.rcf";
        std::error_code ec;
        if (!fs::exists(backup, ec)) return;
        for (int n = 1; n < 1000; ++n) {
            const fs::path aside = fs::path(o_.install) /
                                   ("backup-" + SerialFileName(serial) + "-" + std::to_string(n) + ".rcf");
            if (fs::exists(aside, ec)) continue;
            fs::rename(backup, aside, ec);
            return;
        }
    }

    // Serves one modem; nullopt when the line stopped before the modem got its
    // number, else whether it is finished.
    std::optional<bool> Serve(std::uint16_t code, const std::string& serial, double start) {
        LineRow row;
        row.port = o_.label;
        row.serial = serial;
        row.model = code >> 8;
        row.family = CliJob::FamilyText(code & 0xFF);
        row.start = UtcTimeText();
        row.firmware = o_.firmware.empty() ? "" : fs::path(o_.firmware).filename().string();
        row.firmwareChecksum = o_.firmwareChecksum;
        if (job_.RsxModem()) {
            row.family = "RSx";
            Report(row, start, "failed",
                   "an RSx modem tells no serial number on the line; it is left as it is");
            return false;
        }
        State("identified", serial);
        line_.Send(Json{{"ev", "arrived"}, {"serial", serial}, {"model", row.model}, {"family", row.family}});
        const std::optional<Json> go = line_.Await();
        if (!go) return std::nullopt;
        if (!go->value("go", false)) {
            row.newRad = go->value("rad", 0L);
            Report(row, start, go->value("result", std::string("failed")), go->value("error", std::string()));
            return go->value("result", std::string()) != "failed";
        }

        // The old configuration, kept before anything is written.
        std::string message;
        const std::string read = (fs::path(o_.install) / "old-config.rcf").string();
        State("reading", serial);
        if (job_.RunStep({CliStep::ReadConfig, {read}}, message) != kExitOk) {
            Report(row, start, "failed", message);
            return false;
        }
        if (const auto rad = job_.LastReadRad()) row.oldRad = std::to_string(*rad);
        std::string error;
        if (!KeepOldConfig(read, serial, error)) {
            Report(row, start, "failed", "the old configuration cannot be kept: " + error);
            return false;
        }

        // The data file's entry for the model; a model without one gets no number.
        std::unique_ptr<CompoundCfg> data = ReadDataFile(o_.dataFile);
        const std::string dataName = fs::path(o_.dataFile).filename().string();
        row.entry = dataName + ": model " + std::to_string(row.model) + " family " + row.family;
        std::string entryName;
        const int low = code & 0xFF;
        const bool ambiguous = (low >= 5 && low <= 8) || low == 10;
        if (data && !ambiguous) {
            ModemRPxCfg entry;
            ErrorMgr em;
            data->Select(entry, static_cast<std::uint8_t>(row.model), static_cast<std::uint8_t>(low));
            if (em.Error()) {
                row.entry.clear();
                Report(row, start, "failed",
                       dataName + " has no entry for model " + std::to_string(row.model) + " family " +
                           row.family);
                return false;
            }
            entryName = ConfNameOf(entry);
        }

        line_.Send(Json{{"ev", "reserve"}, {"serial", serial}});
        const std::optional<Json> reserved = line_.Await();
        if (!reserved) return std::nullopt;
        const long rad = reserved->value("rad", 0L);
        if (rad == 0) {
            Report(row, start, "failed", reserved->value("error", std::string("no RAD number")));
            return false;
        }
        row.newRad = rad;

        // The line records that the modem may hold the number before the first byte
        // of it goes out.
        line_.Send(Json{{"ev", "writing"}, {"serial", serial}, {"rad", rad}});
        const std::optional<Json> recorded = line_.Await();
        if (!recorded) return false; // the line stopped: nothing was written, the number stays reserved
        if (!recorded->value("ok", false)) {
            Report(row, start, "failed", recorded->value("error", std::string("the write cannot be recorded")));
            return false;
        }
        job_.SetRad(rad);
        State("writing", serial, rad);
        if (job_.RunStep({CliStep::WriteConfig, {o_.dataFile}}, message) != kExitOk) {
            SetBackupAside(serial);
            Report(row, start, "failed", message);
            return false;
        }
        if (!o_.firmware.empty()) {
            State("firmware", serial, rad);
            if (job_.RunStep({CliStep::Firmware, {o_.firmware}}, message) != kExitOk) {
                SetBackupAside(serial);
                Report(row, start, "failed", message);
                return false;
            }
        }

        // Read back: the modem holds the entry and exactly its number.
        State("checking", serial, rad);
        const std::string back = (fs::path(o_.install) / "read-back.rcf").string();
        if (job_.RunStep({CliStep::ReadConfig, {back}}, message) != kExitOk) {
            Report(row, start, "failed", "read back: " + message);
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
    CliJob& job_;
    LineChannel& line_;
};

} // namespace

int RunLineWorker(const LineWorkerOptions& options) {
    // Our standard output is the line's channel alone: anything else the program
    // prints goes to the worker's log with the messages.
    const int channelFd = ::dup(1);
    std::FILE* channel = channelFd >= 0 ? ::fdopen(channelFd, "w") : nullptr;
    if (!channel) {
        std::perror("quarnel-cli line-worker");
        return kExitFile;
    }
    ::dup2(2, 1);

    CliOptions co;
    co.portEntry = options.portEntry;
    co.installPath = options.install;
    co.modelName = options.modelName;
    co.quiet = true;
    CliJob job(co);
    LineChannel line(channel);
    int lastPercent = -1;
    std::string lastStage;
    job.Output().SetWatcher([&](const std::string& stage, int percent) {
        if (stage == lastStage && percent == lastPercent) return;
        lastStage = stage;
        lastPercent = percent;
        line.Send(Json{{"ev", "progress"}, {"stage", stage}, {"percent", percent}});
    });
    Worker worker(options, job, line);
    return worker.Run();
}
