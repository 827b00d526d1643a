// quarnel-cli line against simulated ports on pseudo-terminals: modems are put on
// and taken away as a workshop does (the next one as soon as the report has a row
// for the one there), and the line is killed at random moments.
#include "BuildDir.h"
#include "line/LineReport.h"
#include "line/RadJournal.h"
#include "Simulator.h"
#include "SpawnLogged.h"
#include "Workshop.h"

#include "platform/LineFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quarneltest::Held;
using quarneltest::HeldInDataFile;
using quarneltest::QuickModem;
using quarneltest::SerialNumberText;
using quarneltest::SlurpFile;
using quarneltest::Workshop;

class ProductionLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-line-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        quarneltest::MakeInstallFolder(dir_);
        folder_ = dir_ / "line";
        shop_ = std::make_unique<Workshop>(dir_ / "bench");
    }
    void TearDown() override {
        for (pid_t line : lines_)
            quarneltest::EndLine(line);
        shop_.reset(); // the driver first, then the ports
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // Ports, each with its queue of modems; the first one of each is put on.
    void MakePorts(const std::vector<std::deque<modemsim::SimOptions>>& queues) {
        std::string error;
        for (std::size_t p = 0; p < queues.size(); ++p) {
            ASSERT_TRUE(shop_->AddPort(error)) << error;
            for (const modemsim::SimOptions& o : queues[p])
                shop_->Queue(p, o);
        }
        ASSERT_TRUE(shop_->PutQueued(error)) << error;
    }
    std::vector<LineRow> Rows() const {
        return LineReport::ReadJson((folder_ / LineReport::kJsonName).string());
    }
    // The workshop: a modem with a new report row is taken away and the next put on.
    void StartDriver() {
        shop_->StartDriver([this](std::size_t) { return Rows(); });
    }

    // Waits until `text` appears in some port's worker log; false after `seconds`.
    bool WaitForWorkerLog(const std::string& text, int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder_ / "ports", ec))
                if (SlurpFile(e.path() / "worker.log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits while the line runs until the report has n rows of the serial number.
    bool Served(pid_t line, const std::string& serial, std::size_t n, int seconds = 240) const {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (RowsOfSerial(serial).size() < n && Clock::now() < end && ::waitpid(line, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return RowsOfSerial(serial).size() >= n;
    }
    std::vector<LineRow> RowsOfSerial(const std::string& serial) const {
        std::vector<LineRow> out;
        for (const LineRow& r : Rows())
            if (r.serial == serial) out.push_back(r);
        return out;
    }
    // Waits until the report has `n` rows; false when the line ended or `seconds` passed first.
    bool WaitForRows(pid_t line, std::size_t n, int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Rows().size() < n && Clock::now() < end && ::waitpid(line, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Rows().size() >= n;
    }
    // Waits until every modem was served (and each has its rows), then stops the line.
    int FinishLine(pid_t line, int seconds = 240) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (!shop_->AllServed() && Clock::now() < end && ::waitpid(line, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(line, SIGTERM);
        return WaitLine(line, 60);
    }

    pid_t StartLine(std::vector<std::string> extra, bool ownGroup = false) {
        std::string ports;
        for (std::size_t p = 0; p < shop_->Ports(); ++p)
            ports += (ports.empty() ? "" : ",") + shop_->Port(p).SlavePath();
        std::vector<std::string> args = {QUARNEL_CLI_PROGRAM,
                                         "line",
                                         "--ports",
                                         ports,
                                         "--data",
                                         (dir_ / "install" / "sample.rcf").string(),
                                         "--rad-range",
                                         "200000-200049",
                                         "--folder",
                                         folder_.string(),
                                         "--install",
                                         (dir_ / "install").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The first run on the folder starts the batch.
        if (!fs::exists(folder_ / RadJournal::kFileName)) args.insert(args.end(), {"--new-batch", "T"});
        quarneltest::SpawnSetup setup = quarneltest::LineSpawnSetup(dir_, "line.log");
        setup.ownGroup = ownGroup;
        const pid_t pid = quarneltest::SpawnLogged(args, setup);
        EXPECT_GT(pid, 0);
        lines_.push_back(pid);
        return pid;
    }
    // Waits for the line to end; its exit status, or -1 when it was still running
    // after `seconds` (it is then killed).
    static int WaitLine(pid_t pid, int seconds) { return quarneltest::WaitExit(pid, seconds); }
    // Waits until the line holds the folder's lock (it is then past its start).
    void WaitUntilLocked(pid_t line) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && ::waitpid(line, nullptr, WNOHANG) == 0) {
            platform::FolderLock probe;
            std::string why;
            if (!probe.Acquire((folder_ / "line.lock").string(), why)) return;
            probe.Release();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::map<std::string, RadRecord> Journal() {
        std::map<std::string, RadRecord> records;
        std::size_t good = 0;
        std::string error;
        EXPECT_TRUE(RadJournal::Parse(SlurpFile(folder_ / RadJournal::kFileName), records, good, error)) << error;
        return records;
    }

    fs::path dir_, folder_;
    std::vector<pid_t> lines_; // every line the test started
    std::unique_ptr<Workshop> shop_;
};

// A line started on a folder without a journal (a typo, another working folder) is
// refused with the folder's whole path, and leaves nothing there.
TEST_F(ProductionLineTest, AFolderWithoutAJournalIsRefusedAndNotMade) {
    const fs::path typo = dir_ / "sub" / "typo";
    const quarneltest::SpawnSetup setup = quarneltest::LineSpawnSetup(dir_, "line.log");
    const pid_t line = quarneltest::SpawnLogged(
        {QUARNEL_CLI_PROGRAM, "line", "--ports", "COM1", "--data", (dir_ / "install" / "sample.rcf").string(),
         "--rad-range", "200000-200049", "--folder", typo.string(), "--install", (dir_ / "install").string()},
        setup);
    ASSERT_GT(line, 0);
    EXPECT_EQ(WaitLine(line, 60), 4);
    const std::string log = quarneltest::SlurpFile(dir_ / "line.log");
    EXPECT_NE(log.find("no RAD journal in " + typo.string()), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(ProductionLineTest, TwelveModemsThroughFourPorts) {
    modemsim::SimOptions silent = QuickModem(100005);
    silent.faults.powerLossAfterWriteBytes = 600; // goes silent in the middle of the download
    silent.faults.powerLossMode = modemsim::SimMode::Silent;
    modemsim::SimOptions badWrite = QuickModem(100008);
    badWrite.faults.keepOldBytes = true; // acknowledges the writes, keeps its old bytes
    MakePorts({{QuickModem(100001), QuickModem(100002, "RKM80"), QuickModem(100003)},
               {QuickModem(100004), silent, QuickModem(100006)},
               {QuickModem(100007), badWrite, QuickModem(100009)},
               {QuickModem(100010), QuickModem(100011), QuickModem(100012)}});
    StartDriver();
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    // The terminal is closed once every modem has its row: a stop like Ctrl-C, and
    // the line, with no modem left in work, ends within a few seconds.
    WaitForRows(line, 12, 600);
    ::kill(line, SIGHUP);
    const auto hangup = Clock::now();
    const int status = WaitLine(line, 60);
    EXPECT_LT(Clock::now() - hangup, std::chrono::seconds(5)); // the workers were idle
    const std::string log = SlurpFile(dir_ / "line.log");
    ASSERT_EQ(status, 3) << log; // some modems failed
    EXPECT_NE(log.find("done: 9, failed: 3, finished before: 0"), std::string::npos) << log;
    EXPECT_NE(log.find("report: " + (folder_ / "report.csv").string()), std::string::npos) << log;

    const std::vector<LineRow> rows = Rows();
    ASSERT_EQ(rows.size(), 12u) << log;
    const std::map<std::string, std::string> failures = {
        {SerialNumberText(100002), "has no entry for model 80 family RKx"},
        {SerialNumberText(100005), ""},
        {SerialNumberText(100008), ""},
    };
    const std::optional<Held> entry = HeldInDataFile(dir_ / "install" / "sample.rcf", 60, 1);
    ASSERT_TRUE(entry);
    const auto journal = Journal();
    std::set<long> given;
    const auto lock = shop_->Lock();
    for (const LineRow& r : rows) {
        SCOPED_TRACE(r.serial);
        const int port = shop_->PortNamed(r.port);
        ASSERT_GE(port, 0) << r.port;
        const Workshop::Visit& visit = shop_->LastVisit(static_cast<std::size_t>(port), r.serial);
        ASSERT_TRUE(visit.after);
        // The old configuration, kept by serial number, is the one the modem came with.
        const std::optional<Held> old =
            HeldInDataFile(folder_ / "old-configs" / (SerialFileName(r.serial) + ".rcf"));
        ASSERT_TRUE(old);
        EXPECT_EQ(old->name, visit.before.name);
        EXPECT_EQ(r.oldRad, std::to_string(*visit.before.rad));
        const auto failure = failures.find(r.serial);
        if (failure != failures.end()) {
            EXPECT_EQ(r.result, "failed");
            EXPECT_NE(r.error.find(failure->second), std::string::npos) << r.error;
            EXPECT_FALSE(r.error.empty());
            if (r.serial == SerialNumberText(100002)) {
                EXPECT_EQ(r.newRad, 0); // no number spent on a modem without an entry
                EXPECT_EQ(journal.count(r.serial), 0u);
            }
            if (r.serial == SerialNumberText(100008)) { // the modem still holds its own configuration
                EXPECT_EQ(visit.after->name, visit.before.name);
            }
            continue;
        }
        EXPECT_EQ(r.result, "done") << r.error;
        EXPECT_EQ(r.family, "RKx");
        EXPECT_EQ(r.model, 60);
        ASSERT_GE(r.newRad, 200000);
        EXPECT_LE(r.newRad, 200049);
        EXPECT_TRUE(given.insert(r.newRad).second) << "RAD number " << r.newRad << " given twice";
        // The modem holds the entry and exactly the number the report gives.
        const Held& now = *visit.after;
        EXPECT_EQ(now.rad, r.newRad);
        EXPECT_EQ(now.name, entry->name);
        ASSERT_EQ(journal.count(r.serial), 1u);
        EXPECT_EQ(journal.at(r.serial).rad, r.newRad);
        EXPECT_EQ(journal.at(r.serial).state, RadRecord::State::Finished);
    }
    // The CSV holds the same rows (an error text may span lines inside its quotes).
    std::istringstream csv(SlurpFile(folder_ / LineReport::kCsvName));
    std::string first;
    std::getline(csv, first);
    EXPECT_EQ(first, LineReport::CsvHeader());
    std::size_t lines = 0;
    for (std::string l; std::getline(csv, l);)
        lines += l.rfind("/dev/", 0) == 0;
    EXPECT_EQ(lines, 12u);

    // A second line on the folder while one runs is refused.
    const pid_t running = StartLine({});
    ASSERT_GT(running, 0);
    WaitUntilLocked(running);
    const pid_t second = StartLine({});
    EXPECT_EQ(WaitLine(second, 60), 1);
    EXPECT_NE(SlurpFile(dir_ / "line.log").find("another line runs on"), std::string::npos);
    ::kill(running, SIGTERM);
    EXPECT_NE(WaitLine(running, 120), -1);
}

// The line killed (as by a crash) at random moments of a batch and started again:
// no RAD number is ever given to two modems, every modem ends finished with its one
// number or reported, and the journal stays readable.
TEST_F(ProductionLineTest, KilledAtRandomMomentsGivesNoNumberTwice) {
    const unsigned seed = 20261214;
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    MakePorts({{QuickModem(300001), QuickModem(300002), QuickModem(300003), QuickModem(300004)},
               {QuickModem(300005), QuickModem(300006), QuickModem(300007), QuickModem(300008)}});
    StartDriver();
    const auto end = Clock::now() + std::chrono::seconds(150);
    int kills = 0;
    std::uniform_int_distribution<int> moment(500, 14000);
    std::uniform_int_distribution<int> afterRecord(0, 400);
    while (kills < 8 && Clock::now() < end && !shop_->AllServed()) {
        const std::string journal = SlurpFile(folder_ / RadJournal::kFileName);
        const pid_t line = StartLine({});
        ASSERT_GT(line, 0);
        if (random() % 2) {
            // Any moment of the work: mostly while modems are prepared.
            std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        } else {
            // Just after the journal took a record: a number was just handed out
            // (the modem is being written) or a modem just finished.
            const auto limit = Clock::now() + std::chrono::seconds(30);
            while (SlurpFile(folder_ / RadJournal::kFileName) == journal && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(afterRecord(random)));
        }
        ::kill(line, SIGKILL);
        ::waitpid(line, nullptr, 0);
        ++kills;
        Journal(); // readable after every kill
        // The operator switches the modems on the ports off and on, as the program
        // asks after a modem was left in the middle of its work.
        const auto lock = shop_->Lock();
        for (std::size_t p = 0; p < shop_->Ports(); ++p)
            shop_->PowerCycle(p);
    }
    // The batch is finished without a kill.
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    WaitUntilLocked(line);
    const auto finish = Clock::now() + std::chrono::seconds(300);
    while (!shop_->AllServed() && Clock::now() < finish)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(line, SIGTERM);
    const int status = WaitLine(line, 120);
    const std::string log = SlurpFile(dir_ / "line.log");
    ASSERT_TRUE(shop_->AllServed()) << log;
    EXPECT_NE(status, -1) << log;

    const auto journal = Journal();
    std::map<long, std::string> holders;
    for (const auto& [serial, r] : journal)
        if (r.state != RadRecord::State::Released) {
            EXPECT_TRUE(holders.emplace(r.rad, serial).second) << "RAD number " << r.rad << " given twice";
        }
    const std::vector<LineRow> rows = Rows();
    const auto lock = shop_->Lock();
    for (std::size_t p = 0; p < shop_->Ports(); ++p) {
        std::size_t served = 0;
        for (const Workshop::Visit& visit : shop_->Visits(p)) {
            if (!visit.after) continue;
            ++served;
            const std::string& serial = visit.serial;
            const Held& held = *visit.after;
            SCOPED_TRACE(serial);
            const auto it = journal.find(serial);
            std::string last;
            for (const LineRow& r : rows)
                if (r.serial == serial) {
                    last = r.result;
                    if (it != journal.end() && r.newRad) {
                        EXPECT_EQ(r.newRad, it->second.rad);
                    }
                }
            // Its own configuration is kept, whatever was written into it later.
            const std::optional<Held> old =
                HeldInDataFile(folder_ / "old-configs" / (SerialFileName(serial) + ".rcf"));
            ASSERT_TRUE(old);
            EXPECT_EQ(old->name, visit.before.name);
            if (last == "failed") continue; // reported
            EXPECT_TRUE(last == "done" || last == "finished before") << last;
            ASSERT_NE(it, journal.end());
            EXPECT_EQ(it->second.state, RadRecord::State::Finished);
            EXPECT_EQ(held.rad, it->second.rad);
        }
        EXPECT_EQ(served, 4u);
    }
    std::printf("line killed %d times\n", kills);
}

// Closing the terminal sends SIGHUP to its whole foreground process group: the line
// takes it as a stop, and its workers (in a group of their own) never get it, so
// the modem in the middle of its download is finished and has its row.
TEST_F(ProductionLineTest, ClosingTheTerminalMidWriteFinishesTheModem) {
    MakePorts({{QuickModem(110001)}});
    StartDriver();
    const pid_t line = StartLine({}, true);
    ASSERT_GT(line, 0);
    ASSERT_TRUE(WaitForWorkerLog("writing 012/34/110001", 120));
    ASSERT_EQ(::kill(-line, SIGHUP), 0);
    const int status = WaitLine(line, 120);
    const std::string log = SlurpFile(dir_ / "line.log");
    EXPECT_EQ(status, 0) << log;
    const std::vector<LineRow> rows = RowsOfSerial(SerialNumberText(110001));
    ASSERT_EQ(rows.size(), 1u) << log;
    EXPECT_EQ(rows[0].result, "done") << rows[0].error;
    EXPECT_EQ(Journal().at(SerialNumberText(110001)).state, RadRecord::State::Finished);
}

// A worker that dies gets a failed row for its modem and a successor, which serves
// the port's next modem.
TEST_F(ProductionLineTest, ADeadWorkerGetsARowAndIsStartedAgain) {
    MakePorts({{QuickModem(120001), QuickModem(120002)}});
    StartDriver();
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    ASSERT_TRUE(WaitForWorkerLog("reading 012/34/120001", 120));
    for (pid_t worker : quarneltest::ChildrenOf(line))
        ::kill(worker, SIGKILL);
    const int status = FinishLine(line);
    const std::string log = SlurpFile(dir_ / "line.log");
    EXPECT_NE(status, -1) << log;
    const std::vector<LineRow> first = RowsOfSerial(SerialNumberText(120001));
    ASSERT_GE(first.size(), 1u) << log;
    EXPECT_EQ(first[0].result, "failed");
    EXPECT_NE(first[0].error.find("worker ended"), std::string::npos) << first[0].error;
    const std::vector<LineRow> second = RowsOfSerial(SerialNumberText(120002));
    ASSERT_EQ(second.size(), 1u) << log;
    EXPECT_EQ(second[0].result, "done") << second[0].error;
}

// One identity per modem: two boards that read alike on two ports never both get a
// number (the one that comes second is refused while the first is in work), and a
// serial number no modem can have gets a row before any number is spent.
TEST_F(ProductionLineTest, ASerialNumberInWorkElsewhereOrNotRealGetsNoNumber) {
    modemsim::SimOptions zero = QuickModem(0);
    zero.serialA = 0;
    zero.serialB = 0;
    MakePorts({{QuickModem(130001)}, {QuickModem(130001), zero}});
    StartDriver();
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    const int status = FinishLine(line);
    const std::string log = SlurpFile(dir_ / "line.log");
    EXPECT_NE(status, -1) << log;
    const std::vector<LineRow> twins = RowsOfSerial(SerialNumberText(130001));
    ASSERT_EQ(twins.size(), 2u) << log;
    int done = 0;
    for (const LineRow& r : twins) {
        if (r.result == "done") {
            ++done;
            continue;
        }
        EXPECT_EQ(r.result, "failed");
        EXPECT_NE(r.error.find("is in work on"), std::string::npos) << r.error;
    }
    EXPECT_LE(done, 1);
    const std::vector<LineRow> zeros = RowsOfSerial("000/00/000000");
    ASSERT_EQ(zeros.size(), 1u) << log;
    EXPECT_EQ(zeros[0].result, "failed");
    EXPECT_NE(zeros[0].error.find("all zero"), std::string::npos) << zeros[0].error;
    EXPECT_EQ(zeros[0].newRad, 0);
    EXPECT_EQ(Journal().count("000/00/000000"), 0u);
}

// A board that reads like a modem still on another port, served there and not yet
// taken away, is refused too: that modem may hold the number its serial number has
// (here its write failed after the number was recorded as writing), and the second
// board must not get it.
TEST_F(ProductionLineTest, ATwinOfAModemWaitingToBeTakenAwayGetsNoNumber) {
    modemsim::SimOptions first = QuickModem(131001);
    first.faults.keepOldBytes = true; // its read-back fails: the number stays "writing"
    MakePorts({{first}, {QuickModem(131009)}});
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    const std::string serial = SerialNumberText(131001);
    const auto served = [&](const std::string& s, std::size_t n) { return Served(line, s, n); };
    ASSERT_TRUE(served(serial, 1)) << SlurpFile(dir_ / "line.log");
    ASSERT_TRUE(served(SerialNumberText(131009), 1)) << SlurpFile(dir_ / "line.log");
    const auto journal = Journal();
    ASSERT_EQ(journal.count(serial), 1u);
    EXPECT_EQ(journal.at(serial).state, RadRecord::State::Writing);
    // The first stays on its port; the twin takes the other port's place.
    shop_->TakeAway(1);
    const std::size_t twin = shop_->AddModem(131001);
    std::string error;
    ASSERT_TRUE(shop_->Put(twin, 1, error)) << error;
    ASSERT_TRUE(served(serial, 2)) << SlurpFile(dir_ / "line.log");
    ::kill(line, SIGTERM);
    EXPECT_NE(WaitLine(line, 60), -1);
    const std::vector<LineRow> rows = RowsOfSerial(serial);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].result, "failed");
    EXPECT_EQ(rows[1].port, shop_->Port(1).SlavePath());
    EXPECT_NE(rows[1].error.find("is in work on " + shop_->Port(0).SlavePath()), std::string::npos)
        << rows[1].error;
    const Held held = shop_->Holds(twin);
    EXPECT_FALSE(held.rad && *held.rad >= 200000 && *held.rad <= 200049) << "the twin got RAD number " << *held.rad;
}

// A port whose worker died still holds its modem for all the line knows: a twin of
// that modem put on elsewhere while the new worker has not yet told what the port
// holds is refused, also where finished modems are done again. The new worker is
// held still with SIGSTOP for that time; or it goes on, but the modem left on the
// port does not answer it (its first looks find no modem there).
class ATwinPutOnWhileItsFirstsWorkerStartsAgain : public ProductionLineTest,
                                                 public ::testing::WithParamInterface<bool> {};

TEST_P(ATwinPutOnWhileItsFirstsWorkerStartsAgain, GetsNoNumber) {
    const bool silentFirst = GetParam();
    MakePorts({{QuickModem(132001)}, {QuickModem(132009)}});
    const pid_t line = StartLine({"--redo-finished"});
    ASSERT_GT(line, 0);
    const std::string serial = SerialNumberText(132001);
    const auto served = [&](const std::string& s, std::size_t n) { return Served(line, s, n); };
    ASSERT_TRUE(served(serial, 1)) << SlurpFile(dir_ / "line.log");
    ASSERT_TRUE(served(SerialNumberText(132009), 1)) << SlurpFile(dir_ / "line.log");
    ASSERT_EQ(RowsOfSerial(serial)[0].result, "done");
    const long rad = RowsOfSerial(serial)[0].newRad;
    // The first port's worker dies; its successor is stopped before it can ask anything.
    const std::string firstPort = shop_->Port(0).SlavePath();
    pid_t dead = -1;
    for (pid_t w : quarneltest::ChildrenOf(line))
        if (SlurpFile("/proc/" + std::to_string(w) + "/cmdline").find(std::string(firstPort).append(1, '\0')) !=
            std::string::npos)
            dead = w;
    ASSERT_GT(dead, 0);
    const std::vector<pid_t> before = quarneltest::ChildrenOf(line);
    const auto noModemLooks = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder_ / "ports", ec)) {
            const std::string log = SlurpFile(e.path() / "worker.log");
            if (e.path().filename().string().rfind("01-", 0) != 0) continue;
            for (std::size_t at = log.find("no modem prepared"); at != std::string::npos;
                 at = log.find("no modem prepared", at + 1))
                ++n;
        }
        return n;
    };
    const std::size_t looksBefore = noModemLooks();
    if (silentFirst) shop_->Port(0).SetMode(modemsim::SimMode::Silent);
    ::kill(dead, SIGKILL);
    pid_t successor = -1;
    for (auto end = Clock::now() + std::chrono::seconds(20); successor < 0 && Clock::now() < end;) {
        for (pid_t w : quarneltest::ChildrenOf(line))
            if (std::find(before.begin(), before.end(), w) == before.end()) successor = w;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(successor, 0) << SlurpFile(dir_ / "line.log");
    if (silentFirst) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (noModemLooks() == looksBefore && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(noModemLooks(), looksBefore) << "the new worker found no modem";
    } else {
        ::kill(successor, SIGSTOP);
    }
    shop_->TakeAway(1);
    const std::size_t twin = shop_->AddModem(132001);
    std::string error;
    ASSERT_TRUE(shop_->Put(twin, 1, error)) << error;
    const bool twinServed = served(serial, 2);
    if (!silentFirst) ::kill(successor, SIGCONT);
    ASSERT_TRUE(twinServed) << SlurpFile(dir_ / "line.log");
    ::kill(line, SIGTERM);
    EXPECT_NE(WaitLine(line, 60), -1);
    const std::vector<LineRow> rows = RowsOfSerial(serial);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].result, "failed");
    EXPECT_EQ(rows[1].port, shop_->Port(1).SlavePath());
    EXPECT_NE(rows[1].error.find("is in work on " + firstPort), std::string::npos) << rows[1].error;
    EXPECT_EQ(rows[1].error.find("redo"), std::string::npos) << "the twin was not done again: " << rows[1].error;
    const Held held = shop_->Holds(twin);
    EXPECT_FALSE(held.rad && *held.rad == rad) << "the twin got the first's RAD number " << rad;
}

INSTANTIATE_TEST_SUITE_P(ProductionLineTest, ATwinPutOnWhileItsFirstsWorkerStartsAgain, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("TheFirstSilent") : std::string("TheWorkerStopped");
                         });

// A modem whose number was written into it (finished and done again, or being
// written when its turn failed) may hold the line's own configuration: nothing of it
// is kept as the configuration it came with, also where none is kept (its own was
// kept at another station, or the file was taken away).
class OldConfigurationOfAModemThatMayHoldItsNumber : public ProductionLineTest,
                                                     public ::testing::WithParamInterface<bool> {};

TEST_P(OldConfigurationOfAModemThatMayHoldItsNumber, IsNotKeptAgain) {
    const bool finished = GetParam();
    modemsim::SimOptions modem = QuickModem(133001);
    if (!finished) modem.faults.keepOldBytes = true; // its read-back fails: the number stays "writing"
    MakePorts({{modem}});
    const std::string serial = SerialNumberText(133001);
    const fs::path kept = folder_ / "old-configs" / (SerialFileName(serial) + ".rcf");
    const auto rowsAfter = [&](pid_t line, std::size_t n) {
        Served(line, serial, n);
        ::kill(line, SIGTERM);
        EXPECT_NE(WaitLine(line, 60), -1);
        return RowsOfSerial(serial);
    };
    const pid_t first = StartLine({});
    ASSERT_GT(first, 0);
    std::vector<LineRow> rows = rowsAfter(first, 1);
    ASSERT_EQ(rows.size(), 1u) << SlurpFile(dir_ / "line.log");
    ASSERT_EQ(rows[0].result, finished ? "done" : "failed") << rows[0].error;
    ASSERT_EQ(Journal().at(serial).state, finished ? RadRecord::State::Finished : RadRecord::State::Writing);
    ASSERT_TRUE(fs::exists(kept));
    fs::remove(kept);
    shop_->PowerCycle(0); // switched off and on, as the operator does before a new run
    const pid_t again = StartLine(finished ? std::vector<std::string>{"--redo-finished"} : std::vector<std::string>{});
    ASSERT_GT(again, 0);
    rows = rowsAfter(again, 2);
    ASSERT_EQ(rows.size(), 2u) << SlurpFile(dir_ / "line.log");
    EXPECT_EQ(rows[1].result, rows[0].result) << rows[1].error;
    EXPECT_EQ(rows[1].newRad, rows[0].newRad);
    EXPECT_FALSE(fs::exists(kept)) << "the line's own configuration was kept as the one the modem came with";
    for (const auto& e : fs::directory_iterator(folder_ / "old-configs"))
        EXPECT_EQ(e.path().extension(), ".rcf") << e.path();
}

INSTANTIATE_TEST_SUITE_P(ProductionLineTest, OldConfigurationOfAModemThatMayHoldItsNumber, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("FinishedAndDoneAgain") : std::string("BeingWritten");
                         });

