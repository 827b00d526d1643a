#include "line/LineRun.h"
#include "line/LiveLine.h"

#include "line/BatchRegister.h"
#include "line/LineFolder.h"
#include "line/LineProtocol.h"
#include "line/LineReport.h"
#include "line/LineWorker.h"
#include "line/RadJournal.h"
#include "line/ServerRadPool.h"

#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "errors/ErrorMgr.h"
#include "platform/ChildProcess.h"
#include "platform/CommPort.h"
#include "platform/LineFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using line_protocol::WorkerMessage;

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
    long redo = 0; // the modem in work was finished before with this number
    // The serial number of the modem that was on the port when its worker died: it
    // is still there for all the line knows, until the new worker identifies a modem
    // there, or has found none to prepare for kHeldWhileEmpty seconds (a modem left
    // by a worker that died may not answer the first look of the next).
    std::string held;
    double emptySince = 0; // since when the new worker finds no modem (0: it did not say)
    // What the worker asked that the pool could not answer yet, in order (a row
    // with the line's count of rows).
    struct Asked {
        WorkerMessage message;
        long sequence = 0;
    };
    std::deque<Asked> pending;
    std::vector<double> restarts; // when its worker was started again after it died
};

// A port whose modem is known by its serial number: in work, or served and not yet
// taken away.
bool OnPort(const Port& p) {
    return !p.ended && !p.serial.empty() && p.state != "starting" && p.state != "waiting" &&
           p.state.rfind("worker", 0) != 0;
}

constexpr double kHeldWhileEmpty = 60;

// The port holds a modem with this serial number, or may hold it.
bool Holds(const Port& p, const std::string& serial) {
    if (p.serial == serial && OnPort(p)) return true;
    return p.held == serial && (p.emptySince == 0 || Now() - p.emptySince < kHeldWhileEmpty);
}

