// Two line stations on eight simulated ports draw their RAD numbers from one pool on
// a PostgreSQL server of the test's own. In the middle of the batch the server is
// stopped and started again, and one station is killed (SIGKILL) and started again:
// no number goes to two modems, no record is lost, a modem finished on one station
// is reported on the other, and the password is never shown.
#include "BuildDir.h"
#include "line/LineReport.h"
#include "PgServer.h"
#include "line/ServerRadPool.h"
#include "Simulator.h"
#include "SpawnLogged.h"
#include "Workshop.h"


#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <libpq-fe.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quarneltest::Held;
using quarneltest::QuickModem;
using quarneltest::SerialNumberText;
using quarneltest::SlurpFile;
using quarneltest::WaitUntil;
using quarneltest::Workshop;

struct Station {
    std::string name;
    fs::path folder;
    std::vector<std::string> args; // how it reaches the pool
    std::vector<std::string> env;
    pid_t pid = -1;
};

class PoolLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-pool-line-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        quarneltest::MakeInstallFolder(dir_);
        shop_ = std::make_unique<Workshop>(dir_ / "bench");
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
    }
    void TearDown() override {
        if (shop_) shop_->StopDriver();
        for (Station& s : stations_)
            quarneltest::EndLine(s.pid);
        for (pid_t line : lines_)
            quarneltest::EndLine(line);
        shop_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    std::vector<LineRow> Rows(std::size_t station) const {
        return LineReport::ReadJson((stations_[station].folder / LineReport::kJsonName).string());
    }
    std::size_t AllRows() const { return Rows(0).size() + Rows(1).size(); }

    // The workshop: a modem with a new report row is taken away and the next put on.
    void StartDriver() {
        shop_->StartDriver([this](std::size_t station) { return Rows(station); });
    }

    void StartStation(Station& s) {
        std::string ports;
        for (std::size_t p = 0; p < shop_->Ports(); ++p)
            if (&stations_[shop_->StationOf(p)] == &s) ports += (ports.empty() ? "" : ",") + shop_->Port(p).SlavePath();
        std::vector<std::string> args = {QUARNEL_CLI_PROGRAM,
                                         "line",
                                         "--ports",
                                         ports,
                                         "--data",
                                         (dir_ / "install" / "sample.rcf").string(),
                                         "--folder",
                                         s.folder.string(),
                                         "--install",
                                         (dir_ / "install").string(),
                                         "--station",
                                         s.name};
        args.insert(args.end(), s.args.begin(), s.args.end());
        quarneltest::SpawnSetup setup = quarneltest::LineSpawnSetup(dir_, s.name + ".log", s.name + "-registry.ini");
        setup.addEnv.insert(setup.addEnv.end(), s.env.begin(), s.env.end());
        s.pid = quarneltest::SpawnLogged(args, setup);
        ASSERT_GT(s.pid, 0);
    }
    std::string Log(const Station& s) const { return SlurpFile(dir_ / (s.name + ".log")); }
    static int WaitLine(pid_t pid, int seconds) { return quarneltest::WaitExit(pid, seconds); }

    fs::path dir_;
    quarneltest::PgServer server_;
    std::unique_ptr<Workshop> shop_;
    std::vector<Station> stations_;
    std::vector<pid_t> lines_; // lines started outside the stations
};

