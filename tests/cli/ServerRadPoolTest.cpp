// The RAD pool that line stations share on a PostgreSQL server of the test's own:
// numbers handed out once across stations, the line's rules kept across them, the
// tables made and upgraded by the program, a lost server waited for, and the
// password never shown.
#include "ServerRadPool.h"
#include "LineReport.h"
#include "PgServer.h"
#include "PoolReport.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

class ServerRadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
    }

    static RadNumbers Range(const std::string& text) {
        RadNumbers n;
        std::string error;
        EXPECT_TRUE(n.AddRange(text, error)) << error;
        return n;
    }
    std::unique_ptr<ServerRadPool> Station(const std::string& name, const std::string& range = {},
                                           bool releaseUnfinished = false,
                                           std::vector<std::string>* notes = nullptr) {
        auto pool = std::make_unique<ServerRadPool>(server_.ConnInfo(), name,
                                                    range.empty() ? RadNumbers() : Range(range));
        std::vector<std::string> ignored;
        std::string error;
        EXPECT_TRUE(pool->Start("", releaseUnfinished, notes ? *notes : ignored, error)) << error;
        return pool;
    }
    static LineRow Row(const std::string& serial, long rad, const std::string& result = "done") {
        LineRow row;
        row.port = "COM1";
        row.serial = serial;
        row.model = 60;
        row.family = "RKx";
        row.newRad = rad;
        row.result = result;
        row.start = "2026-12-14T14:03:11Z";
        return row;
    }
    // Runs SQL straight on the server (what an older program or an administrator did).
    void Sql(const std::string& sql) {
        PGconn* c = PQconnectdb(server_.ConnInfo().c_str());
        PGresult* r = PQexec(c, sql.c_str());
        EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
            << PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(c);
    }

    quarneltest::PgServer server_;
};

TEST_F(ServerRadPoolTest, StationsDrawDistinctNumbersAndKeepTheLinesRules) {
    auto a = Station("A", "100000-100019");
    auto b = Station("B"); // uses the pool's numbers
    std::string error;

    // Two stations at once, each reservation its own transaction: no number twice.
    std::vector<long> fromA, fromB;
    std::thread ta([&] {
        std::string e;
        for (int i = 0; i < 8; ++i)
            if (auto rad = a->Reserve("A-" + std::to_string(i), "COM1", e)) fromA.push_back(*rad);
    });
    std::thread tb([&] {
        std::string e;
        for (int i = 0; i < 8; ++i)
            if (auto rad = b->Reserve("B-" + std::to_string(i), "COM2", e)) fromB.push_back(*rad);
    });
    ta.join();
    tb.join();
    ASSERT_EQ(fromA.size(), 8u);
    ASSERT_EQ(fromB.size(), 8u);
    std::set<long> all(fromA.begin(), fromA.end());
    all.insert(fromB.begin(), fromB.end());
    EXPECT_EQ(all.size(), 16u);
    EXPECT_EQ(*all.begin(), 100000);
    EXPECT_EQ(*all.rbegin(), 100015);
    EXPECT_EQ(a->FreeCount(), 4u);

    // A modem that comes back on another station keeps its number.
    EXPECT_EQ(b->Reserve("A-0", "COM3", error), fromA[0]);
    // Finished on B: A reports it as finished there.
    LineRow done = Row("A-0", fromA[0]);
    done.port = "COM3";
    ASSERT_TRUE(b->Record(done, 1, error)) << error;
    EXPECT_EQ(done.result, "done");
    std::optional<RadRecord> r;
    ASSERT_TRUE(a->Lookup("A-0", r, error)) << error;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, RadRecord::State::Finished);
    EXPECT_EQ(r->port, "B:COM3");
    EXPECT_EQ(r->rad, fromA[0]);

    // A "done" row with a number the modem does not hold is recorded as a failure.
    LineRow wrong = Row("A-1", fromA[1] + 1000);
    ASSERT_TRUE(a->Record(wrong, 2, error)) << error;
    EXPECT_EQ(wrong.result, "failed");
    EXPECT_NE(wrong.error.find("no reservation"), std::string::npos);

    // Numbers of modems that never came back stay theirs: the last four go, then none.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(a->Reserve("C-" + std::to_string(i), "COM1", error)) << error;
    EXPECT_EQ(b->Reserve("D", "COM2", error), std::nullopt);
    EXPECT_EQ(error, kNoRadLeft);
    EXPECT_FALSE(b->FailurePasses());

    // Another line of station A is refused while A runs.
    ServerRadPool again(server_.ConnInfo(), "A", RadNumbers());
    std::vector<std::string> notes;
    EXPECT_FALSE(again.Start("", true, notes, error));
    EXPECT_NE(error.find("another line runs as station A"), std::string::npos) << error;

    // A gone, its line started again with --release-unfinished: its unfinished
    // numbers (not B's, not the finished one) are given out again.
    a.reset();
    a = Station("A", "", true, &notes);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& n) { return n.rfind("released: RAD number", 0) == 0; }),
              11); // 8 - A-0 (finished) + 4 C-
    EXPECT_EQ(a->FreeCount(), 11u);
    const std::optional<long> reused = b->Reserve("D", "COM2", error);
    ASSERT_TRUE(reused) << error;
    EXPECT_EQ(std::count(fromB.begin(), fromB.end(), *reused), 0);
    EXPECT_NE(*reused, fromA[0]);

    // The batch as a whole.
    const fs::path csv = fs::path(server_.Folder()) / "batch.csv";
    const fs::path jsonl = fs::path(server_.Folder()) / "batch.jsonl";
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    EXPECT_EQ(PrintPoolReport(*a, csv.string(), jsonl.string(), out), 0);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    EXPECT_NE(report.find("RAD numbers: 100000-100019"), std::string::npos) << report;
    EXPECT_NE(report.find("RAD numbers used: 1, held by modems not finished: 9, left: 10"), std::string::npos)
        << report;
    EXPECT_NE(report.find("station B: done 1, failed 0"), std::string::npos) << report;
    EXPECT_NE(report.find("station A: done 0, failed 1"), std::string::npos) << report;
    const std::vector<LineRow> rows = LineReport::ReadJson(jsonl.string());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].port, "B:COM3");
    std::ifstream csvIn(csv);
    std::string header;
    std::getline(csvIn, header);
    EXPECT_EQ(header, LineReport::CsvHeader());
}