// A modem that failed and is put back at once (the workshop takes it away and puts
// it on again within a moment) is tried again.
TEST_F(ProductionLineTest, AFailedModemPutBackIsTriedAgain) {
    modemsim::SimOptions badWrite = QuickModem(140001);
    badWrite.faults.keepOldBytes = true; // its read-back shows the old configuration
    MakePorts({{badWrite, QuickModem(140001)}});
    StartDriver();
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    const int status = FinishLine(line);
    const std::string log = SlurpFile(dir_ / "line.log");
    EXPECT_NE(status, -1) << log;
    const std::vector<LineRow> rows = RowsOfSerial(SerialNumberText(140001));
    ASSERT_EQ(rows.size(), 2u) << log;
    EXPECT_EQ(rows[0].result, "failed");
    EXPECT_EQ(rows[1].result, "done") << rows[1].error;
    EXPECT_EQ(rows[1].newRad, rows[0].newRad); // its one number
}

// The line killed in the middle of a download: the port's backup.rcf is filed under
// that modem's serial number at the next start (never under the next modem's), and
// the half-written modem, whose volumes no longer read (error 21), is written with
// its kept configuration as the backup.
TEST_F(ProductionLineTest, KilledMidWriteTheBackupIsKeptAndTheModemRecovered) {
    modemsim::SimOptions broken = QuickModem(150001);
    broken.stateFile = (dir_ / "modem-150001.mem").string(); // its memory outlives the power cut
    broken.faults.powerLossAfterWriteBytes = 600;
    broken.faults.powerLossMode = modemsim::SimMode::Silent; // the download hangs there
    modemsim::SimOptions again = broken;
    again.faults = {};
    MakePorts({{broken}});
    const Held before = shop_->Visits(0).at(0).before;
    pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    ASSERT_TRUE(WaitForWorkerLog("writing 012/34/150001", 120));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::kill(line, SIGKILL);
    ::waitpid(line, nullptr, 0);
    std::error_code ec;
    bool left = false;
    for (const auto& e : fs::directory_iterator(folder_ / "ports", ec))
        left = left || fs::exists(e.path() / "backup.rcf");
    ASSERT_TRUE(left) << "no backup.rcf was left by the broken-off download";

    // The operator puts the modem back (switched off and on), then the next one.
    shop_->Queue(0, again);
    shop_->Queue(0, QuickModem(150002));
    std::string error;
    ASSERT_TRUE(shop_->Next(0, {Rows()}, error)) << error;
    StartDriver();
    line = StartLine({});
    ASSERT_GT(line, 0);
    const int status = FinishLine(line);
    const std::string log = SlurpFile(dir_ / "line.log");
    EXPECT_NE(status, -1) << log;
    EXPECT_NE(log.find("it is kept as"), std::string::npos) << log;
    const std::vector<LineRow> rows = RowsOfSerial(SerialNumberText(150001));
    ASSERT_GE(rows.size(), 1u) << log;
    EXPECT_EQ(rows.back().result, "done") << rows.back().error;
    // Its volumes were left half-written: it went on with the kept configuration.
    EXPECT_NE(rows.back().note.find("error 21"), std::string::npos) << rows.back().note;
    EXPECT_EQ(rows.back().oldRad, "");
    const std::vector<LineRow> next = RowsOfSerial(SerialNumberText(150002));
    ASSERT_EQ(next.size(), 1u) << log;
    EXPECT_EQ(next[0].result, "done") << next[0].error;
    // Each old configuration is its own modem's: the first modem's as it came, the
    // leftover backup under the first modem's number, nothing else under the next's.
    const std::optional<Held> kept = HeldInDataFile(folder_ / "old-configs" / "012-34-150001.rcf");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, before.name);
    EXPECT_TRUE(fs::exists(folder_ / "old-configs" / "012-34-150001-backup-1.rcf"));
    for (const auto& e : fs::directory_iterator(folder_ / "old-configs"))
        if (e.path().filename().string().find("150002") != std::string::npos) {
            EXPECT_EQ(e.path().filename().string(), "012-34-150002.rcf");
        }
}