TEST_F(PoolLineTest, TwoStationsOnePoolThroughAServerRestartAndAKill) {
    const std::string password = quarneltest::PgServer::kPassword;
    // Station A has the password in its connection string; B takes the PG*
    // environment and a password file.
    const fs::path passFile = dir_ / "pgpass";
    std::ofstream(passFile) << "*:*:*:" << quarneltest::PgServer::kUser << ":" << password << "\n";
    fs::permissions(passFile, fs::perms::owner_read | fs::perms::owner_write);
    stations_.push_back(
        {"A", dir_ / "line-a", {"--pool", server_.Url(), "--new-batch", "P", "--rad-range", "200000-200049"}, {}});
    stations_.push_back(
        {"B",
         dir_ / "line-b",
         {"--pool"},
         {"PGHOST=" + server_.Folder(), "PGPORT=" + std::to_string(quarneltest::PgServer::kPort),
          "PGUSER=" + std::string(quarneltest::PgServer::kUser), "PGDATABASE=postgres",
          "PGPASSFILE=" + passFile.string()}});
    // Eight ports, two modems each; B's last port then gets a modem that A finished.
    for (std::size_t i = 0; i < 8; ++i) {
        std::string error;
        ASSERT_TRUE(shop_->AddPort(error)) << error;
        shop_->SetStation(i, i < 4 ? 0 : 1);
        shop_->Queue(i, QuickModem(400001 + 2 * static_cast<long>(i)));
        shop_->Queue(i, QuickModem(400002 + 2 * static_cast<long>(i)));
        if (i == 7) shop_->Queue(i, QuickModem(400001), SerialNumberText(400001), 0);
    }
    StartDriver();
    StartStation(stations_[0]);
    ASSERT_TRUE(WaitUntil([&] { return Log(stations_[0]).find("RAD numbers from") != std::string::npos; }, 60))
        << Log(stations_[0]); // A has put the numbers into the pool
    StartStation(stations_[1]);
    // The password A was given is not left readable in its arguments.
    EXPECT_EQ(SlurpFile("/proc/" + std::to_string(stations_[0].pid) + "/cmdline").find(password),
              std::string::npos);

    // The server stopped in the middle of the batch and started again.
    ASSERT_TRUE(WaitUntil([&] { return AllRows() >= 3; }, 300)) << Log(stations_[0]) << Log(stations_[1]);
    server_.Stop();
    std::size_t noticed = 2;
    std::size_t rowsWhenNoticed = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (std::size_t s = 0; s < 2; ++s)
                if (Log(stations_[s]).find("RAD pool cannot be reached") != std::string::npos) {
                    noticed = s;
                    rowsWhenNoticed = Rows(s).size();
                    return true;
                }
            return false;
        },
        120));
    // While the server is away, the station finishes nothing it cannot record.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Rows(noticed).size(), rowsWhenNoticed);
    std::string error;
    ASSERT_TRUE(server_.Resume(error)) << error;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Log(stations_[noticed]).find("the RAD pool is back: the line goes on") !=
                   std::string::npos;
        },
        60))
        << Log(stations_[noticed]);

    // Station B killed as by a crash, and started again on its folder.
    const std::size_t rowsBefore = AllRows();
    ASSERT_TRUE(WaitUntil([&] { return AllRows() >= rowsBefore + 2 || shop_->AllServed(); }, 300));
    ::kill(stations_[1].pid, SIGKILL);
    ::waitpid(stations_[1].pid, nullptr, 0);
    stations_[1].pid = -1;
    {
        // The operator switches B's modems off and on, as after any crash.
        const auto lock = shop_->Lock();
        for (std::size_t p = 0; p < shop_->Ports(); ++p)
            if (shop_->StationOf(p) == 1) shop_->PowerCycle(p);
    }
    // Its server session may outlive it for a moment: the station is free once it ends.
    for (int attempt = 0; attempt < 30; ++attempt) {
        StartStation(stations_[1]);
        if (!WaitUntil([&] { return ::waitpid(stations_[1].pid, nullptr, WNOHANG) == stations_[1].pid; }, 3))
            break;
        stations_[1].pid = -1;
    }
    ASSERT_GT(stations_[1].pid, 0) << Log(stations_[1]);

    ASSERT_TRUE(WaitUntil([&] { return shop_->AllServed(); }, 400)) << Log(stations_[0]) << Log(stations_[1]);
    for (Station& s : stations_) {
        ::kill(s.pid, SIGTERM);
        EXPECT_NE(WaitLine(s.pid, 120), -1) << Log(s);
        s.pid = -1;
    }

    // The pool: every number held once, each finished modem holds exactly its number.
    ServerRadPool pool(server_.ConnInfo(), "check", RadNumbers());
    ASSERT_TRUE(pool.Open(error)) << error;
    std::vector<ServerRadPool::Reservation> held;
    std::vector<std::pair<std::string, LineRow>> pooled;
    ASSERT_TRUE(pool.Reservations(held, error)) << error;
    ASSERT_TRUE(pool.Results(pooled, error)) << error;
    std::map<std::string, ServerRadPool::Reservation> bySerial;
    std::set<long> numbers;
    for (const auto& r : held) {
        EXPECT_TRUE(numbers.insert(r.rad).second) << "RAD number " << r.rad << " given twice";
        EXPECT_TRUE(bySerial.emplace(r.serial, r).second) << r.serial;
    }
    // No record lost: every row of the stations' reports is in the pool.
    std::multiset<std::string> poolRows;
    for (const auto& [station, row] : pooled)
        poolRows.insert(station + " " + row.serial + " " + row.result + " " + std::to_string(row.newRad));
    for (std::size_t s = 0; s < 2; ++s)
        for (const LineRow& row : Rows(s))
            EXPECT_EQ(poolRows.count(stations_[s].name + " " + row.serial + " " + row.result + " " +
                                     std::to_string(row.newRad)),
                      1u)
                << row.serial << " " << row.result;
    const auto lock = shop_->Lock();
    std::size_t served = 0;
    for (std::size_t p = 0; p < shop_->Ports(); ++p) {
        const Station& station = stations_[shop_->StationOf(p)];
        for (const Workshop::Visit& visit : shop_->Visits(p)) {
            if (!visit.after) continue; // put on, no row yet
            const std::string& serial = visit.serial;
            const std::optional<long>& rad = visit.after->rad;
            SCOPED_TRACE(serial);
            ++served;
            std::string last;
            bool done = false;
            for (const auto& [name, row] : pooled)
                if (row.serial == serial && name == station.name) {
                    last = row.result;
                    done = done || row.result == "done";
                }
            // Done there before B was killed, and met again on its port after B's start
            // (the workshop takes a modem away once its row is there: the kill may come
            // first).
            if (last == "finished before" && done) last = "done";
            if (p == 7 && serial == SerialNumberText(400001)) {
                // Met again on B after A was done with it: finished there, not done again.
                if (bySerial.count(serial) && bySerial.at(serial).station == "A") {
                    EXPECT_EQ(last, "finished before");
                }
                continue;
            }
            if (last == "failed") continue; // reported, with its reason
            EXPECT_EQ(last, "done");
            ASSERT_EQ(bySerial.count(serial), 1u);
            EXPECT_EQ(bySerial.at(serial).state, "finished");
            EXPECT_EQ(bySerial.at(serial).station, station.name);
            EXPECT_EQ(rad, bySerial.at(serial).rad);
        }
    }
    EXPECT_EQ(served, 17u);

    // The whole batch, read from the pool.
    const fs::path csv = dir_ / "batch.csv";
    const std::string out = (dir_ / "report.txt").string();
    const std::string command = std::string(QUARNEL_CLI_PROGRAM) + " line --pool '" + server_.Url() +
                                "' --report --csv " + csv.string() + " --jsonl " +
                                (dir_ / "batch.jsonl").string() + " >" + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << SlurpFile(out);
    const std::string report = SlurpFile(out);
    long finished = 0;
    for (const auto& r : held)
        finished += r.state == "finished";
    EXPECT_NE(report.find("RAD numbers used: " + std::to_string(finished) + ","), std::string::npos)
        << report;
    EXPECT_NE(report.find("station A: done"), std::string::npos) << report;
    EXPECT_NE(report.find("station B: done"), std::string::npos) << report;
    EXPECT_EQ(LineReport::ReadJson((dir_ / "batch.jsonl").string()).size(), pooled.size());

    // The password is nowhere the line wrote.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        if (!e.is_regular_file() || e.path() == passFile) continue;
        EXPECT_EQ(SlurpFile(e.path()).find(password), std::string::npos) << e.path();
    }
}

