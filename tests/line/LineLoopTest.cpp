// The line's loop as a library: its real workers and their pipes, over a job whose
// modems are files (FakeLineWorker.cpp). Every modem gets one row and a number of
// its own, the modem holds the number its row and the journal give it; at the next
// run a finished modem put back keeps its number, and a modem whose download fails
// gets a failed row, keeps the number it may hold recorded as writing, and makes the
// line's status a failure. The audit of the batch, over checks whose output is a
// file: a modem that matches, one whose RAD number is not the journal's, one that
// could not be checked, and output that is not a check's.
#include "line/LineAudit.h"
#include "line/LineReport.h"
#include "line/LineRun.h"
#include "line/RadJournal.h"

#include "BuildDir.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class LineLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        fs::create_directories(dir_.Path() / "install");
        fs::create_directories(dir_.Path() / "devices");
    }

    std::string Port(int i) const {
        return (dir_.Path() / "devices" / ("port" + std::to_string(i))).string();
    }
    void PutModem(int port, const std::string& serial, const std::string& more = "") {
        std::ofstream(Port(port), std::ios::trunc) << "serial=" << serial << "\n" << more;
    }
    std::map<std::string, std::string> Modem(int port) const {
        std::map<std::string, std::string> f;
        std::ifstream in(Port(port));
        for (std::string line; std::getline(in, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                f[line.substr(0, eq)] = line.substr(eq + 1);
        return f;
    }
    fs::path Folder() const { return dir_.Path() / "line"; }

    LineOptions Options(int ports) const {
        LineOptions o;
        for (int i = 1; i <= ports; ++i)
            o.ports.push_back(Port(i));
        o.dataFile = quarneltest::DataDir() + "/sample.rcf";
        o.folder = Folder().string();
        o.install = (dir_.Path() / "install").string();
        std::string error;
        EXPECT_TRUE(o.numbers.AddRange("200000-200009", error)) << error;
        o.batchRegister = (dir_.Path() / "line-batches").string();
        o.quiet = true;
        o.version = "quarnel test 1.0";
        o.name = "line test";
        o.workerProgram = QUARNEL_FAKE_LINE_WORKER;
        return o;
    }

    std::vector<LineRow> Rows() const {
        return LineReport::ReadJson((Folder() / LineReport::kJsonName).string());
    }
    std::map<std::string, RadRecord> Journal() const {
        std::ifstream in(Folder() / RadJournal::kFileName, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::map<std::string, RadRecord> records;
        std::size_t good = 0;
        std::string error;
        EXPECT_TRUE(RadJournal::Parse(text.str(), records, good, error)) << error;
        return records;
    }

    // Runs the line; once `enough` holds for its rows it is asked to stop (as Ctrl-C
    // does). Without `enough` it ends by itself.
    LineStatus Run(const LineOptions& o,
                   const std::function<bool(const std::vector<LineRow>&)>& enough = {}) {
        LineStatus status = LineStatus::FileFailed;
        std::atomic<bool> ended{false};
        std::thread line([&] {
            status = RunLine(o);
            ended = true;
        });
        const auto end = Clock::now() + std::chrono::seconds(60);
        bool asked = false;
        while (!asked && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (enough && enough(Rows())) asked = true;
            if (!enough && ended) break;
        }
        if (!ended) {
            EXPECT_TRUE(asked) << "the line did not get its rows in time";
            std::raise(SIGTERM);
            if (!asked) std::raise(SIGTERM); // asked twice: the workers end now
        }
        line.join();
        return status;
    }

    TempFolder dir_{"quarnel-line-loop"};
};

TEST_F(LineLoopTest, EveryModemGetsANumberOfItsOwnAndOneRow) {
    PutModem(1, "012/34/000001");
    PutModem(2, "012/34/000002");
    LineOptions o = Options(2);
    o.newBatch = "loop";
    o.modems = 2;
    ASSERT_EQ(Run(o), LineStatus::Ok);

    const std::vector<LineRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    const std::map<std::string, RadRecord> journal = Journal();
    std::set<long> rads;
    for (const LineRow& r : rows) {
        SCOPED_TRACE(r.serial);
        EXPECT_EQ(r.result, "done") << r.error;
        EXPECT_GE(r.newRad, 200000);
        EXPECT_LE(r.newRad, 200009);
        rads.insert(r.newRad);
        EXPECT_EQ(r.version, "quarnel test 1.0");
        EXPECT_FALSE(r.runId.empty());
        EXPECT_FALSE(r.dataSha256.empty());
        const int port = r.port == Port(1) ? 1 : 2;
        EXPECT_EQ(r.port, Port(port));
        EXPECT_EQ(Modem(port)["serial"], r.serial);
        EXPECT_EQ(Modem(port)["rad"], std::to_string(r.newRad)) << "the modem holds the number of its row";
        ASSERT_TRUE(journal.count(r.serial));
        EXPECT_EQ(journal.at(r.serial).rad, r.newRad);
        EXPECT_EQ(journal.at(r.serial).state, RadRecord::State::Finished);
        EXPECT_TRUE(fs::exists(Folder() / "old-configs" / (SerialFileName(r.serial) + ".rcf")));
    }
    EXPECT_EQ(rads.size(), 2u) << "no number twice";
}

TEST_F(LineLoopTest, AFinishedModemKeepsItsNumberAndAFailedOneFailsTheRun) {
    PutModem(1, "012/34/000001");
    LineOptions o = Options(1);
    o.newBatch = "loop";
    o.modems = 1;
    ASSERT_EQ(Run(o), LineStatus::Ok);
    ASSERT_EQ(Rows().size(), 1u);
    const long first = Rows()[0].newRad;

    // The next run: the finished modem is put back, and a modem whose download fails
    // is put on the second port.
    PutModem(2, "012/34/000003", "fail=write\n");
    o = Options(2);
    const LineStatus status = Run(o, [](const std::vector<LineRow>& rows) { return rows.size() >= 3; });
    EXPECT_EQ(status, LineStatus::ModemFailed);

    std::map<std::string, LineRow> last;
    for (const LineRow& r : Rows())
        last[r.serial] = r;
    ASSERT_TRUE(last.count("012/34/000001"));
    EXPECT_EQ(last["012/34/000001"].result, "finished before");
    EXPECT_EQ(last["012/34/000001"].newRad, first);
    EXPECT_EQ(Modem(1)["rad"], std::to_string(first));
    ASSERT_TRUE(last.count("012/34/000003"));
    const LineRow& failed = last["012/34/000003"];
    EXPECT_EQ(failed.result, "failed");
    EXPECT_NE(failed.error.find("the modem broke off the download"), std::string::npos) << failed.error;
    EXPECT_NE(failed.newRad, first);

    const std::map<std::string, RadRecord> journal = Journal();
    EXPECT_EQ(journal.at("012/34/000001").state, RadRecord::State::Finished);
    EXPECT_EQ(journal.at("012/34/000001").rad, first);
    // The download broke off after the first byte could have gone out: the number
    // stays with the modem until it is released by name.
    EXPECT_EQ(journal.at("012/34/000003").state, RadRecord::State::Writing);
    EXPECT_EQ(journal.at("012/34/000003").rad, failed.newRad);
}

// What a port's check prints, one JSON object a line: the modem's serial number and
// the RAD number it holds; an empty `error` for a modem that compares alike.
std::string CheckOutput(const std::string& serial, const std::string& rad, const std::string& error = "") {
    std::string out = "{\"step\":\"prepare\",\"result\":\"ok\"}\n";
    out += "{\"step\":\"detect\",\"result\":\"ok\",\"serial_number\":\"" + serial +
           "\",\"model\":60,\"family\":\"RKx\"}\n";
    if (!error.empty())
        return out + "{\"step\":\"diff\",\"result\":\"error\",\"message\":\"" + error + "\"}\n";
    return out +
           "{\"step\":\"diff\",\"result\":\"ok\",\"diff\":{\"parameters\":[],\"networks\":[],"
           "\"per_modem\":[{\"name\":\"OwnRADParam\",\"old\":\"" +
           rad + "\",\"new\":\"" + rad + "\"}]}}\n";
}

TEST_F(LineLoopTest, TheAuditComparesEachModemWithTheJournal) {
    PutModem(1, "012/34/000001");
    PutModem(2, "012/34/000002");
    LineOptions o = Options(2);
    o.newBatch = "loop";
    o.modems = 2;
    ASSERT_EQ(Run(o), LineStatus::Ok);
    const std::map<std::string, RadRecord> journal = Journal();
    const std::string rad1 = std::to_string(journal.at("012/34/000001").rad);
    const std::string rad2 = std::to_string(journal.at("012/34/000002").rad);

    LineAuditOptions a;
    a.ports = {Port(1), Port(2), Port(3)};
    a.dataFile = o.dataFile;
    a.folder = o.folder;
    a.quiet = true;
    a.name = "audit test";
    a.checkProgram = "/bin/sh";
    a.checkArguments = [](const std::string& port) {
        return std::vector<std::string>{"-c", "cat '" + port + ".check'"};
    };
    auto check = [&](int port, const std::string& output) { std::ofstream(Port(port) + ".check") << output; };
    struct Case {
        const char* what;
        std::string port1, port2, port3;
        LineStatus status;
        std::vector<std::string> results;
    } cases[] = {
        {"every modem as the journal says",
         CheckOutput("012/34/000001", rad1),
         CheckOutput("012/34/000002", rad2),
         // A step nested without end before the check's own lines is passed over.
         "{\"step\":\"diff\",\"diff\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n" +
             CheckOutput("012/34/000001", rad1),
         LineStatus::Ok,
         {"matches", "matches", "matches"}},
        {"a modem holds another number",
         CheckOutput("012/34/000001", rad1),
         CheckOutput("012/34/000002", rad1),
         CheckOutput("012/34/000009", "200009"),
         LineStatus::Differs,
         {"matches", "differs", "differs"}},
        {"a modem could not be checked",
         CheckOutput("012/34/000001", rad1),
         CheckOutput("012/34/000002", "", "no modem answers"),
         "not a check's output\n",
         LineStatus::ModemFailed,
         {"matches", "failed", "failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(1, c.port1);
        check(2, c.port2);
        check(3, c.port3);
        std::error_code ec;
        fs::remove(Folder() / "audit.jsonl", ec);
        EXPECT_EQ(RunLineAudit(a), c.status);
        const std::vector<LineRow> rows = LineReport::ReadJson((Folder() / "audit.jsonl").string());
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].port, a.ports[i]);
            EXPECT_EQ(rows[i].result, c.results[i]) << rows[i].error;
        }
    }
    const std::vector<LineRow> last = LineReport::ReadJson((Folder() / "audit.jsonl").string());
    EXPECT_NE(last[1].error.find("no modem answers"), std::string::npos) << last[1].error;
    // Nothing of the journal changed: the audit only reads it.
    const std::map<std::string, RadRecord> after = Journal();
    EXPECT_EQ(after.size(), journal.size());
    EXPECT_EQ(after.at("012/34/000002").rad, journal.at("012/34/000002").rad);
}

} // namespace