// States of a worker that holds no modem in work: a stop ends it at once.
bool Idle(const Port& p) {
    return p.pending.empty() &&
           (p.state == "starting" || p.state == "waiting" || p.state == "remove the modem");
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

// The computer's name, for the report rows.
std::string StationName() {
#ifdef _WIN32
    const char* name = std::getenv("COMPUTERNAME");
    return name && *name ? name : "station";
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "station";
    return name;
#endif
}

// A run's id: its start time and some randomness ("20270104T144512Z-3f9a1c").
std::string MakeRunId() {
    std::string id;
    for (char c : UtcTimeText())
        if (c != '-' && c != ':') id += c;
    std::random_device random;
    char tail[16];
    std::snprintf(tail, sizeof tail, "-%06x", random() & 0xFFFFFFu);
    return id + tail;
}

// True when the file reads as a data file with at least one entry.
bool DataFileReads(const std::string& path) {
    CfgFileStream s(path.c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) return false;
    ErrorMgr em;
    CompoundCfg c;
    c.ReadFrom(s);
    return !em.Error() && c.Count() > 0;
}

class Line {
public:
    explicit Line(const LineOptions& o) : o_(o) {
        if (o_.pool) {
            pool_ = o_.pool.get();
        } else {
            journal_ = std::make_unique<RadJournal>(o_.numbers);
            if (o_.newBatch) journal_->SetNewBatch(*o_.newBatch);
            pool_ = journal_.get();
        }
    }

    LineStatus Run() {
        g_interrupts = 0; // a stop asked of an earlier run in this process is not this one's
        platform::CountStopRequests(g_interrupts);
        std::string error;
        std::error_code ec;
        // A mistyped folder is refused before anything is made there.
        if (journal_ && !o_.newBatch && !RadJournal::Exists(o_.folder, error))
            return Fail(error, LineStatus::FileFailed);
        fs::create_directories(o_.folder, ec);
        if (ec) return Fail(o_.folder + ": " + ec.message(), LineStatus::FileFailed);
        if (!lock_.Acquire((fs::path(o_.folder) / "line.lock").string(), error))
            return Fail("another line runs on " + o_.folder + " (" + error + ")", LineStatus::Refused);
        std::vector<std::string> notes;
        // A new batch's numbers are checked against the computer's other batches
        // before its journal is made; an existing batch's once it is read.
        const std::string registerPath = o_.batchRegister.empty() ? batch_register::DefaultPath() : o_.batchRegister;
        if (journal_ && o_.newBatch) {
            RadNumbers numbers = o_.numbers;
            if (!numbers.Normalise(error) ||
                !batch_register::Claim(registerPath, o_.folder, *o_.newBatch, numbers, error))
                return Fail(error, LineStatus::Refused);
        }
        if (!pool_->Start(o_.folder, o_.releaseUnfinished, notes, error)) return Fail(error, LineStatus::FileFailed);
        if (journal_ && !o_.newBatch &&
            !batch_register::Claim(registerPath, o_.folder, journal_->BatchName(), journal_->Numbers(), error))
            return Fail(error, LineStatus::Refused);
        for (const std::string& note : notes)
            Note(note);
        if (!report_.Open(o_.folder, error)) return Fail(error, LineStatus::FileFailed);
        if (report_.TornBytes())
            Note("the report's last row was torn (the line was killed as it wrote it): " +
                 std::to_string(report_.TornBytes()) + " bytes cut off");
        if (!report_.RenamedTo().empty())
            Note("the report of an earlier version is kept as " + report_.RenamedTo());
        // The data file is read once: every modem of the run gets what it held at the
        // start (a copy in the line folder), and its rows name it by its SHA-256.
        if (!TakeDataFile(error)) return Fail(error, LineStatus::FileFailed);
        station_ = o_.station.empty() ? StationName() : o_.station;
        version_ = o_.version;
        while (!version_.empty() && (version_.back() == '\n' || version_.back() == '\r'))
            version_.pop_back();
        runId_ = MakeRunId();
        if (journal_) RecoverRows();
        if (!o_.firmware.empty()) checksum_ = FileChecksum(o_.firmware);

        self_ = o_.workerProgram.empty() ? platform::OwnProgramPath() : o_.workerProgram;
        std::map<std::string, std::string> devices; // what each device is, to the port naming it
        for (const std::string& name : o_.ports) {
            auto p = std::make_unique<Port>();
            p->label = name;
            p->device = name.find('/') != std::string::npos ? name : platform::PortDevicePath(name);
            if (p->device.empty()) return Fail(name + " is mapped to no device", LineStatus::BadOptions);
            // One device under two names (a link and its target, COM1 and its
            // device) would get two workers writing one modem.
            const std::string identity = platform::PortIdentity(p->device);
            if (const auto twice = devices.find(identity); twice != devices.end())
                return Fail(name + " and " + twice->second + " are one port (" + identity +
                                "): give each port once",
                            LineStatus::BadOptions);
            devices.emplace(identity, name);
            p->folder = fs::path(o_.folder) / "ports" / PortFolderName(ports_.size() + 1, name);
            ports_.push_back(std::move(p));
        }
        // What a line that was killed left behind: backups of downloads that broke
        // off are filed under their modems' serial numbers (in the folders of this
        // version and of earlier ones alike).
        const fs::path oldConfigs = fs::path(o_.folder) / "old-configs";
        for (const auto& e : fs::directory_iterator(fs::path(o_.folder) / "ports", ec)) {
            if (!e.is_directory(ec)) continue;
            std::vector<std::string> filed;
            if (!FileLeftoverBackup(e.path().string(), oldConfigs.string(), filed, error))
                return Fail(error, LineStatus::FileFailed);
            for (const std::string& note : filed)
                Note(note);
        }
        for (auto& p : ports_)
            if (!CopyInstallation(o_.install, p->folder, error)) return Fail(error, LineStatus::FileFailed);
        start_ = Now();
        terminal_ = !o_.quiet && platform::OutputIsTerminal();
        for (std::size_t i = 0; i < ports_.size(); ++i)
            if (!StartWorker(i, error)) {
                StopAll();
                return Fail(error, LineStatus::FileFailed);
            }

        std::size_t ended = 0;
        double lastDraw = 0;
        double lastTry = 0;
        while (ended < ports_.size()) {
            if (!stopping_ && (g_interrupts.load() > 0 || (o_.modems > 0 && done_ >= o_.modems) || fatal_)) {
                stopping_ = true;
                for (auto& p : ports_)
                    p->worker->CloseInput();
            }
            if (stopping_) // a worker without a modem in work has nothing to finish
                for (auto& p : ports_)
                    if (!p->ended && Idle(*p)) p->worker->Kill();
            if (g_interrupts.load() > 1) // asked twice: the workers end now
                for (auto& p : ports_)
                    p->worker->Kill();
            if (std::optional<WorkerLine> l = inbox_.Take(200)) {
                Port& p = *ports_[l->port];
                if (l->ended) {
                    if (!stopping_ && WorkerDied(l->port)) continue;
                    // One that ended after its modem got a number, without its row.
                    if (stopping_ && p.rad) RowOfDeadWorker(p);
                    p.ended = true;
                    ++ended;
                    if (!stopping_)
                        ++failedWorkers_;
                    else
                        p.state = "stopped";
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
        if (fatal_) return LineStatus::FileFailed;
        return failed_ > 0 || failedWorkers_ > 0 ? LineStatus::ModemFailed : LineStatus::Ok;
    }

private:
    LineStatus Fail(const std::string& text, LineStatus status) {
        std::fprintf(stderr, "%s: %s\n", o_.name.c_str(), text.c_str());
        return status;
    }
    void Note(const std::string& text) {
        if (drawn_) Undraw();
        std::fprintf(stderr, "%s: %s\n", o_.name.c_str(), text.c_str());
    }
    void StopAll() {
        for (auto& p : ports_)
            if (p->worker) p->worker->Kill();
        for (auto& p : ports_)
            if (p->reader.joinable()) p->reader.join();
    }

    // Reads the data file, checks that it reads as one, and keeps a copy of it in
    // the line folder under its SHA-256 for the workers.
    bool TakeDataFile(std::string& error) {
        dataSha256_ = FileSha256(o_.dataFile);
        if (dataSha256_.empty()) {
            error = o_.dataFile + " cannot be read";
            return false;
        }
        const fs::path copy = fs::path(o_.folder) / "data-files" / dataSha256_.substr(0, 16) /
                              fs::path(o_.dataFile).filename();
        std::error_code ec;
        if (!fs::exists(copy, ec) || FileSha256(copy.string()) != dataSha256_) {
            fs::create_directories(copy.parent_path(), ec);
            const fs::path part = copy.string() + ".part";
            fs::remove(part, ec);
            fs::copy_file(o_.dataFile, part, ec);
            if (ec || !platform::SyncFile(part.string(), error) || FileSha256(part.string()) != dataSha256_) {
                if (error.empty()) error = copy.string() + ": " + (ec ? ec.message() : "changed while it was read");
                return false;
            }
            fs::rename(part, copy, ec);
            if (ec) {
                error = copy.string() + ": " + ec.message();
                return false;
            }
        }
        if (!DataFileReads(copy.string())) {
            error = o_.dataFile + " does not read as a data file";
            return false;
        }
        dataFile_ = copy.string();
        return true;
    }

    // Modems the journal has finished whose row the report lacks (the line ended
    // between the two): their rows, marked recovered.
    void RecoverRows() {
        std::set<std::string> reported;
        for (const LineRow& r : LineReport::ReadJson((fs::path(o_.folder) / LineReport::kJsonName).string()))
            if (r.result == "done") reported.insert(r.serial);
        for (const RadRecord& r : journal_->Records()) {
            if (r.state != RadRecord::State::Finished || reported.count(r.serial)) continue;
            LineRow row;
            row.port = r.port;
            row.serial = r.serial;
            row.newRad = r.rad;
            row.result = "done";
            row.start = UtcTimeText();
            row.recovered = true;
            row.note = "recovered: the journal finished this modem but the line ended before its row";
            Note(row.serial + ": " + row.note);
            std::string error;
            if (!report_.Add(Stamped(row), error)) Note(error);
        }
    }

    // Starts the port's worker and the thread that reads what it says.
    bool StartWorker(std::size_t i, std::string& error) {
        Port& p = *ports_[i];
        LineWorkerOptions w;
        w.device = p.device;
        w.label = p.label;
        w.install = p.folder.string();
        w.dataFile = dataFile_;
        w.oldConfigs = (fs::path(o_.folder) / "old-configs").string();
        w.firmware = o_.firmware;
        w.firmwareChecksum = o_.firmware.empty() ? "" : checksum_;
        w.modelName = o_.modelName;
        std::vector<std::string> args = o_.workerCommand;
        for (std::string& a : LineWorkerArguments(w))
            args.push_back(std::move(a));
        p.worker = std::make_unique<platform::ChildProcess>();
        if (!p.worker->Start(self_, args, {{"QUARNEL_REGISTRY", (p.folder / "registry.ini").string()}},
                             (p.folder / "worker.log").string(), error))
            return false;
        p.ended = false;
        p.state = "starting";
        p.reader = std::thread([this, i] {
            platform::ChildProcess& w = *ports_[i]->worker;
            line_protocol::LineSplitter lines;
            char buf[4096];
            for (;;) {
                const long n = w.Read(buf, sizeof buf);
                if (n <= 0) break;
                lines.Feed(buf, static_cast<std::size_t>(n), [this, i](std::string text) {
                    inbox_.Put({i, std::move(text), false});
                });
            }
            inbox_.Put({i, {}, true});
        });
        return true;
    }

    // The modem a worker had in work when it died: a failed row.
    void RowOfDeadWorker(Port& p) {
        if (p.serial.empty() || Idle(p) || p.state == "identified") return;
        // Its row is on the way already (held while the pool is out of reach).
        for (const Port::Asked& a : p.pending)
            if (a.message.kind == WorkerMessage::Kind::Result && a.message.serial == p.serial) return;
        const std::string log = (p.folder / "worker.log").string();
        LineRow row;
        row.port = p.label;
        row.serial = p.serial;
        row.newRad = p.rad;
        row.result = "failed";
        row.start = UtcTimeText();
        row.error = "the port's worker ended in the middle of this modem (see " + log + ")";
        if (p.rad)
            row.error += "; the modem may hold RAD number " + std::to_string(p.rad) +
                         " (kept for its serial number): switch it off and on and put it on again";
        Count(row);
        p.serial.clear();
        p.rad = 0;
    }

    // A worker ended without being told to: the modem it had in work gets a failed
    // row, and the port gets a new worker (unless its workers keep dying).
    // True when the port goes on.
    bool WorkerDied(std::size_t i) {
        Port& p = *ports_[i];
        if (p.reader.joinable()) p.reader.join();
        int status = 0;
        if (!p.worker->Wait(2000, status)) p.worker->Kill();
        const std::string log = (p.folder / "worker.log").string();
        // What it asked and was not answered goes with it; its rows stay.
        std::deque<Port::Asked> rows;
        for (Port::Asked& a : p.pending)
            if (a.message.kind == WorkerMessage::Kind::Result) rows.push_back(std::move(a));
        p.pending = std::move(rows);
        if (!p.serial.empty()) {
            p.held = p.serial;
            p.emptySince = 0;
        }
        RowOfDeadWorker(p);
        p.serial.clear();
        p.rad = 0;
        const double now = Now();
        std::erase_if(p.restarts, [now](double t) { return now - t > 60; });
        if (stopping_ || p.restarts.size() >= 3) {
            p.state = "worker ended (see " + log + ")";
            return false;
        }
        p.restarts.push_back(now);
        Note(p.label + ": its worker ended (see " + log + "); a new one is started");
        std::string error;
        if (!StartWorker(i, error)) {
            p.state = "worker cannot be started: " + error;
            return false;
        }
        return true;
    }

    void Answer(Port& p, const std::string& answer) { p.worker->Write(answer); }

    void Handle(Port& p, const std::string& text) {
        std::optional<WorkerMessage> m = line_protocol::DecodeWorkerMessage(text);
        if (!m) return; // not ours: ignored
        switch (m->kind) {
        case WorkerMessage::Kind::State:
            p.state = m->state;
            p.stage.clear();
            p.percent = -1;
            if (p.state == "waiting") p.serial.clear(), p.rad = 0;
            if (p.state == "waiting" && m->empty && !p.held.empty() && p.emptySince == 0) p.emptySince = Now();
            if (!m->serial.empty()) p.serial = m->serial;
            if (m->rad) p.rad = m->rad;
            return;
        case WorkerMessage::Kind::Progress:
            p.stage = m->stage;
            p.percent = m->percent;
            return;
        case WorkerMessage::Kind::Arrived:
            if (firstArrival_ == 0) firstArrival_ = Now();
            p.serial = m->serial;
            p.held.clear();
            break;
        case WorkerMessage::Kind::Reserve:
        case WorkerMessage::Kind::Writing:
        case WorkerMessage::Kind::Result:
            break;
        }
        const long sequence = m->kind == WorkerMessage::Kind::Result ? ++sequence_ : 0;
        p.pending.push_back({std::move(*m), sequence});
        if (!poolDown_) Drain(p);
    }

    // Answers what the port's worker asked, in order, as far as the pool lets it;
    // false when the pool is out of reach for now.
    bool Drain(Port& p) {
        while (!p.pending.empty()) {
            // A worker told to stop takes no number any more and writes none: only its
            // rows are left.
            const bool asked = p.pending.front().message.kind != WorkerMessage::Kind::Result;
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
    // The pool refused this modem alone (its serial number is in work at another
    // station): it gets a failed row, the line goes on.
    static bool Refused(const std::string& error) { return error.rfind(kInWorkElsewhere, 0) == 0; }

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
                const Port::Asked& a = p->pending.front();
                if (a.message.kind == WorkerMessage::Kind::Result && (poolDown_ || !Serve(*p, a))) {
                    LineRow row = RowOf(*p, a.message);
                    const std::string why = "not recorded in the RAD pool, which could not be reached";
                    if (row.result == "done") {
                        row.result = "failed";
                        row.error = why + "; the modem keeps RAD number " + std::to_string(row.newRad) +
                                    ": put it on again";
                    } else {
                        row.error += (row.error.empty() ? "" : " (") + why + (row.error.empty() ? "" : ")");
                    }
                    Count(row);
                }
                p->pending.pop_front();
            }
        }
    }

    static LineRow RowOf(const Port& p, const WorkerMessage& m) {
        LineRow row = m.row;
        row.port = p.label;
        return row;
    }

    // Answers one request of a worker; false when the pool is out of reach for now.
    bool Serve(Port& p, const Port::Asked& asked) {
        const WorkerMessage& m = asked.message;
        const std::string& serial = m.serial;
        if (m.kind == WorkerMessage::Kind::Arrived) {
            // One modem, one identity: boards whose serial number reads alike must
            // not share a number or an old configuration. A modem served and not yet
            // taken away still holds what it got: a second one with its serial
            // number is refused as well.
            p.redo = 0;
            for (const auto& q : ports_)
                if (q.get() != &p && Holds(*q, serial)) {
                    Answer(p, line_protocol::NoGoAnswer("failed", 0,
                                                        "serial number " + serial + " is in work on " +
                                                            q->label +
                                                            " already (or waits there to be taken away): two "
                                                            "modems that tell one serial number get no RAD "
                                                            "number; nothing was written"));
                    return true;
                }
            std::optional<RadRecord> r;
            std::string error;
            if (!fatal_ && !pool_->Lookup(serial, r, error) && !PoolFailed(error)) return false;
            p.redo = r && r->state == RadRecord::State::Finished ? r->rad : 0;
            if (r && r->state == RadRecord::State::Finished && !o_.redoFinished)
                Answer(p, line_protocol::NoGoAnswer("finished before", r->rad,
                                                    "finished before on " + r->port + " with RAD number " +
                                                        std::to_string(r->rad)));
            else if (fatal_)
                Answer(p, line_protocol::NoGoAnswer("failed", 0, "the line stops: " + fatalText_));
            else
                // A number of this modem's was written into it (being written, or
                // finished and done again): it may hold the line's configuration.
                Answer(p, line_protocol::GoAnswer(r && (r->state == RadRecord::State::Writing ||
                                                        r->state == RadRecord::State::Finished)));
        } else if (m.kind == WorkerMessage::Kind::Reserve) {
            std::string error;
            const std::optional<long> rad = fatal_ ? std::nullopt : pool_->Reserve(serial, p.label, error);
            if (rad) {
                p.rad = *rad;
                Answer(p, line_protocol::RadAnswer(*rad));
            } else {
                if (fatal_)
                    error = "the line stops: " + fatalText_;
                else if (error != kNoRadLeft && !Refused(error) && !PoolFailed(error))
                    return false;
                const bool twin = Refused(error);
                if (twin) error.erase(0, std::string(kInWorkElsewhere).size());
                Answer(p, line_protocol::NoRadAnswer(error, twin));
            }
        } else if (m.kind == WorkerMessage::Kind::Writing) {
            std::string error;
            const long rad = m.rad;
            if (!fatal_ && !pool_->Writing(serial, rad, p.label, error)) {
                if (Refused(error)) {
                    Answer(p, line_protocol::WritingAnswer(
                                  false, error.substr(std::string(kInWorkElsewhere).size()), true));
                    return true;
                }
                if (!PoolFailed(error)) return false;
            }
            if (fatal_)
                Answer(p, line_protocol::WritingAnswer(false, "the line stops: " + fatalText_));
            else
                Answer(p, line_protocol::WritingAnswer(true));
        } else if (m.kind == WorkerMessage::Kind::Result) {
            LineRow row = RowOf(p, m);
            if (p.redo && row.serial == serial && row.result == "failed")
                row.error = "the redo failed (the modem stays finished with RAD number " + std::to_string(p.redo) +
                            ")" + (row.error.empty() ? "" : ": " + row.error);
            std::string error;
            if (!fatal_ && !pool_->Record(row, asked.sequence, error)) {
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
    LineRow Stamped(LineRow row) const {
        row.end = UtcTimeText();
        row.station = station_;
        row.version = version_;
        row.dataSha256 = dataSha256_;
        row.runId = runId_;
        return row;
    }

    void Count(LineRow row) {
        row = Stamped(row);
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
            lastFinish_ = Now();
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

    void Undraw() {
        if (!drawn_) return;
        std::printf("\x1b[%zuA\x1b[J", ports_.size());
        drawn_ = false;
    }
    void Draw() {
        Undraw();
        const int columns = platform::TerminalColumns();
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            const Port& p = *ports_[i];
            LiveLineFields f;
            f.number = i + 1;
            f.state = p.state;
            f.stage = p.stage;
            f.percent = p.percent;
            f.serial = p.serial;
            f.rad = p.rad;
            if (poolDown_) f.flag = p.pending.empty() ? "[RAD pool out of reach]" : "[waiting for the RAD pool]";
            f.label = p.label;
            const std::string line = LiveLine(f, columns);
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
        const double working = lastFinish_ > firstArrival_ ? (lastFinish_ - firstArrival_) / 3600.0 : 0.0;
        std::fprintf(out, "modems per hour: %.1f in the working time (%.0f s, first modem met to last finished), "
                          "%.1f in the whole run (%.0f s)\n",
                     working > 0 ? static_cast<double>(done_) / working : 0.0, working * 3600.0,
                     hours > 0 ? static_cast<double>(done_) / hours : 0.0, hours * 3600.0);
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
    std::string self_; // this program, which the workers run
    std::string dataFile_; // the line folder's copy of the data file, which the workers read
    std::string station_, version_, dataSha256_, runId_;
    std::vector<std::unique_ptr<Port>> ports_;
    Inbox inbox_;
    double start_ = 0;
    bool terminal_ = false;
    bool drawn_ = false;
    bool fatal_ = false;
    std::string fatalText_;
    double firstArrival_ = 0, lastFinish_ = 0; // the working time: first modem met to last row
    long met_ = 0, done_ = 0, failed_ = 0, before_ = 0, doneRads_ = 0;
    int failedWorkers_ = 0;
};

} // namespace

LineStatus RunLine(const LineOptions& options) {
    Line line(options);
    return line.Run();
}

LineStatus ReleaseFromJournal(const std::string& folder, const std::string& serial, bool modemCleared,
                              std::optional<RadRecord>& held, std::string& error) {
    std::error_code ec;
    if (!fs::exists(fs::path(folder) / RadJournal::kFileName, ec)) {
        error = "no RAD journal in " + folder;
        return LineStatus::FileFailed;
    }
    platform::FolderLock lock;
    if (!lock.Acquire((fs::path(folder) / "line.lock").string(), error)) {
        error = "a line runs on " + folder + ": stop it first (" + error + ")";
        return LineStatus::Refused;
    }
    RadJournal journal{RadNumbers()};
    if (!journal.Open(folder, false, error)) return LineStatus::FileFailed;
    held = journal.Find(serial);
    if (!journal.Release(serial, modemCleared, error)) return LineStatus::Refused;
    return LineStatus::Ok;
}