// A modem whose serial number cannot be read cannot be told from another: it gets a
// failed row and no number, and the line goes on with the other ports' modems.
TEST_F(ProductionLineTest, AModemWhoseSerialNumberCannotBeReadGetsARowAndNoNumber) {
    modemsim::SimOptions unreadable = QuickModem(160001);
    unreadable.faults.serialUnreadable = true;
    MakePorts({{unreadable}, {QuickModem(160002)}});
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    WaitForRows(line, 2, 180);
    ::kill(line, SIGTERM);
    EXPECT_NE(WaitLine(line, 60), -1);
    const std::string log = SlurpFile(dir_ / "line.log");
    const std::vector<LineRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u) << log;
    const LineRow& failed = rows[0].port == shop_->Port(0).SlavePath() ? rows[0] : rows[1];
    const LineRow& done = &failed == &rows[0] ? rows[1] : rows[0];
    EXPECT_EQ(failed.port, shop_->Port(0).SlavePath());
    EXPECT_EQ(failed.result, "failed");
    EXPECT_EQ(failed.serial, "");
    EXPECT_NE(failed.error.find("serial number cannot be read"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.newRad, 0);
    EXPECT_EQ(done.result, "done") << done.error;
    EXPECT_EQ(done.serial, SerialNumberText(160002));
    // The journal knows only the other modem, and the unreadable one holds no number.
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal.begin()->first, SerialNumberText(160002));
    const Held held = shop_->Holds(shop_->Visits(0).at(0).modem);
    EXPECT_FALSE(held.rad && *held.rad >= 200000 && *held.rad <= 200049) << "it got RAD number " << *held.rad;
}

