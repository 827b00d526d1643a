// The RAD journal of a line folder: numbers handed out once, whatever was torn or
// killed, and the report's rows as a spreadsheet and a JSON reader take them.
#include "RadJournal.h"
#include "LineReport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Checks that RAD numbers stay tied to modem serial numbers over several runs, with the journal
// file as the memory between them. A run is a RadJournal made with a range and opened on the
// folder; Open takes in the earlier records, Reserve gives a serial its number and Finish marks it
// used. Later runs are further objects opened on the same folder. The tests at the end need no
// journal: they check how ranges and lists are parsed, and how report rows are written and read.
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
        // Opening this way empties the file first, so each case in a loop starts from its own
        // text; binary mode keeps NUL bytes and line ends as given.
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
        // Three numbers less A's and B's: a finished number is as much in use as a reserved one.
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
    // A's number is free again, while 100001 stays with B, which was finished before the release.
    EXPECT_EQ(j.Reserve("C", "COM1", error), 100000);
    EXPECT_EQ(j.Reserve("A", "COM1", error), std::nullopt); // A holds nothing now, and nothing is left
    // The release is in the journal: a third run knows it.
    RadJournal again(Range("100000-100001"));
    // Opened with false, so C's unfinished reservation from the run before is kept.
    ASSERT_TRUE(again.Open(dir_, false, error)) << error;
    EXPECT_EQ(again.Find("C")->rad, 100000);
    EXPECT_EQ(again.Find("A")->state, RadRecord::State::Released);
}

// What a power loss leaves at the end of the journal is dropped (and cut off, so the
// next record starts on a line of its own); damage before the end is refused.
TEST_F(RadJournalTest, TornEndIsDroppedDamageIsRefused) {
    const std::string good = "{\"op\":\"reserve\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM1\"}\n"
                             "{\"op\":\"finish\",\"serial\":\"A\",\"rad\":100000,\"port\":\"COM1\"}\n";
    // The tail goes behind two good records, and ok tells whether Open accepts the result. An
    // unreadable last line counts as torn, even with its line end; the same damage with a record
    // after it is refused. The last two cases are readable but contradict the records before them,
    // so they are refused although they stand at the end.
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
        // The whole tail is counted as torn, which is 0 for the case with nothing torn.
        EXPECT_EQ(j.TornBytes(), c.tail.size());
        EXPECT_EQ(j.Find("A")->state, RadRecord::State::Finished);
        EXPECT_EQ(j.Find("B"), std::nullopt);
        // 100000 belongs to the finished A, and the torn reservation of B took nothing, so the
        // next number is 100001.
        EXPECT_EQ(j.Reserve("B", "COM2", error), 100001);
        const std::string text = ReadJournal();
        ASSERT_EQ(text.compare(0, good.size(), good), 0);
        std::map<std::string, RadRecord> records;
        std::size_t goodBytes = 0;
        ASSERT_TRUE(RadJournal::Parse(text, records, goodBytes, error)) << error;
        // Parse reaches the last byte, so no part of the tail is left between the old records and
        // the new one. Had it stayed, the new record would have been written onto the torn line.
        EXPECT_EQ(goodBytes, text.size());
        EXPECT_EQ(records.at("B").rad, 100001);
    }
}

TEST(RadNumbersTest, RangesAndListsAreCheckedAgainstTheRadRange) {
    struct Case {
        std::string range;
        bool ok;
        // Both ends of a range count, so 100000-100009 holds 10. Numbers run from 100000 to
        // 16777215: the cases step just outside each end. A refused range adds nothing, and 1e5 is
        // refused although its value would fit.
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
    // Comments, blank lines, spaces around a number and a carriage return are skipped, which
    // leaves two numbers.
    EXPECT_TRUE(list.AddList("# batch 7\n100010\n\n 100020 # spare\r\n", error)) << error;
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_TRUE(list.Contains(100020));
    EXPECT_FALSE(list.AddList("100030\n12\n", error));
    // Lines are counted from 1; the 12 on the second is below the lowest number allowed.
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
