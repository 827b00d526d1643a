// The RAD journal of a line folder: numbers handed out once, whatever was torn or
// killed, and the report's rows as a spreadsheet and a JSON reader take them.
#include "line/BatchRegister.h"
#include "line/LineReport.h"
#include "line/RadJournal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Every fsync the program makes goes through here: the test sees how long each file
// was when it was last made durable.
namespace {
std::mutex g_syncMutex;
std::map<std::pair<dev_t, ino_t>, off_t> g_syncedSize;
} // namespace

extern "C" int fsync(int fd) {
    const int r = static_cast<int>(::syscall(SYS_fsync, fd));
    struct stat st {};
    if (r == 0 && ::fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        g_syncedSize[{st.st_dev, st.st_ino}] = st.st_size;
    }
    return r;
}

namespace {

namespace fs = std::filesystem;

class RadJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-journal-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static RadNumbers Range(const std::string& text) {
        RadNumbers n;
        std::string error;
        EXPECT_TRUE(n.AddRange(text, error)) << error;
        return n;
    }
    void WriteJournal(const std::string& text) {
        std::ofstream(dir_ / RadJournal::kFileName, std::ios::binary) << text;
    }
    std::string ReadJournal() const {
        std::ifstream in(dir_ / RadJournal::kFileName, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(RadJournalTest, EachSerialNumberKeepsItsOneNumberAcrossRuns) {
    std::string error;
    {
        RadJournal j(Range("100000-100002"));
        ASSERT_TRUE(j.Open(dir_, false, error)) << error;
        EXPECT_EQ(j.Reserve("A", "COM1", error), 100000);
        EXPECT_EQ(j.Reserve("B", "COM2", error), 100001);
        EXPECT_EQ(j.Reserve("A", "COM1", error), 100000); // asked again: the same number
        ASSERT_TRUE(j.Finish("A", "COM1", error)) << error;
        EXPECT_EQ(j.FreeCount(), 1u);
    }
    // A new run (after a kill): A is finished, B's reservation stays B's.
    RadJournal j(Range("100000-100002"));
    ASSERT_TRUE(j.Open(dir_, false, error)) << error;
    EXPECT_EQ(j.Find("A")->state, RadRecord::State::Finished);
    ASSERT_EQ(j.Unfinished().size(), 1u);
    EXPECT_EQ(j.Unfinished()[0].serial, "B");
    EXPECT_EQ(j.Reserve("C", "COM1", error), 100002);
    EXPECT_EQ(j.Reserve("B", "COM3", error), 100001); // B came back on another port
    EXPECT_EQ(j.Reserve("D", "COM1", error), std::nullopt);
    EXPECT_EQ(error, "no RAD number left");
    EXPECT_EQ(j.Finish("D", "COM1", error), false);
}

TEST_F(RadJournalTest, ReleasingUnfinishedReservationsGivesTheirNumbersOut) {
    std::string error;
    {
        RadJournal j(Range("100000-100001"));
        ASSERT_TRUE(j.Open(dir_, false, error));
        j.Reserve("A", "COM1", error);
        j.Reserve("B", "COM1", error);
        j.Finish("B", "COM1", error);
    }
    RadJournal j(Range("100000-100001"));
    ASSERT_TRUE(j.Open(dir_, true, error)) << error;
    EXPECT_EQ(j.Find("A")->state, RadRecord::State::Released);
    EXPECT_EQ(j.Reserve("C", "COM1", error), 100000);
    EXPECT_EQ(j.Reserve("A", "COM1", error), std::nullopt); // A holds nothing now, and nothing is left
    // The release is in the journal: a third run knows it.
    RadJournal again(Range("100000-100001"));
    ASSERT_TRUE(again.Open(dir_, false, error)) << error;
    EXPECT_EQ(again.Find("C")->rad, 100000);
    EXPECT_EQ(again.Find("A")->state, RadRecord::State::Released);
}

// What a power loss leaves at the end of the journal is dropped (and cut off, so the
// next record starts on a line of its own); damage before the end is refused.
TEST_F(RadJournalTest, TornEndIsDroppedDamageIsRefused) {
    const std::string good = "{\"op\":\"reserve\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM1\"}\n"
                             "{\"op\":\"finish\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM1\"}\n";
    struct Case {
        const char* name;
        std::string tail;
        bool ok;
    } cases[] = {
        {"torn record", "{\"op\":\"reserve\",\"serial\":\"B\",\"ra", true},
        {"zeros of an unwritten block", std::string(12, '\0'), true},
        {"garbage with its line end", "{\"op\":\"res\x01\n", true},
        {"nothing torn", "", true},
        {"damaged line before the end",
         "not a record\n{\"op\":\"reserve\",\"serial\":\"B\",\"rad\":100001}\n", false},
        {"number held by two modems", "{\"op\":\"reserve\",\"serial\":\"B\",\"rad\":100000}\n", false},
        {"finish of a number not held", "{\"op\":\"finish\",\"serial\":\"B\",\"rad\":100001}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteJournal(good + c.tail);
        RadJournal j(Range("100000-100005"));
        std::string error;
        ASSERT_EQ(j.Open(dir_, false, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(RadJournal::kFileName), std::string::npos) << error;
            EXPECT_EQ(ReadJournal(), good + c.tail); // a refused journal is left as it is
            continue;
        }
        EXPECT_EQ(j.TornBytes(), c.tail.size());
        EXPECT_EQ(j.Find("A")->state, RadRecord::State::Finished);
        EXPECT_EQ(j.Find("B"), std::nullopt);
        EXPECT_EQ(j.Reserve("B", "COM2", error), 100001);
        const std::string text = ReadJournal();
        ASSERT_EQ(text.compare(0, good.size(), good), 0);
        std::map<std::string, RadRecord> records;
        std::size_t goodBytes = 0;
        ASSERT_TRUE(RadJournal::Parse(text, records, goodBytes, error)) << error;
        EXPECT_EQ(goodBytes, text.size());
        EXPECT_EQ(records.at("B").rad, 100001);
    }
}

// The size of `path` when it was last synced (-1: never).
off_t SyncedSize(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    std::lock_guard<std::mutex> lock(g_syncMutex);
    const auto it = g_syncedSize.find({st.st_dev, st.st_ino});
    return it == g_syncedSize.end() ? -1 : it->second;
}

// A redone finished modem stays finished, whatever becomes of the redo: no later
// start, with or without --release-unfinished, gives its number to another modem.
// Journals of earlier versions wrote "reserve" for the redo: read the same way.
TEST_F(RadJournalTest, AFinishedNumberNeverGoesBack) {
    std::string error;
    {
        RadJournal j(Range("100000-100001"));
        ASSERT_TRUE(j.Open(dir_, false, error)) << error;
        ASSERT_EQ(j.Reserve("A", "COM1", error), 100000);
        ASSERT_TRUE(j.Writing("A", 100000, "COM1", error)) << error;
        ASSERT_TRUE(j.Finish("A", "COM1", error)) << error;
        // The redo, on another port: same number, still finished, also while written.
        EXPECT_EQ(j.Reserve("A", "COM2", error), 100000);
        ASSERT_TRUE(j.Writing("A", 100000, "COM2", error)) << error;
        EXPECT_EQ(j.Find("A")->state, RadRecord::State::Finished);
        EXPECT_FALSE(j.Release("A", true, error));
        EXPECT_NE(error.find("keeps its number for good"), std::string::npos) << error;
    } // killed in the middle of the redo
    RadJournal j(Range("100000-100001"));
    ASSERT_TRUE(j.Open(dir_, true, error)) << error;
    EXPECT_EQ(j.Find("A")->state, RadRecord::State::Finished);
    EXPECT_EQ(j.Reserve("B", "COM1", error), 100001);

    // As an earlier version wrote a redo killed before its finish.
    WriteJournal("{\"op\":\"reserve\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM1\"}\n"
                 "{\"op\":\"finish\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM1\"}\n"
                 "{\"op\":\"reserve\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM2\"}\n");
    RadJournal old(Range("100000-100001"));
    ASSERT_TRUE(old.Open(dir_, true, error)) << error;
    EXPECT_EQ(old.Find("A")->state, RadRecord::State::Finished);
    EXPECT_TRUE(old.Unfinished().empty());
    EXPECT_EQ(old.Reserve("B", "COM1", error), 100001);
}

// "Unfinished" is two states: a number that went to no modem is given out again
// with --release-unfinished; one whose configuration was being written stays the
// modem's until the user releases it by name and says the modem does not hold it.
TEST_F(RadJournalTest, AWritingNumberComesBackOnlyByName) {
    std::string error;
    {
        RadJournal j(Range("100000-100002"));
        ASSERT_TRUE(j.Open(dir_, false, error)) << error;
        ASSERT_EQ(j.Reserve("R", "COM1", error), 100000);
        ASSERT_EQ(j.Reserve("W", "COM2", error), 100001);
        ASSERT_TRUE(j.Writing("W", 100001, "COM2", error)) << error;
        EXPECT_FALSE(j.Writing("W", 100000, "COM2", error)); // not its number
    } // the firmware step failed, or the line died
    {
        RadJournal j(Range("100000-100002"));
        std::vector<std::string> notes;
        ASSERT_TRUE(j.Open(dir_, true, error)) << error;
        EXPECT_EQ(j.Find("R")->state, RadRecord::State::Released);
        EXPECT_EQ(j.Find("W")->state, RadRecord::State::Writing);
        EXPECT_EQ(j.Reserve("X", "COM1", error), 100000);
        EXPECT_EQ(j.Reserve("Y", "COM1", error), 100002); // not W's 100001
        // By name: refused without the user's word, with what to do.
        EXPECT_FALSE(j.Release("W", false, error));
        EXPECT_NE(error.find("may hold RAD number 100001"), std::string::npos) << error;
        EXPECT_NE(error.find("--modem-cleared"), std::string::npos) << error;
        ASSERT_TRUE(j.Release("W", true, error)) << error;
        EXPECT_FALSE(j.Release("nobody", true, error));
    }
    RadJournal j(Range("100000-100002"));
    ASSERT_TRUE(j.Open(dir_, false, error)) << error;
    EXPECT_EQ(j.Find("W")->state, RadRecord::State::Released);
    EXPECT_EQ(j.Reserve("Z", "COM1", error), 100001);
}

// A batch has an identity: a folder without a journal is refused (by its absolute
// name) unless a new batch is started there; the batch's name and ranges are in
// its journal; another folder of this computer cannot give out its numbers.
TEST_F(RadJournalTest, AJournalIsMadeOnlyForANewBatch) {
    std::string error;
    std::vector<std::string> notes;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("typo");
    RadJournal missing(Range("100000-100009"));
    EXPECT_FALSE(missing.Start("typo", false, notes, error));
    fs::current_path(cwd);
    EXPECT_NE(error.find((dir_ / "typo").string()), std::string::npos) << error;
    EXPECT_NE(error.find("--new-batch"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir_ / "typo" / RadJournal::kFileName));

    const fs::path first = dir_ / "b1";
    fs::create_directories(first);
    {
        RadJournal j(Range("100000-100009"));
        j.SetNewBatch("B-1");
        ASSERT_TRUE(j.Start(first.string(), false, notes, error)) << error;
        EXPECT_EQ(j.Reserve("A", "COM1", error), 100000);
    }
    {
        // Started again without ranges: the batch's own; a second new batch refused.
        RadJournal j{RadNumbers()};
        ASSERT_TRUE(j.Start(first.string(), false, notes, error)) << error;
        EXPECT_EQ(j.BatchName(), "B-1");
        EXPECT_EQ(j.FreeCount(), 9u);
        RadJournal again(Range("100010-100019"));
        again.SetNewBatch("B-2");
        EXPECT_FALSE(again.Start(first.string(), false, notes, error));
        EXPECT_NE(error.find("holds batch B-1 already"), std::string::npos) << error;
    }
    {
        // More numbers for the batch are recorded; numbers it has are not added twice.
        RadJournal j(Range("100005-100014"));
        EXPECT_FALSE(j.Start(first.string(), false, notes, error));
        RadJournal more(Range("100010-100014"));
        ASSERT_TRUE(more.Start(first.string(), false, notes, error)) << error;
        EXPECT_EQ(more.FreeCount(), 14u);
    }

    // The computer's register: another folder may not give out B-1's numbers.
    const std::string reg = (dir_ / "register" / "line-batches").string();
    RadNumbers b1;
    b1.Add(100000, 100014, error);
    ASSERT_TRUE(batch_register::Claim(reg, first.string(), "B-1", b1, error)) << error;
    ASSERT_TRUE(batch_register::Claim(reg, first.string(), "B-1", b1, error)) << error; // again: its own
    EXPECT_FALSE(batch_register::Claim(reg, (dir_ / "b2").string(), "B-2", Range("100014-100020"), error));
    EXPECT_NE(error.find("RAD number 100014 belongs to batch B-1 in " + first.string()), std::string::npos)
        << error;
    EXPECT_TRUE(batch_register::Claim(reg, (dir_ / "b2").string(), "B-2", Range("100015-100020"), error))
        << error;
    // A batch whose journal is gone frees its numbers.
    fs::remove(first / RadJournal::kFileName);
    EXPECT_TRUE(batch_register::Claim(reg, (dir_ / "b3").string(), "B-3", Range("100000-100009"), error))
        << error;
}

// A reservation is handed out only once its record is on the disk: a record that
// cannot be written (here: the file may grow no more) gives no number, and the
// number handed out was synced before it was.
TEST_F(RadJournalTest, ANumberIsHandedOutOnlyOnceItsRecordIsDurable) {
    std::string error;
    {
        RadJournal j(Range("100000-100009"));
        ASSERT_TRUE(j.Open(dir_, false, error)) << error;
        for (const char* serial : {"A", "B"}) {
            ASSERT_TRUE(j.Reserve(serial, "COM1", error)) << error;
            EXPECT_EQ(SyncedSize(dir_ / RadJournal::kFileName),
                      static_cast<off_t>(fs::file_size(dir_ / RadJournal::kFileName)));
        }
        ASSERT_TRUE(j.Writing("A", 100000, "COM1", error)) << error;
        EXPECT_EQ(SyncedSize(dir_ / RadJournal::kFileName),
                  static_cast<off_t>(fs::file_size(dir_ / RadJournal::kFileName)));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RadJournal j(Range("100000-100009"));
        std::string e;
        if (!j.Open(dir_, false, e)) ::_exit(10);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(fs::file_size(dir_ / RadJournal::kFileName)),
                           static_cast<rlim_t>(fs::file_size(dir_ / RadJournal::kFileName))};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool reserved = j.Reserve("C", "COM1", e).has_value();
        const bool writing = j.Writing("B", 100001, "COM1", e);
        ::_exit(reserved ? 11 : writing ? 12 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: a number handed out without its record, 12: a write let go";
    RadJournal j(Range("100000-100009"));
    ASSERT_TRUE(j.Open(dir_, false, error)) << error;
    EXPECT_EQ(j.Find("C"), std::nullopt);
    EXPECT_EQ(j.Find("B")->state, RadRecord::State::Reserved);
}

TEST(RadNumbersTest, AListIsSortedJoinedAndHasNoNumberTwice) {
    RadNumbers list;
    std::string error;
    ASSERT_TRUE(list.AddList("100012\n100010\n100011\n100020\n", error)) << error;
    EXPECT_EQ(list.Ranges(), (std::vector<std::pair<long, long>>{{100010, 100012}, {100020, 100020}}));
    EXPECT_EQ(list.Size(), 4u);
    RadNumbers twice;
    EXPECT_FALSE(twice.AddList("100010\n100011\n100010\n", error));
    EXPECT_NE(error.find("line 3: RAD number 100010 is listed twice (also on line 1)"), std::string::npos)
        << error;
    // A range and a list that share numbers.
    RadNumbers both;
    ASSERT_TRUE(both.AddRange("100000-100010", error));
    ASSERT_TRUE(both.Add(100010, 100020, error));
    EXPECT_FALSE(both.Normalise(error));
    EXPECT_NE(error.find("100010 is given twice"), std::string::npos) << error;
}

TEST(RadNumbersTest, RangesAndListsAreCheckedAgainstTheRadRange) {
    struct Case {
        std::string range;
        bool ok;
        std::uint64_t size;
    } cases[] = {
        {"100000-100009", true, 10},
        {"16777215", true, 1},
        {"99999-100001", false, 0},
        {"100000-16777216", false, 0},
        {"100005-100001", false, 0},
        {"1e5-100001", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        RadNumbers n;
        std::string error;
        EXPECT_EQ(n.AddRange(c.range, error), c.ok) << c.range;
        EXPECT_EQ(n.Size(), c.size) << c.range;
    }
    RadNumbers list;
    std::string error;
    EXPECT_TRUE(list.AddList("# batch 7\n100010\n\n 100020 # spare\r\n", error)) << error;
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_TRUE(list.Contains(100020));
    EXPECT_FALSE(list.AddList("100030\n12\n", error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(LineReportTest, RowsReadBackAndCsvFieldsStayInTheirColumns) {
    LineRow row;
    row.port = "COM1";
    row.serial = "012/34/567890";
    row.model = 60;
    row.family = "RKx";
    row.oldRad = "4711";
    row.newRad = 100001;
    row.entry = "sample.rcf: model 60 family RKx";
    row.result = "failed";
    row.error = "Error when writing,\r\n\"modem\" said =no";
    row.start = "2026-12-14T14:03:11Z";
    row.seconds = 12.34;
    const std::string csv = LineReport::CsvLine(row);
    EXPECT_EQ(csv, "COM1,012/34/567890,60,RKx,4711,100001,sample.rcf: model 60 family RKx,,,failed,"
                   "\"Error when writing,\r\n\"\"modem\"\" said =no\",2026-12-14T14:03:11Z,12.3,,,,,,,");
    row.error = "=cmd|' /C calc'!A0";
    EXPECT_NE(LineReport::CsvLine(row).find(",'=cmd"), std::string::npos);

    const fs::path file =
        fs::temp_directory_path() / ("quarnel-report-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream(file) << LineReport::JsonLine(row) << "\n{torn\n";
    const std::vector<LineRow> rows = LineReport::ReadJson(file.string());
    fs::remove(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serial, row.serial);
    EXPECT_EQ(rows[0].newRad, 100001);
    EXPECT_EQ(rows[0].error, row.error);
    EXPECT_DOUBLE_EQ(rows[0].seconds, 12.3);
}

} // namespace