// A modem that comes back from the restart after its firmware download with a RAD
// number other than the one written (here the one it had before: its firmware puts
// back the number of a store of its own), the rest of the configuration kept: only
// the read-back's RAD number tells. It gets a failed row and is not counted done;
// its number stays "writing" for its serial number (the line cannot tell that the
// modem does not keep it after all), so the port's next modem gets another one.
TEST_F(ProductionLineTest, AModemBackFromItsRestartWithAnotherRadNumberFailsTheReadBack) {
    modemsim::SimOptions putsBack = QuickModem(170001);
    putsBack.faults.radAtRestart = 123456; // the number of the simulator's configuration
    MakePorts({{putsBack, QuickModem(170002)}});
    StartDriver();
    const pid_t line = StartLine({"--firmware", (dir_ / "install" / "FIRMWARE.FLA").string()});
    ASSERT_GT(line, 0);
    const int status = FinishLine(line);
    const std::string log = SlurpFile(dir_ / "line.log");
    EXPECT_EQ(status, 3) << log; // a modem failed
    EXPECT_NE(log.find("done: 1, failed: 1, finished before: 0"), std::string::npos) << log;

    const std::string serial = SerialNumberText(170001);
    const std::vector<LineRow> rows = RowsOfSerial(serial);
    ASSERT_EQ(rows.size(), 1u) << log;
    EXPECT_EQ(rows[0].result, "failed");
    ASSERT_GE(rows[0].newRad, 200000);
    EXPECT_LE(rows[0].newRad, 200049);
    EXPECT_NE(rows[0].error.find("read back: the modem holds RAD number 123456, not " +
                                 std::to_string(rows[0].newRad)),
              std::string::npos)
        << rows[0].error;
    const auto journal = Journal();
    ASSERT_EQ(journal.count(serial), 1u);
    EXPECT_EQ(journal.at(serial).state, RadRecord::State::Writing);
    EXPECT_EQ(journal.at(serial).rad, rows[0].newRad);
    {
        const auto lock = shop_->Lock();
        const Workshop::Visit& visit = shop_->LastVisit(0, serial);
        ASSERT_TRUE(visit.after);
        EXPECT_EQ(visit.after->rad, std::optional<long>(123456));
        EXPECT_EQ(visit.after->name, HeldInDataFile(dir_ / "install" / "sample.rcf", 60, 1).value_or(Held{}).name);
    }

    const std::vector<LineRow> next = RowsOfSerial(SerialNumberText(170002));
    ASSERT_EQ(next.size(), 1u) << log;
    EXPECT_EQ(next[0].result, "done") << next[0].error;
    EXPECT_NE(next[0].newRad, rows[0].newRad);
    EXPECT_EQ(journal.at(SerialNumberText(170002)).state, RadRecord::State::Finished);
}

