// The production line under a seeded random walk over what a workshop does to it:
// modems put on and taken away on four ports at any moment, their power lost, the
// line (with its workers) killed at random moments, among them just after a journal
// record and in the middle of a write, started again with or without
// --release-unfinished and --redo-finished, and numbers released by name. After
// every step an oracle that knows what each modem holds checks the line's promises:
// - no RAD number of the batch is in two modems' memory;
// - a modem holding a number of the batch is recorded as writing or finished with
//   that number for its own serial number;
// - a "done" row only for a finished modem, one per modem (more only after redos);
// - every old configuration kept is what its modem came with.
//
// Each modem comes with a configuration of its own name, and one board tells the
// serial number of another (a twin, put on while that one is served on a port).
//
// Built with the shared pool, the same walk runs two stations (two ports each) on a
// pool whose server is stopped and started again at random moments.
//
// QUARNEL_WALK_STEPS and QUARNEL_WALK_SEED set the walk (scripts/soak-line runs long
// ones); QUARNEL_WALK_FULL=1 adds what the short walk leaves out (a worker killed
// alone) and counts a finished modem without its row as a failure.
#include "BuildDir.h"
#include "line/LineReport.h"
#include "line/RadJournal.h"
#include "SpawnLogged.h"
#include "Workshop.h"
#ifdef QUARNEL_WALK_WITH_POOL
#include "PgServer.h"

#include <libpq-fe.h>
#endif

#include "platform/LineFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarneltest::Held;
using quarneltest::Workshop;

constexpr long kFirst = 200000, kLast = 200049;

long EnvNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

using quarneltest::Alive;
using quarneltest::ChildrenOf;

class LineWalk {
    // A line station: its folder, its log and the ports it serves.
    struct Station {
        std::string name;
        fs::path folder;
        std::string log, registry;
        std::vector<std::size_t> ports;
        pid_t pid = -1;
    };

public:
    LineWalk(fs::path dir, unsigned seed, bool full)
        : dir_(std::move(dir)), folder_(dir_ / "line"), shop_(dir_ / "bench"), random_(seed), full_(full) {}

    ~LineWalk() { StopLine(true); }

#ifdef QUARNEL_WALK_WITH_POOL
    void UsePool(quarneltest::PgServer& server) { server_ = &server; }
#endif

    void SetUp() {
        quarneltest::MakeInstallFolder(dir_);
        for (int i = 0; i < 4; ++i) {
            std::string error;
            ASSERT_TRUE(shop_.AddPort(error)) << error;
        }
        // On the pool two stations share the four ports' modems, two ports each.
        if (server_) {
            stations_.push_back({"A", folder_, "line.log", "registry.ini", {0, 1}});
            stations_.push_back({"B", dir_ / "line-b", "line-b.log", "registry-b.ini", {2, 3}});
        } else {
            stations_.push_back({"A", folder_, "line.log", "registry.ini", {0, 1, 2, 3}});
        }
        // Each modem comes with a configuration of its own name: one filed as
        // another's shows.
        for (long s = 1; s <= 10; ++s)
            shop_.AddModem(400000 + s, "RKM60", "WALK-" + std::to_string(s));
        twin_ = shop_.AddModem(400001, "RKM60", "WALK-TWIN"); // reads like the first
    }

    void Run(long steps) {
        StartLine(false, false);
        for (std::size_t p = 0; p < shop_.Ports(); ++p)
            PutOn(p, static_cast<int>(p));
        for (step_ = 0; step_ < steps && !::testing::Test::HasFatalFailure(); ++step_) {
            // Every walk meets a twin: halfway, if none came by chance.
            if (step_ == steps / 2 && !counts_.count("twins put on")) PutTwin();
            Step();
            Check();
        }
        counts_["steps"] = step_;
    }

