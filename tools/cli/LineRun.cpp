#include "LineRun.h"

#include "Help.h"
#include "LineReport.h"
#include "LineWorker.h"
#include "RadJournal.h"

#include "platform/ChildProcess.h"
#include "platform/CommPort.h"
#include "platform/LineFiles.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::atomic<int> g_interrupts{0};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a worker said, or that its output ended (`ended`).
struct WorkerLine {
    std::size_t port = 0;
    std::string text;
    bool ended = false;
};

class Inbox {
public:
    void Put(WorkerLine line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::optional<WorkerLine> Take(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !lines_.empty(); });
        if (lines_.empty()) return std::nullopt;
        WorkerLine l = std::move(lines_.front());
        lines_.pop_front();
        return l;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WorkerLine> lines_;
};

struct Port {
    std::string label;
    std::string device;
    fs::path folder;
    std::unique_ptr<platform::ChildProcess> worker;
    std::thread reader;
    bool ended = false;
    // The live line.
    std::string state = "starting";
    std::string stage;
    int percent = -1;
    std::string serial;
    long rad = 0;
    // What the worker asked that the pool could not answer yet, in order.
    std::deque<Json> pending;
};

// A port name as a folder name.
std::string FolderName(const std::string& port) {
    std::string name = SerialFileName(port);
    while (!name.empty() && name[0] == '-')
        name.erase(0, 1);
    if (platform::IsDeviceFileName(name)) name += "-port";
    return name.empty() ? "port" : name;
}

// The window's port entry for a device: the worker reaches it through a COM number
// of its own.
bool CopyInstallation(const fs::path& from, const fs::path& to, std::string& error) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) {
        error = to.string() + ": " + ec.message();
        return false;
    }
    for (const auto& e : fs::directory_iterator(from, ec)) {
        if (!e.is_regular_file(ec)) continue;
        const std::string name = e.path().filename().string();
        if (name == "backup.rcf" || name == "registry.ini") continue;
        fs::copy_file(e.path(), to / name, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = (to / name).string() + ": " + ec.message();
            return false;
        }
    }
    if (ec) {
        error = from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

class Line {
public:
    explicit Line(const LineOptions& o) : o_(o) {
        if (o_.pool) {
            pool_ = o_.pool.get();
        } else {
            journal_ = std::make_unique<RadJournal>(o_.numbers);
            pool_ = journal_.get();
        }
    }

    int Run() {
        platform::CountStopRequests(g_interrupts);
        std::string error;
        std::error_code ec;
        fs::create_directories(o_.folder, ec);
        if (ec) return Fail(o_.folder + ": " + ec.message(), kExitFile);
        if (!lock_.Acquire((fs::path(o_.folder) / "line.lock").string(), error))
            return Fail("another line runs on " + o_.folder + " (" + error + ")", kExitRefused);
        std::vector<std::string> notes;
        if (!pool_->Start(o_.folder, o_.releaseUnfinished, notes, error)) return Fail(error, kExitFile);
        for (const std::string& note : notes)
            Note(note);
        if (!report_.Open(o_.folder, error)) return Fail(error, kExitFile);
        if (!o_.firmware.empty()) checksum_ = FileChecksum(o_.firmware);

        const std::string self = platform::OwnProgramPath();
        for (const std::string& name : o_.ports) {
            auto p = std::make_unique<Port>();
            p->label = name;
            p->device = name.find('/') != std::string::npos ? name : platform::PortDevicePath(name);
            if (p->device.empty()) return Fail(name + " is mapped to no device", kExitUsage);
            p->folder = fs::path(o_.folder) / "ports" / FolderName(name);
            if (!CopyInstallation(o_.install, p->folder, error)) return Fail(error, kExitFile);
            ports_.push_back(std::move(p));
        }
        start_ = Now();
        terminal_ = !o_.quiet && platform::OutputIsTerminal();
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            Port& p = *ports_[i];
            std::vector<std::string> args = {"line-worker",
                                             "--port",
                                             p.device,
                                             "--label",
                                             p.label,
                                             "--install",
                                             p.folder.string(),
                                             "--data",
                                             o_.dataFile,
                                             "--old-configs",
                                             (fs::path(o_.folder) / "old-configs").string()};
            if (!o_.firmware.empty())
                args.insert(args.end(), {"--firmware", o_.firmware, "--checksum", checksum_});
            if (o_.modelName) args.insert(args.end(), {"--model", *o_.modelName});
            p.worker = std::make_unique<platform::ChildProcess>();
            if (!p.worker->Start(self, args, {{"QUARNEL_REGISTRY", (p.folder / "registry.ini").string()}},
                                 (p.folder / "worker.log").string(), error)) {
                StopAll();
                return Fail(error, kExitFile);
            }
            p.reader = std::thread([this, i] {
                platform::ChildProcess& w = *ports_[i]->worker;
                std::string pending;
                char buf[4096];
                for (;;) {
                    const long n = w.Read(buf, sizeof buf);
                    if (n <= 0) break;
                    pending.append(buf, static_cast<std::size_t>(n));
                    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                        inbox_.Put({i, pending.substr(0, nl), false});
                        pending.erase(0, nl + 1);
                    }
                    if (pending.size() > (1u << 20)) pending.clear(); // no line of ours is that long
                }
                inbox_.Put({i, {}, true});
            });
        }

        std::size_t ended = 0;
        double lastDraw = 0;
        double lastTry = 0;
        while (ended < ports_.size()) {
            if (!stopping_ && (g_interrupts.load() > 0 || (o_.modems > 0 && met_ >= o_.modems) || fatal_)) {
                stopping_ = true;
                for (auto& p : ports_)
                    p->worker->CloseInput();
            }
            if (g_interrupts.load() > 1) // asked twice: the workers end now
                for (auto& p : ports_)
                    p->worker->Kill();
            if (std::optional<WorkerLine> l = inbox_.Take(200)) {
                Port& p = *ports_[l->port];
                if (l->ended) {
                    p.ended = true;
                    ++ended;
                    if (!stopping_) {
                        p.state = "worker ended (see " + (p.folder / "worker.log").string() + ")";
                        ++failedWorkers_;
                    } else {
                        p.state = "stopped";
                    }
                } else {
                    Handle(p, l->text);
                }
            }
            if (poolDown_ && Now() - lastTry > 1.0) {
                TryPending();
                lastTry = Now();
            }
            if (terminal_ && Now() - lastDraw > 0.25) {
                Draw();
                lastDraw = Now();
            }
        }
        for (auto& p : ports_) {
            int status = 0;
            if (!p->worker->Wait(10000, status)) p->worker->Kill();
            if (p->reader.joinable()) p->reader.join();
        }
        LastTry();
        if (terminal_) Draw();
        Summary();
        platform::StoppedSafely(); // every worker has ended, the journal and the report are written
        if (fatal_) return kExitFile;
        return failed_ > 0 || failedWorkers_ > 0 ? kExitModem : kExitOk;
    }