TEST_F(ServerRadPoolTest, TheTablesAreMadeOnceAndNeverTakenBack) {
    ServerRadPool first(server_.ConnInfo(), "A", Range("100000-100009"));
    std::string error;
    int version = -1;
    ASSERT_TRUE(first.Open(error)) << error;
    ASSERT_TRUE(first.SchemaVersion(version, error)) << error;
    EXPECT_EQ(version, ServerRadPool::kSchemaVersion);
    // Opened again (another station, a later run): nothing made twice, nothing lost.
    auto a = Station("A", "100000-100009");
    std::optional<long> rad = a->Reserve("S1", "COM1", error);
    ASSERT_TRUE(rad) << error;
    a.reset();
    ServerRadPool second(server_.ConnInfo(), "B", RadNumbers());
    ASSERT_TRUE(second.Open(error)) << error;
    std::optional<RadRecord> r;
    ASSERT_TRUE(second.Lookup("S1", r, error));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rad, *rad);

    // Tables of a newer program are left alone, and this one refuses to work on them.
    Sql("INSERT INTO quarnel_line.schema_version (version) VALUES (99)");
    ServerRadPool older(server_.ConnInfo(), "C", RadNumbers());
    EXPECT_FALSE(older.Open(error));
    EXPECT_NE(error.find("newer than this program's"), std::string::npos) << error;
    ASSERT_TRUE(second.Lookup("S1", r, error)) << error;
    EXPECT_TRUE(r);
}

TEST_F(ServerRadPoolTest, ALostServerIsWaitedForAndNothingIsGivenTwice) {
    auto a = Station("A", "100000-100009");
    std::string error;
    const std::optional<long> first = a->Reserve("S1", "COM1", error);
    ASSERT_TRUE(first) << error;

    server_.Stop();
    std::optional<RadRecord> r;
    EXPECT_FALSE(a->Lookup("S1", r, error));
    EXPECT_TRUE(a->FailurePasses()) << error;
    EXPECT_EQ(a->Reserve("S2", "COM1", error), std::nullopt);
    EXPECT_TRUE(a->FailurePasses()) << error;
    LineRow done = Row("S1", *first);
    EXPECT_FALSE(a->Record(done, 1, error));
    EXPECT_TRUE(a->FailurePasses()) << error;

    ASSERT_TRUE(server_.Resume(error)) << error;
    // The same row asked again (its first answer may have been lost) is recorded once.
    ASSERT_TRUE(a->Record(done, 1, error)) << error;
    ASSERT_TRUE(a->Record(done, 1, error)) << error;
    EXPECT_EQ(done.result, "done");
    std::vector<std::pair<std::string, LineRow>> rows;
    ASSERT_TRUE(a->Results(rows, error)) << error;
    EXPECT_EQ(rows.size(), 1u);
    const std::optional<long> second = a->Reserve("S2", "COM1", error);
    ASSERT_TRUE(second) << error;
    EXPECT_NE(*second, *first);
    // The station's lock was taken again with the new connection.
    ServerRadPool twin(server_.ConnInfo(), "A", RadNumbers());
    std::vector<std::string> notes;
    EXPECT_FALSE(twin.Start("", false, notes, error));
}

TEST_F(ServerRadPoolTest, ThePasswordIsNeverShown) {
    for (const std::string& conninfo :
         {server_.ConnInfo(), server_.Url(), std::string("host=x password='Cellar-door-7' user=q")}) {
        SCOPED_TRACE(conninfo);
        const std::string shown = ServerRadPool::Masked(conninfo);
        EXPECT_EQ(shown.find(quarneltest::PgServer::kPassword), std::string::npos) << shown;
        EXPECT_NE(shown.find("password=****"), std::string::npos) << shown;
    }
    ServerRadPool pool(server_.Url(), "A", Range("100000-100009"));
    std::string error;
    ASSERT_TRUE(pool.Open(error)) << error;
    EXPECT_EQ(pool.Where().find(quarneltest::PgServer::kPassword), std::string::npos);
    // A wrong password: the reason, without the password tried.
    ServerRadPool wrong(server_.ConnInfo(false) + " password=Wrong-horse-9", "A", RadNumbers());
    EXPECT_FALSE(wrong.Open(error));
    EXPECT_EQ(error.find("Wrong-horse-9"), std::string::npos) << error;
    EXPECT_NE(error.find("password=****"), std::string::npos) << error;
}

TEST(ServerTextTest, BytesThatAreNoTextBecomeReplacementCharacters) {
    EXPECT_EQ(ServerRadPool::ServerText("012/34/567890"), "012/34/567890");
    EXPECT_EQ(ServerRadPool::ServerText("\xC3\xA9t\xC3"), "\xC3\xA9t\xEF\xBF\xBD");
    EXPECT_EQ(ServerRadPool::ServerText(std::string("a\0b", 3)), "a\xEF\xBF\xBD"
                                                                 "b");
    EXPECT_EQ(ServerRadPool::ServerText("\xED\xA0\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
}

} // namespace