    void Finish() {
        // The modems left on the ports are done in a last run without faults (the
        // operator switches them off and on first, as after a crash).
        StopLine(true);
        for (std::size_t p = 0; p < shop_.Ports(); ++p)
            shop_.PowerCycle(p);
        Trace("every port's modem switched off and on");
        StartLine(false, false);
        const auto end = Clock::now() + std::chrono::seconds(90);
        while (Clock::now() < end && !Quiet())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!Quiet()) ++counts_["modems left unserved"];
        StopLine(true);
        finalCheck_ = true;
        Check();
    }

    std::string Counts() const {
        std::string out;
        for (const auto& [what, n] : counts_)
            out += (out.empty() ? "" : ", ") + what + " " + std::to_string(n);
        return out;
    }

private:
    // --- the line ---
    // Every station's line (the twin taken away first: see PutTwin).
    void StartLine(bool releaseUnfinished, bool redo) {
        TwinOff();
        for (Station& st : stations_)
            StartStation(st, releaseUnfinished, redo);
    }
    void StartStation(Station& st, bool releaseUnfinished, bool redo) {
        TwinOff();
        std::string ports;
        for (std::size_t i : st.ports)
            ports += (ports.empty() ? "" : ",") + shop_.Port(i).SlavePath();
        std::vector<std::string> args = {QUARNEL_CLI_PROGRAM, "line", "--ports", ports, "--data",
                                         (dir_ / "install" / "sample.rcf").string(), "--folder",
                                         st.folder.string(), "--install", (dir_ / "install").string()};
        // The first station brings the numbers; the second draws from the pool.
        if (&st == &stations_[0])
            args.insert(args.end(), {"--rad-range", std::to_string(kFirst) + "-" + std::to_string(kLast)});
        bool first = false;
#ifdef QUARNEL_WALK_WITH_POOL
        if (server_) {
            args.insert(args.end(), {"--pool", server_->Url(), "--station", st.name});
            if (!batchMade_ && &st == &stations_[0]) {
                args.insert(args.end(), {"--new-batch", "walk"});
                batchMade_ = first = true;
            }
        }
#endif
        if (!server_ && !fs::exists(st.folder / RadJournal::kFileName))
            args.insert(args.end(), {"--new-batch", "walk"});
        if (releaseUnfinished) args.push_back("--release-unfinished");
        if (redo) {
            args.push_back("--redo-finished");
            redone_ = true;
        }
        st.pid = Spawn(args, st.log, st.registry);
        Trace("station " + st.name + " started" + (releaseUnfinished ? " --release-unfinished" : "") +
              (redo ? " --redo-finished" : ""));
        ++counts_["starts"];
        // Past its start (the folder's lock held; the batch made in the pool), or ended.
        const auto end = Clock::now() + std::chrono::seconds(first ? 60 : 30);
        while (Clock::now() < end && Alive(st.pid)) {
            platform::FolderLock probe;
            std::string why;
            if (!probe.Acquire((st.folder / "line.lock").string(), why) &&
                (!first || quarneltest::SlurpFile(dir_ / st.log).find("RAD numbers from") != std::string::npos))
                break;
            probe.Release();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    pid_t Spawn(const std::vector<std::string>& args, const std::string& log,
                const std::string& registry = "registry.ini") {
        const pid_t pid = quarneltest::SpawnLogged(args, quarneltest::LineSpawnSetup(dir_, log, registry));
        EXPECT_GT(pid, 0);
        return pid;
    }
    // kill: as a crash of the computer's program (SIGKILL to the line and its
    // workers); else a stop as the operator asks for it.
    void StopLine(bool kill) {
        for (Station& st : stations_)
            StopStation(st, kill);
    }
    void StopStation(Station& st, bool kill) {
        if (st.pid <= 0) return;
        const std::vector<pid_t> workers = ChildrenOf(st.pid);
        Trace(std::string(kill ? "killed" : "stopped") + ": station " + st.name);
        if (kill) {
            for (pid_t w : workers)
                ::kill(w, SIGKILL);
            ::kill(st.pid, SIGKILL);
            ::waitpid(st.pid, nullptr, 0);
        } else {
            ::kill(st.pid, SIGINT);
            if (quarneltest::WaitExit(st.pid, 120) == -1) ++counts_["stops that hung"];
        }
        for (pid_t w : workers) {
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (Alive(w) && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        st.pid = -1;
    }
    bool Running() const {
        for (const Station& st : stations_)
            if (st.pid <= 0) return false;
        return true;
    }
    // Every modem on a port has its row since it was put on, and the line idles.
    bool Quiet() {
        const std::vector<LineRow> rows = Rows();
        for (std::size_t p = 0; p < shop_.Ports(); ++p) {
            const int m = shop_.OnPort(p);
            if (m < 0) continue;
            if (RowsOf(rows, shop_.ModemAt(static_cast<std::size_t>(m)).serial) <= rowsAtPut_[p]) return false;
        }
        return true;
    }

    // What the walk did, one line an event, in the walk's folder (walk.log): with
    // the line's own log and report it tells what happened before a failure.
    void Trace(const std::string& what) {
        std::ofstream out(dir_ / "walk.log", std::ios::app);
        out << UtcTimeText() << " step " << step_ << ": " << what << "\n";
    }
    std::string ModemName(std::size_t m) const {
        return shop_.ModemAt(m).serial + (m == twin_ ? " (the twin)" : "");
    }
    std::string PortName(std::size_t p) { return "port " + std::to_string(p) + " " + shop_.Port(p).SlavePath(); }

    // --- the steps ---
    void Step() {
        // Weights: the workshop mostly puts modems on, takes the served ones away and
        // waits; now and then something goes wrong.
        static const std::vector<int> kinds = {0, 0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 8, 9};
        std::uniform_int_distribution<std::size_t> pick(0, (full_ ? kinds.size() : kinds.size() - 1) - 1);
        const int what = kinds[pick(random_)];
        for (Station& st : stations_)
            if (st.pid > 0 && !Alive(st.pid)) {
                ::waitpid(st.pid, nullptr, 0);
                st.pid = -1;
                ++counts_["line ended by itself"];
                StartStation(st, Chance(2), Chance(4));
            }
        switch (what) {
        case 0: Put(); break;
        case 1: TakeAway(); break;
        case 2: Wait(); break;
        case 3: KillLine(); break;
        case 4: PowerLoss(); break;
        case 5: ReleaseByName(); break;
        case 6: BounceServer(); break;
        case 8: PutTwin(); break;
        case 9: KillWorker(); break;
        }
    }
    bool Chance(int oneIn) { return std::uniform_int_distribution<int>(1, oneIn)(random_) == 1; }
    int EmptyPort() {
        std::vector<int> empty;
        for (std::size_t p = 0; p < shop_.Ports(); ++p)
            if (shop_.OnPort(p) < 0) empty.push_back(static_cast<int>(p));
        if (empty.empty()) return -1;
        return empty[std::uniform_int_distribution<std::size_t>(0, empty.size() - 1)(random_)];
    }
    int BusyPort() {
        std::vector<int> busy;
        for (std::size_t p = 0; p < shop_.Ports(); ++p)
            if (shop_.OnPort(p) >= 0) busy.push_back(static_cast<int>(p));
        if (busy.empty()) return -1;
        return busy[std::uniform_int_distribution<std::size_t>(0, busy.size() - 1)(random_)];
    }
    void PutOn(std::size_t modem, int port) {
        std::string error;
        rowsAtPut_[static_cast<std::size_t>(port)] = RowsOf(Rows(), shop_.ModemAt(modem).serial);
        Trace(ModemName(modem) + " put on " + PortName(static_cast<std::size_t>(port)));
        ASSERT_TRUE(shop_.Put(modem, static_cast<std::size_t>(port), error)) << error;
        ++counts_["modems put on"];
    }
    void Put() {
        const int port = EmptyPort();
        if (port < 0) return TakeAway();
        std::vector<std::size_t> bench;
        for (std::size_t m = 0; m < shop_.Modems(); ++m)
            if (shop_.ModemAt(m).port < 0 && m != twin_) bench.push_back(m);
        if (bench.empty()) return;
        // Mostly one not done yet; now and then one back from the bench.
        std::vector<std::size_t> fresh;
        for (std::size_t m : bench)
            if (!shop_.ModemAt(m).saved) fresh.push_back(m);
        const std::vector<std::size_t>& from = !fresh.empty() && !Chance(3) ? fresh : bench;
        PutOn(from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)], port);
    }
    // The twin comes only while its first is on a port, served (its row since it
    // was put on is there) and not yet taken away: the line knows that serial
    // number there and must refuse the second. (A twin put on while its first lies
    // on the bench, or both identified at once, cannot be told from the first put
    // back: the line promises nothing there.)
    void PutTwin() {
        if (twin_ == SIZE_MAX || shop_.ModemAt(twin_).port >= 0 || !Running()) return Wait();
        int first = shop_.ModemAt(0).port;
        if (first < 0) {
            // The first goes on now; the twin comes once it is served.
            first = EmptyPort();
            if (first < 0) return Wait();
            PutOn(0, first);
        }
        const auto end = Clock::now() + std::chrono::seconds(45);
        const auto served = [&] {
            return RowsOf(Rows(), shop_.ModemAt(0).serial) > rowsAtPut_[static_cast<std::size_t>(first)];
        };
        while (!served() && Clock::now() < end && Running())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!served()) return;
        if (EmptyPort() < 0) {
            // Room for it: another modem goes to the bench.
            const int other = (first + 1) % static_cast<int>(shop_.Ports());
            Trace("taken away from " + PortName(static_cast<std::size_t>(other)));
            shop_.TakeAway(static_cast<std::size_t>(other));
            ++counts_["modems taken away"];
        }
        const int port = EmptyPort();
        if (port < 0) return;
        PutOn(twin_, port);
        ++counts_["twins put on"];
    }
    // Whatever stirs the first (taken away, its power lost, the line or a worker
    // killed) takes the twin away first: the operator has the refused board.
    void TwinOff() {
        if (twin_ == SIZE_MAX || shop_.ModemAt(twin_).port < 0) return;
        Trace("the twin taken away from " + PortName(static_cast<std::size_t>(shop_.ModemAt(twin_).port)));
        shop_.TakeAway(static_cast<std::size_t>(shop_.ModemAt(twin_).port));
    }
    // Mostly a modem whose row is there; one in four at any moment of its work.
    void TakeAway() {
        int port = -1;
        if (!Chance(4)) {
            const std::vector<LineRow> rows = Rows();
            for (std::size_t p = 0; p < shop_.Ports() && port < 0; ++p) {
                const int m = shop_.OnPort(p);
                if (m >= 0 && RowsOf(rows, shop_.ModemAt(static_cast<std::size_t>(m)).serial) > rowsAtPut_[p])
                    port = static_cast<int>(p);
            }
            if (port < 0) return Wait();
        } else {
            port = BusyPort();
            ++counts_["taken away at any moment"];
        }
        if (port < 0) return;
        if (shop_.OnPort(static_cast<std::size_t>(port)) == 0) TwinOff();
        Trace("taken away from " + PortName(static_cast<std::size_t>(port)));
        shop_.TakeAway(static_cast<std::size_t>(port));
        ++counts_["modems taken away"];
    }
    void Wait() {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 6000)(random_)));
    }
    void PowerLoss() {
        TwinOff();
        const int port = BusyPort();
        if (port < 0) return;
        Trace("power lost on " + PortName(static_cast<std::size_t>(port)));
        shop_.PowerCycle(static_cast<std::size_t>(port));
        ++counts_["power lost"];
    }
    void KillLine() {
        // One station's computer: its line and workers.
        Station& st = stations_[std::uniform_int_distribution<std::size_t>(0, stations_.size() - 1)(random_)];
        if (st.pid <= 0) return StartStation(st, Chance(2), Chance(4));
        const int how = std::uniform_int_distribution<int>(0, 2)(random_);
        if (how == 0) {
            // Just after the journal's next record: a number handed out, written to,
            // or finished; the modem gets (nearly) nothing of it.
            const std::string before = RecordsText();
            const auto end = Clock::now() + std::chrono::seconds(8);
            while (RecordsText() == before && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random_)));
            ++counts_["kills after a record"];
        } else if (how == 1) {
            // In the middle of a write: after a "writing" record.
            const auto end = Clock::now() + std::chrono::seconds(8);
            const std::size_t writes = Count(RecordsText(), "\"writing\"");
            while (Count(RecordsText(), "\"writing\"") == writes && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 3000)(random_)));
            ++counts_["kills mid-write"];
        } else {
            Wait();
            ++counts_["kills at a random moment"];
        }
        TwinOff();
        StopStation(st, true);
        // The operator switches the modems left on its ports off and on.
        for (std::size_t p : st.ports)
            shop_.PowerCycle(p);
        StartStation(st, Chance(2), Chance(4));
    }
    // The pool's server stopped for a while and started again.
    void BounceServer() {
#ifdef QUARNEL_WALK_WITH_POOL
        if (!server_) return Wait();
        server_->Stop();
        Wait();
        std::string error;
        ASSERT_TRUE(server_->Resume(error)) << error;
        ++counts_["server restarts"];
#else
        Wait();
#endif
    }
    void KillWorker() {
        const Station& st = stations_[std::uniform_int_distribution<std::size_t>(0, stations_.size() - 1)(random_)];
        if (st.pid <= 0) return;
        if (ChildrenOf(st.pid).empty()) return;
        Wait();
        TwinOff();
        // The workers as they are now: one that ended meanwhile may have left its
        // process number to some other program.
        const std::vector<pid_t> workers = ChildrenOf(st.pid);
        if (workers.empty()) return;
        const pid_t victim = workers[std::uniform_int_distribution<std::size_t>(0, workers.size() - 1)(random_)];
        Trace("worker " + std::to_string(victim) + " of station " + st.name + " killed");
        ::kill(victim, SIGKILL);
        ++counts_["workers killed"];
    }
    // A modem whose number was being written lies on the bench: the operator
    // releases its number by name; without --modem-cleared that is refused. Now
    // and then the operator clears the modem first.
    void ReleaseByName() {
        const auto records = Journal();
        if (!records) return Wait();
        const auto& journal = *records;
        std::vector<std::size_t> writing;
        for (std::size_t m = 0; m < shop_.Modems(); ++m) {
            const auto it = journal.find(shop_.ModemAt(m).serial);
            if (shop_.ModemAt(m).port < 0 && it != journal.end() && it->second.state == RadRecord::State::Writing &&
                m != twin_)
                writing.push_back(m);
        }
        if (writing.empty()) return Wait();
        const std::size_t m = writing[std::uniform_int_distribution<std::size_t>(0, writing.size() - 1)(random_)];
        const std::string serial = shop_.ModemAt(m).serial;
        StopLine(true);
        const bool holds = InBatch(shop_.Holds(m).rad);
        std::vector<std::string> args = {QUARNEL_CLI_PROGRAM, "line", "--folder", stations_[0].folder.string(), "--release",
                                         serial};
#ifdef QUARNEL_WALK_WITH_POOL
        if (server_) args.insert(args.end(), {"--pool", server_->Url(), "--station", "A"});
#endif
        const pid_t refused = Spawn(args, "release.log");
        EXPECT_EQ(quarneltest::WaitExit(refused, 60), 1) << "a writing number released without --modem-cleared";
        if (!holds || Chance(2)) {
            shop_.Clear(m); // its own configuration written back: no number of the batch
            args.push_back("--modem-cleared");
            const pid_t released = Spawn(args, "release.log");
            EXPECT_EQ(quarneltest::WaitExit(released, 60), 0) << quarneltest::SlurpFile(dir_ / "release.log");
            ++counts_["released by name"];
        }
        StartLine(Chance(2), false);
    }

    // --- the oracle ---
    static bool InBatch(const std::optional<long>& rad) { return rad && *rad >= kFirst && *rad <= kLast; }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    static std::size_t RowsOf(const std::vector<LineRow>& rows, const std::string& serial) {
        std::size_t n = 0;
        for (const LineRow& r : rows)
            n += r.serial == serial;
        return n;
    }
    // The rows of every station.
    std::vector<LineRow> Rows() const {
        std::vector<LineRow> rows;
        for (const Station& st : stations_) {
            std::vector<LineRow> more = LineReport::ReadJson((st.folder / LineReport::kJsonName).string());
            rows.insert(rows.end(), more.begin(), more.end());
        }
        return rows;
    }
    // The journal's text, or the pool's reservations as text.
    std::string RecordsText() {
        if (!server_) return quarneltest::SlurpFile(folder_ / RadJournal::kFileName);
        std::string text;
        if (const auto records = Journal())
            for (const auto& [serial, r] : *records)
                text += serial + " " + std::to_string(r.rad) + " \"" + StateName(r.state) + "\"\n";
        return text;
    }
    // What the pool holds for each serial number (nothing while its server is out
    // of reach), or the journal.
    std::optional<std::map<std::string, RadRecord>> Journal() {
        std::map<std::string, RadRecord> records;
#ifdef QUARNEL_WALK_WITH_POOL
        if (server_) {
            PGconn* c = PQconnectdb(server_->ConnInfo().c_str());
            PGresult* r = PQexec(c, "SELECT serial, rad, state FROM quarnel_line.reservations"
                                    " WHERE state <> 'released' ORDER BY serial");
            const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
            for (int i = 0; ok && i < PQntuples(r); ++i) {
                RadRecord rec;
                rec.serial = PQgetvalue(r, i, 0);
                rec.rad = std::stol(PQgetvalue(r, i, 1));
                const std::string state = PQgetvalue(r, i, 2);
                rec.state = state == "finished" ? RadRecord::State::Finished
                            : state == "writing" ? RadRecord::State::Writing
                                                 : RadRecord::State::Reserved;
                records[rec.serial] = rec;
            }
            PQclear(r);
            PQfinish(c);
            if (!ok) return std::nullopt;
            return records;
        }
#endif
        std::size_t good = 0;
        std::string error;
        EXPECT_TRUE(RadJournal::Parse(quarneltest::SlurpFile(folder_ / RadJournal::kFileName), records, good, error))
            << error;
        return records;
    }

    void Check() {
        SCOPED_TRACE("step " + std::to_string(step_));
        // The modems first, then the records: a number in a modem was recorded before.
        std::vector<Held> holds;
        for (std::size_t m = 0; m < shop_.Modems(); ++m)
            holds.push_back(shop_.Holds(m));
        const auto records = Journal();
        if (!records) return; // the pool's server is out of reach: checked once it is back
        const auto& journal = *records;
        const std::vector<LineRow> rows = Rows();

        std::map<long, std::size_t> holder;
        for (std::size_t m = 0; m < shop_.Modems(); ++m) {
            if (!InBatch(holds[m].rad)) continue;
            const long rad = *holds[m].rad;
            const std::string& serial = shop_.ModemAt(m).serial;
            const auto [it, first] = holder.emplace(rad, m);
            EXPECT_TRUE(first) << "RAD number " << rad << " in two modems: " << shop_.ModemAt(it->second).serial
                               << " and " << serial;
            const auto r = journal.find(serial);
            EXPECT_TRUE(r != journal.end() && r->second.rad == rad &&
                        (r->second.state == RadRecord::State::Writing ||
                         r->second.state == RadRecord::State::Finished))
                << serial << " holds RAD number " << rad << " but the journal has "
                << (r == journal.end() ? std::string("nothing")
                                       : std::string(StateName(r->second.state)) + " " + std::to_string(r->second.rad));
        }
        std::map<std::string, int> done;
        for (const LineRow& row : rows)
            if (row.result == "done") ++done[row.serial];
        for (const auto& [serial, n] : done) {
            const auto r = journal.find(serial);
            EXPECT_TRUE(r != journal.end() && r->second.state == RadRecord::State::Finished)
                << serial << ": a done row for a modem not finished";
            if (!redone_) {
                EXPECT_EQ(n, 1) << serial << ": done rows";
            }
        }
        for (const auto& [serial, r] : journal)
            if (r.state == RadRecord::State::Finished && !done.count(serial)) {
                // Its row comes after the finish; a kill in between loses it.
                if (finalCheck_ && full_) ADD_FAILURE() << serial << " is finished without a done row";
                if (finalCheck_) ++counts_["finished without a row"];
            }
        for (std::size_t m = 0; m < shop_.Modems(); ++m) {
            const auto& modem = shop_.ModemAt(m);
            for (const Station& st : stations_) {
                const fs::path kept = st.folder / "old-configs" / (SerialFileName(modem.serial) + ".rcf");
                if (!modem.cameWith || !fs::exists(kept) || m == twin_) continue;
                const std::optional<Held> old = quarneltest::HeldInDataFile(kept);
                // A kept data file names the configuration; its RAD number is compared
                // where the file gives one.
                EXPECT_TRUE(old && old->name == modem.cameWith->name &&
                            (!old->rad || !modem.cameWith->rad || *old->rad == *modem.cameWith->rad))
                    << modem.serial << " at station " << st.name << ": the old configuration kept is not its own ("
                    << (old ? old->name : std::string("none")) << ", it came with " << modem.cameWith->name << ")";
            }
        }
        counts_["numbers in modems"] = static_cast<long>(holder.size());
    }

    std::vector<Station> stations_;
    fs::path dir_, folder_;
    Workshop shop_;
    std::mt19937 random_;
    bool full_;
    std::size_t twin_ = SIZE_MAX;