private:
    int Fail(const std::string& text, int code) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", text.c_str());
        return code;
    }
    void Note(const std::string& text) {
        if (drawn_) Undraw();
        std::fprintf(stderr, "quarnel-cli line: %s\n", text.c_str());
    }
    void StopAll() {
        for (auto& p : ports_)
            if (p->worker) p->worker->Kill();
        for (auto& p : ports_)
            if (p->reader.joinable()) p->reader.join();
    }

    void Answer(Port& p, const Json& answer) { p.worker->Write(answer.dump() + "\n"); }

    void Handle(Port& p, const std::string& text) {
        Json m;
        try {
            m = Json::parse(text);
        } catch (const Json::exception&) {
            return; // not ours: ignored
        }
        const std::string ev = m.value("ev", "");
        const std::string serial = m.value("serial", "");
        if (ev == "state") {
            p.state = m.value("state", "");
            p.stage.clear();
            p.percent = -1;
            if (p.state == "waiting") p.serial.clear(), p.rad = 0;
            if (!serial.empty()) p.serial = serial;
            if (m.contains("rad")) p.rad = m.value("rad", 0L);
        } else if (ev == "progress") {
            p.stage = m.value("stage", "");
            p.percent = m.value("percent", -1);
        } else if (ev == "arrived" || ev == "reserve" || (ev == "result" && m.contains("row"))) {
            if (ev == "arrived") p.serial = serial;
            if (ev == "result") m["sequence"] = ++sequence_;
            p.pending.push_back(std::move(m));
            if (!poolDown_) Drain(p);
        }
    }

    // Answers what the port's worker asked, in order, as far as the pool lets it;
    // false when the pool is out of reach for now.
    bool Drain(Port& p) {
        while (!p.pending.empty()) {
            // A worker told to stop takes no number any more: only its rows are left.
            const bool asked = p.pending.front().value("ev", "") != "result";
            if (!(asked && stopping_) && !Serve(p, p.pending.front())) return false;
            p.pending.pop_front();
        }
        return true;
    }

    // Asks again what waits for the pool; the line goes on once all of it is answered.
    void TryPending() {
        bool all = true;
        for (auto& p : ports_)
            if (!Drain(*p)) {
                all = false;
                break;
            }
        if (all && poolDown_) {
            poolDown_ = false;
            Note("the RAD pool is back: the line goes on");
        }
    }

    // A failure of the pool: false when it passes (the request waits and the line
    // takes no new modem until the pool answers), true when it is for good (the line
    // stops, as when its journal cannot be written).
    bool PoolFailed(const std::string& error) {
        if (!pool_->FailurePasses()) {
            Fatal(error);
            return true;
        }
        if (!poolDown_) {
            poolDown_ = true;
            Note("the RAD pool cannot be reached (" + OneLine(error) +
                 "): no new modem is taken and nothing is finished until it is back");
        }
        return false;
    }

    // The modems of the ports that ended still have their rows: recorded now, or
    // written to the line folder's report as not recorded.
    void LastTry() {
        if (poolDown_) TryPending();
        for (auto& p : ports_) {
            while (!p->pending.empty()) {
                Json& m = p->pending.front();
                if (m.value("ev", "") == "result" && (poolDown_ || !Serve(*p, m))) {
                    LineRow row;
                    if (RowOf(*p, m["row"], row)) {
                        const std::string why = "not recorded in the RAD pool, which could not be reached";
                        if (row.result == "done") {
                            row.result = "failed";
                            row.error = why + "; the modem keeps RAD number " + std::to_string(row.newRad) +
                                        ": put it on again";
                        } else {
                            row.error +=
                                (row.error.empty() ? "" : " (") + why + (row.error.empty() ? "" : ")");
                        }
                        Count(row);
                    }
                }
                p->pending.pop_front();
            }
        }
    }

    static bool RowOf(const Port& p, const Json& j, LineRow& row) {
        row.port = p.label;
        return LineReport::FieldsFromJson(j, row);
    }

    // Answers one request of a worker; false when the pool is out of reach for now.
    bool Serve(Port& p, const Json& m) {
        const std::string ev = m.value("ev", "");
        const std::string serial = m.value("serial", "");
        if (ev == "arrived") {
            std::optional<RadRecord> r;
            std::string error;
            if (!fatal_ && !pool_->Lookup(serial, r, error) && !PoolFailed(error)) return false;
            if (r && r->state == RadRecord::State::Finished && !o_.redoFinished)
                Answer(p, Json{{"go", false},
                               {"result", "finished before"},
                               {"rad", r->rad},
                               {"error", "finished before on " + r->port + " with RAD number " +
                                             std::to_string(r->rad)}});
            else if (fatal_)
                Answer(p,
                       Json{{"go", false}, {"result", "failed"}, {"error", "the line stops: " + fatalText_}});
            else
                Answer(p, Json{{"go", true}});
        } else if (ev == "reserve") {
            std::string error;
            const std::optional<long> rad = fatal_ ? std::nullopt : pool_->Reserve(serial, p.label, error);
            if (rad) {
                p.rad = *rad;
                Answer(p, Json{{"rad", *rad}});
            } else {
                if (fatal_)
                    error = "the line stops: " + fatalText_;
                else if (error != kNoRadLeft && !PoolFailed(error))
                    return false;
                Answer(p, Json{{"rad", 0}, {"error", error}});
            }
        } else if (ev == "result") {
            LineRow row;
            if (!RowOf(p, m.at("row"), row)) return true;
            std::string error;
            if (!fatal_ && !pool_->Record(row, m.value("sequence", 0L), error)) {
                if (!PoolFailed(error)) return false;
                if (row.result == "done") {
                    row.result = "failed";
                    row.error = "the finish cannot be recorded: " + error;
                }
            } else if (fatal_ && row.result == "done") {
                row.result = "failed";
                row.error = "the finish cannot be recorded: " + fatalText_;
            }
            Count(row);
        }
        return true;
    }

    // A recorded row: counted, in the line folder's report, and on the screen.
    void Count(const LineRow& row) {
        {
            if (row.result == "done") {
                ++done_;
                ++doneRads_;
            } else if (row.result == "failed") {
                ++failed_;
            } else {
                ++before_;
            }
            ++met_;
            std::string error;
            if (!report_.Add(row, error)) Note(error);
            if (!terminal_ && !o_.quiet) {
                std::printf("%s: %s %s%s%s (%.1f s)\n", row.port.c_str(), row.serial.c_str(),
                            row.result.c_str(),
                            row.newRad ? (", RAD " + std::to_string(row.newRad)).c_str() : "",
                            row.error.empty() ? "" : (": " + OneLine(row.error)).c_str(), row.seconds);
                std::fflush(stdout);
            } else if (terminal_) {
                Undraw();
                std::printf("%s: %s %s%s%s (%.1f s)\n", row.port.c_str(), row.serial.c_str(),
                            row.result.c_str(),
                            row.newRad ? (", RAD " + std::to_string(row.newRad)).c_str() : "",
                            row.error.empty() ? "" : (": " + OneLine(row.error)).c_str(), row.seconds);
            }
        }
    }

    // The pool cannot record for good: no further number is handed out.
    void Fatal(const std::string& error) {
        if (fatal_) return;
        fatal_ = true;
        fatalText_ = error;
        Note("the RAD pool cannot record (" + error +
             "): no further RAD number is given out; the line stops");
    }

    static std::string OneLine(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\r') continue;
            if (c == '\n') {
                if (!out.empty() && out.back() != ' ') out += ' ';
                continue;
            }
            out += c;
        }
        return out;
    }

    void Undraw() {
        if (!drawn_) return;
        std::printf("\x1b[%zuA\x1b[J", ports_.size());
        drawn_ = false;
    }
    void Draw() {
        Undraw();
        for (const auto& p : ports_) {
            std::string line = p->label + "  " + p->state;
            if (!p->stage.empty()) line += " | " + p->stage;
            if (p->percent >= 0) line += " " + std::to_string(p->percent) + "%";
            if (!p->serial.empty()) line += "  modem " + p->serial;
            if (p->rad) line += "  RAD " + std::to_string(p->rad);
            if (poolDown_)
                line += p->pending.empty() ? "  [RAD pool out of reach]" : "  [waiting for the RAD pool]";
            if (line.size() > 118) line.resize(118);
            std::printf("%s\x1b[K\n", line.c_str());
        }
        std::fflush(stdout);
        drawn_ = true;
    }

    void Summary() {
        const double hours = (Now() - start_) / 3600.0;
        std::FILE* out = o_.quiet ? stderr : stdout;
        if (o_.quiet) return;
        std::fprintf(out, "done: %ld, failed: %ld, finished before: %ld\n", done_, failed_, before_);
        std::fprintf(out, "RAD numbers used: %ld, left: %llu\n", doneRads_,
                     static_cast<unsigned long long>(pool_->FreeCount()));
        std::fprintf(out, "modems per hour: %.1f\n", hours > 0 ? static_cast<double>(done_) / hours : 0.0);
        std::fprintf(out, "report: %s\n", (fs::path(o_.folder) / LineReport::kCsvName).string().c_str());
        std::fprintf(out, "report: %s\n", (fs::path(o_.folder) / LineReport::kJsonName).string().c_str());
        std::fflush(out);
    }

    const LineOptions& o_;
    std::unique_ptr<RadJournal> journal_; // the line folder's, when no shared pool is given
    RadPool* pool_ = nullptr;
    bool poolDown_ = false; // the pool is out of reach: requests wait
    bool stopping_ = false; // the workers were told to stop
    long sequence_ = 0;
    LineReport report_;
    platform::FolderLock lock_;
    std::string checksum_;
    std::vector<std::unique_ptr<Port>> ports_;
    Inbox inbox_;
    double start_ = 0;
    bool terminal_ = false;
    bool drawn_ = false;
    bool fatal_ = false;
    std::string fatalText_;
    long met_ = 0, done_ = 0, failed_ = 0, before_ = 0, doneRads_ = 0;
    int failedWorkers_ = 0;
};

} // namespace

int RunLine(const LineOptions& options) {
    Line line(options);
    return line.Run();
}