// A modem finished while the server is out of reach, and the line stopped before
// it is back: its row says it is not recorded (the modem keeps its number, which
// the pool has as being written), never "done".
TEST_F(PoolLineTest, AFinishThePoolCouldNotRecordIsNotReportedDone) {
    std::string error;
    ASSERT_TRUE(shop_->AddPort(error)) << error;
    const std::size_t modem = shop_->AddModem(500001);
    ASSERT_TRUE(shop_->Put(modem, 0, error)) << error;
    const fs::path folder = dir_ / "line-q";
    const quarneltest::SpawnSetup setup = quarneltest::LineSpawnSetup(dir_, "q.log", "q-registry.ini");
    const pid_t line = quarneltest::SpawnLogged(
        {QUARNEL_CLI_PROGRAM, "line", "--pool", server_.Url(), "--station", "Q", "--new-batch", "Q",
         "--rad-range", "210000-210009", "--ports", shop_->Port(0).SlavePath(), "--data",
         (dir_ / "install" / "sample.rcf").string(), "--folder", folder.string(), "--install",
         (dir_ / "install").string()},
        setup);
    ASSERT_GT(line, 0);
    lines_.push_back(line);
    // The pool has the number as being written: the server goes, the line is stopped.
    auto state = [&] {
        PGconn* c = PQconnectdb(server_.ConnInfo().c_str());
        PGresult* r = PQexec(c, "SELECT state FROM quarnel_line.reservations WHERE serial = '012/34/500001'");
        const std::string s = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(c);
        return s;
    };
    ASSERT_TRUE(WaitUntil([&] { return state() == "writing"; }, 120)) << quarneltest::SlurpFile(dir_ / "q.log");
    server_.Stop();
    ::kill(line, SIGINT);
    EXPECT_NE(WaitLine(line, 180), -1) << quarneltest::SlurpFile(dir_ / "q.log");
    const std::vector<LineRow> rows = LineReport::ReadJson((folder / LineReport::kJsonName).string());
    ASSERT_EQ(rows.size(), 1u) << quarneltest::SlurpFile(dir_ / "q.log");
    EXPECT_EQ(rows[0].result, "failed");
    EXPECT_NE(rows[0].error.find("not recorded in the RAD pool"), std::string::npos) << rows[0].error;
    ASSERT_TRUE(server_.Resume(error)) << error;
    EXPECT_EQ(state(), "writing");
    EXPECT_EQ(shop_->Holds(modem).rad, std::optional<long>(210000));
}

} // namespace