#ifdef QUARNEL_WALK_WITH_POOL
    quarneltest::PgServer* server_ = nullptr;
    bool batchMade_ = false;
#else
    void* server_ = nullptr;
#endif
    long step_ = 0;
    bool redone_ = false;
    bool finalCheck_ = false;
    std::map<std::size_t, std::size_t> rowsAtPut_;
    std::map<std::string, long> counts_;
};

#ifdef QUARNEL_WALK_WITH_POOL
TEST(PoolLineWalkTest, NoNumberTwiceThroughServerRestarts) {
    quarneltest::PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const long defaultSteps = 14;
    const unsigned defaultSeed = 6;
#else
TEST(LineWalkTest, NoNumberTwiceWhateverTheWorkshopDoes) {
    const long defaultSteps = 40;
    const unsigned defaultSeed = 20270104;
#endif
    const unsigned seed = static_cast<unsigned>(EnvNumber("QUARNEL_WALK_SEED", defaultSeed));
    const long steps = EnvNumber("QUARNEL_WALK_STEPS", defaultSteps);
    const bool full = EnvNumber("QUARNEL_WALK_FULL", 0) != 0;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUARNEL_WALK_SEED), " + std::to_string(steps) + " steps");
    const fs::path dir = fs::temp_directory_path() / ("quarnel-walk-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    {
        LineWalk walk(dir, seed, full);
#ifdef QUARNEL_WALK_WITH_POOL
        walk.UsePool(server);
#endif
        walk.SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        walk.Run(steps);
        walk.Finish();
        std::printf("walk seed %u: %s\n", seed, walk.Counts().c_str());
        if (::testing::Test::HasFailure())
            std::printf("walk seed %u failed; its folder is kept: %s\n", seed, dir.c_str());
    }
    if (!::testing::Test::HasFailure() && !EnvNumber("QUARNEL_WALK_KEEP", 0)) fs::remove_all(dir);
}

} // namespace