// The next modem, put on the moment the last one is taken away, is met by the
// boot loader's probe the port is watched with: before its boot begins it has heard
// nothing at another rate (not the probes for a modem in every mode, which take
// over ten seconds when nothing answers them).
TEST_F(ProductionLineTest, TheNextModemIsMetByTheBootLoadersProbe) {
    MakePorts({{QuickModem(170001), QuickModem(170002)}});
    StartDriver();
    const pid_t line = StartLine({});
    ASSERT_GT(line, 0);
    EXPECT_NE(FinishLine(line), -1);
    const std::string log = SlurpFile(dir_ / "line.log");
    const std::vector<LineRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u) << log;
    EXPECT_EQ(rows[1].serial, SerialNumberText(170002));
    EXPECT_EQ(rows[1].result, "done") << rows[1].error;
    // The simulator's record is the second modem's (it was taken away last).
    std::map<int, std::uint64_t> heard = shop_->Port(0).Record().receivedBeforeBoot;
    EXPECT_GT(heard[19200], 0u) << "its boot never began";
    std::erase_if(heard, [](const auto& e) { return e.first == 19200 || e.second == 0; });
    EXPECT_TRUE(heard.empty()) << "before its boot it heard " << heard.begin()->second << " bytes at "
                               << heard.begin()->first;
}

} // namespace
