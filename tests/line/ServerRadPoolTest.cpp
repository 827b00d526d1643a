// The RAD pool that line stations share on a PostgreSQL server of the test's own:
// numbers handed out once across stations, the line's rules kept across them, the
// tables made and upgraded by the program, a lost server waited for, and the
// password never shown.
#include "line/ServerRadPool.h"
#include "line/LineReport.h"
#include "PgServer.h"
#include "line/PoolReport.h"
#include "line/RadJournal.h"
#include "line/BatchRegister.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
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
        // The first station with numbers starts the batch "T".
        if (!range.empty() && !HasBatch("T")) pool->SetNewBatch("T");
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
    bool HasBatch(const std::string& name) {
        PGconn* c = PQconnectdb(server_.ConnInfo().c_str());
        const char* values[] = {name.c_str()};
        PGresult* r = PQexecParams(c, "SELECT 1 FROM quarnel_line.batches WHERE name = $1", 1, nullptr, values,
                                   nullptr, nullptr, 0);
        const bool has = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
        PQclear(r);
        PQfinish(c);
        return has;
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
    EXPECT_EQ(PrintPoolReport(*a, csv.string(), jsonl.string(), out), LineStatus::Ok);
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

// A redone finished modem stays finished, and a written one stays the modem's: only
// numbers that went to no modem are given out again by --release-unfinished.
TEST_F(ServerRadPoolTest, FinishedStaysFinishedAndWritingComesBackOnlyByName) {
    auto a = Station("A", "100000-100009");
    std::string error;
    ASSERT_EQ(a->Reserve("F", "COM1", error), 100000);
    ASSERT_TRUE(a->Writing("F", 100000, "COM1", error)) << error;
    LineRow done = Row("F", 100000);
    ASSERT_TRUE(a->Record(done, 1, error)) << error;
    ASSERT_EQ(a->Reserve("W", "COM2", error), 100001);
    ASSERT_TRUE(a->Writing("W", 100001, "COM2", error)) << error;
    ASSERT_EQ(a->Reserve("R", "COM3", error), 100002);
    // The redo of F, killed mid-way.
    EXPECT_EQ(a->Reserve("F", "COM3", error), 100000);
    ASSERT_TRUE(a->Writing("F", 100000, "COM3", error)) << error;
    EXPECT_FALSE(a->Writing("R", 100005, "COM3", error));
    a.reset();

    std::vector<std::string> notes;
    a = Station("A", "", true, &notes);
    std::optional<RadRecord> r;
    ASSERT_TRUE(a->Lookup("F", r, error)) << error;
    EXPECT_EQ(r->state, RadRecord::State::Finished);
    ASSERT_TRUE(a->Lookup("W", r, error)) << error;
    EXPECT_EQ(r->state, RadRecord::State::Writing);
    ASSERT_TRUE(a->Lookup("R", r, error)) << error;
    EXPECT_EQ(r->state, RadRecord::State::Released);
    EXPECT_NE(std::find_if(notes.begin(), notes.end(),
                           [](const std::string& n) { return n.find("written into W") != std::string::npos; }),
              notes.end());
    EXPECT_EQ(a->Reserve("X", "COM1", error), 100002);
    EXPECT_EQ(a->Reserve("Y", "COM1", error), 100003);

    EXPECT_FALSE(a->Release("F", true, error));
    EXPECT_NE(error.find("for good"), std::string::npos) << error;
    EXPECT_FALSE(a->Release("W", false, error));
    EXPECT_NE(error.find("--modem-cleared"), std::string::npos) << error;
    ASSERT_TRUE(a->Release("W", true, error)) << error;
    EXPECT_EQ(a->Reserve("Z", "COM1", error), 100001);
}

// One serial number on two boards at two stations (boards that read alike): the
// second station never writes the number the first writes, has written or redoes
// while the first works; once the first station is gone, the modem may come to the
// second one (it is the same modem moved) and keeps its number there.
TEST_F(ServerRadPoolTest, ASerialNumberInWorkAtAnotherStationIsRefusedThere) {
    auto a = Station("A", "100000-100009");
    auto b = Station("B");
    std::string error;
    // Written at A: B refuses it at once.
    ASSERT_EQ(a->Reserve("T", "COM1", error), 100000);
    ASSERT_TRUE(a->Writing("T", 100000, "COM1", error)) << error;
    EXPECT_EQ(b->Reserve("T", "COM7", error), std::nullopt);
    EXPECT_EQ(error.rfind(kInWorkElsewhere, 0), 0u) << error;
    EXPECT_NE(error.find("is in work at station A on COM1"), std::string::npos) << error;
    EXPECT_FALSE(b->FailurePasses());
    EXPECT_FALSE(b->Writing("T", 100000, "COM7", error));
    EXPECT_EQ(error.rfind(kInWorkElsewhere, 0), 0u) << error;

    // Reserved at A, taken over by B's board: A's board is no longer written.
    ASSERT_EQ(a->Reserve("U", "COM2", error), 100001);
    ASSERT_EQ(b->Reserve("U", "COM8", error), 100001);
    ASSERT_TRUE(b->Writing("U", 100001, "COM8", error)) << error;
    EXPECT_FALSE(a->Writing("U", 100001, "COM2", error));
    EXPECT_NE(error.find("is in work at station B on COM8"), std::string::npos) << error;

    // Finished at A: no redo at B while A works.
    LineRow done = Row("T", 100000);
    ASSERT_TRUE(a->Record(done, 1, error)) << error;
    ASSERT_EQ(done.result, "done");
    EXPECT_EQ(b->Reserve("T", "COM7", error), 100000);
    EXPECT_FALSE(b->Writing("T", 100000, "COM7", error));
    EXPECT_EQ(error.rfind(kInWorkElsewhere, 0), 0u) << error;

    // A gone: its modem brought to B is that modem; it keeps its number.
    ASSERT_EQ(a->Reserve("V", "COM3", error), 100002);
    ASSERT_TRUE(a->Writing("V", 100002, "COM3", error)) << error;
    a.reset();
    EXPECT_EQ(b->Reserve("V", "COM7", error), 100002) << error;
    EXPECT_TRUE(b->Writing("V", 100002, "COM7", error)) << error;
    EXPECT_TRUE(b->Writing("T", 100000, "COM7", error)) << error;
    std::optional<RadRecord> r;
    ASSERT_TRUE(b->Lookup("T", r, error)) << error;
    EXPECT_EQ(r->state, RadRecord::State::Finished);
}

// Ranges belong to a batch: a station adds only to its own, a number is in one
// batch only, a retired range gives no more, and a pool reused for the next batch
// does not give out the last one's leftovers.
TEST_F(ServerRadPoolTest, RangesBelongToABatch) {
    auto a = Station("A", "100000-100004");
    std::string error;
    std::vector<std::string> notes;
    ASSERT_EQ(a->Reserve("S1", "COM1", error), 100000);
    EXPECT_EQ(a->Batch(), "T");

    // A second batch may not take T's numbers, nor its name.
    ServerRadPool overlap(server_.ConnInfo(), "B", Range("100004-100010"));
    overlap.SetNewBatch("U");
    EXPECT_FALSE(overlap.Start("", false, notes, error));
    EXPECT_NE(error.find("100004-100004 are batch T's already"), std::string::npos) << error;
    EXPECT_FALSE(overlap.FailurePasses());
    ServerRadPool sameName(server_.ConnInfo(), "B", Range("100100-100109"));
    sameName.SetNewBatch("T");
    EXPECT_FALSE(sameName.Start("", false, notes, error));
    EXPECT_NE(error.find("has a batch T already"), std::string::npos) << error;

    auto b = std::make_unique<ServerRadPool>(server_.ConnInfo(), "B", Range("100100-100109"));
    b->SetNewBatch("U");
    ASSERT_TRUE(b->Start("", false, notes, error)) << error;
    EXPECT_EQ(b->Reserve("S2", "COM1", error), 100100); // not T's leftovers
    EXPECT_EQ(b->FreeCount(), 9u);
    b.reset();
    // Two batches: a station names its own; a range given goes to it alone.
    ServerRadPool unnamed(server_.ConnInfo(), "C", RadNumbers());
    EXPECT_FALSE(unnamed.Start("", false, notes, error));
    EXPECT_NE(error.find("several batches"), std::string::npos) << error;
    ServerRadPool c(server_.ConnInfo(), "C", Range("100005-100006"));
    c.SetBatch("T");
    ASSERT_TRUE(c.Start("", false, notes, error)) << error;
    EXPECT_EQ(c.FreeCount(), 6u);
    // Retired: T gives only from what is left.
    long retired = 0;
    ASSERT_TRUE(c.Retire(100000, 100004, retired, error)) << error;
    EXPECT_EQ(retired, 1);
    EXPECT_EQ(c.Reserve("S3", "COM1", error), 100005);
    EXPECT_EQ(c.Reserve("S4", "COM1", error), 100006);
    EXPECT_EQ(c.Reserve("S5", "COM1", error), std::nullopt);
    EXPECT_EQ(error, kNoRadLeft);
    // S1 keeps its number of the retired range.
    EXPECT_EQ(a->Reserve("S1", "COM2", error), 100000);
}

// The hard guarantee is the server's own: past the program's lock, a held number
// cannot be taken a second time.
TEST_F(ServerRadPoolTest, TheServerRefusesAHeldNumberTwice) {
    auto a = Station("A", "100000-100009");
    std::string error;
    ASSERT_EQ(a->Reserve("S1", "COM1", error), 100000);
    PGconn* c = PQconnectdb(server_.ConnInfo().c_str());
    for (const char* state : {"reserved", "writing", "finished"}) {
        const std::string sql = std::string("INSERT INTO quarnel_line.reservations (rad, serial, station, port, "
                                            "state, batch) VALUES (100000, 'S9', 'X', 'COM9', '") +
                                state + "', 'T')";
        PGresult* r = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << state;
        EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_SQLSTATE), "23505") << state;
        PQclear(r);
    }
    PQfinish(c);
}

// A pool an earlier version made (without batches and without "writing") is taken
// as it is: its numbers become the batch "earlier", nothing held is lost.
TEST_F(ServerRadPoolTest, APoolOfAnEarlierVersionIsUpgraded) {
    Sql("CREATE SCHEMA quarnel_line");
    Sql("CREATE TABLE quarnel_line.schema_version (version integer PRIMARY KEY,"
        " taken_at timestamptz NOT NULL DEFAULT now())");
    Sql("CREATE TABLE quarnel_line.rad_ranges ( first_rad integer NOT NULL, last_rad integer NOT NULL,"
        " added_at timestamptz NOT NULL DEFAULT now(), added_by text NOT NULL,"
        " PRIMARY KEY (first_rad, last_rad), CHECK (first_rad <= last_rad))");
    Sql("CREATE TABLE quarnel_line.reservations ( id bigserial PRIMARY KEY, rad integer NOT NULL, serial text NOT NULL,"
        " station text NOT NULL, port text NOT NULL,"
        " state text NOT NULL CHECK (state IN ('reserved', 'finished', 'released')),"
        " reserved_at timestamptz NOT NULL DEFAULT now(), finished_at timestamptz, released_at timestamptz)");
    Sql("CREATE UNIQUE INDEX reservations_rad_held ON quarnel_line.reservations (rad) WHERE state <> 'released'");
    Sql("CREATE UNIQUE INDEX reservations_serial_held ON quarnel_line.reservations (serial)"
        " WHERE state <> 'released'");
    Sql("CREATE TABLE quarnel_line.results ( id text PRIMARY KEY, station text NOT NULL, port text NOT NULL,"
        " serial text NOT NULL, model integer NOT NULL, family text NOT NULL, old_rad text NOT NULL,"
        " new_rad integer, entry text NOT NULL, firmware text NOT NULL, firmware_crc32 text NOT NULL,"
        " result text NOT NULL, error text NOT NULL, start text NOT NULL, seconds double precision NOT NULL,"
        " recorded_at timestamptz NOT NULL DEFAULT now())");
    Sql("INSERT INTO quarnel_line.schema_version (version) VALUES (1)");
    Sql("INSERT INTO quarnel_line.rad_ranges (first_rad, last_rad, added_by) VALUES (100000, 100009, 'A')");
    Sql("INSERT INTO quarnel_line.reservations (rad, serial, station, port, state, finished_at)"
        " VALUES (100000, 'OLD1', 'A', 'COM1', 'finished', now()), (100001, 'OLD2', 'A', 'COM2', 'reserved', NULL)");

    auto a = Station("A");
    std::string error;
    EXPECT_EQ(a->Batch(), "earlier");
    std::optional<RadRecord> r;
    ASSERT_TRUE(a->Lookup("OLD1", r, error)) << error;
    EXPECT_EQ(r->state, RadRecord::State::Finished);
    EXPECT_EQ(a->Reserve("OLD2", "COM1", error), 100001);
    ASSERT_TRUE(a->Writing("OLD2", 100001, "COM1", error)) << error;
    EXPECT_EQ(a->Reserve("NEW", "COM1", error), 100002);
    int version = 0;
    ASSERT_TRUE(a->SchemaVersion(version, error));
    EXPECT_EQ(version, ServerRadPool::kSchemaVersion);
}

// --import: a line folder's journal goes into the pool whole, and gives out nothing
// more itself.
TEST_F(ServerRadPoolTest, AJournalIsMovedIntoThePool) {
    const fs::path folder = fs::path(server_.Folder()) / "line";
    fs::create_directories(folder);
    std::string error;
    {
        RadJournal j(Range("100000-100009"));
        j.SetNewBatch("J");
        std::vector<std::string> notes;
        ASSERT_TRUE(j.Open(folder.string(), false, error)) << error;
        ASSERT_EQ(j.Reserve("F", "COM1", error), 100000);
        ASSERT_TRUE(j.Finish("F", "COM1", error));
        ASSERT_EQ(j.Reserve("W", "COM1", error), 100001);
        ASSERT_TRUE(j.Writing("W", 100001, "COM1", error));
        ASSERT_EQ(j.Reserve("R", "COM1", error), 100002);
        ASSERT_TRUE(j.Release("R", false, error));
    }
    ServerRadPool pool(server_.ConnInfo(), "A", RadNumbers());
    ASSERT_TRUE(pool.Open(error)) << error;
    std::string note;
    ASSERT_TRUE(pool.Import(folder.string(), note, error)) << error;
    EXPECT_NE(note.find("batch J"), std::string::npos) << note;
    EXPECT_FALSE(fs::exists(folder / RadJournal::kFileName));
    // The folder gives out nothing itself any more.
    RadJournal moved(Range("100000-100009"));
    std::vector<std::string> notes;
    EXPECT_FALSE(moved.Start(folder.string(), false, notes, error));
    // Imported twice (a copy of the journal): refused, nothing moved.
    fs::copy_file(folder / (std::string(RadJournal::kFileName) + ".moved-to-pool"), folder / RadJournal::kFileName);
    EXPECT_FALSE(pool.Import(folder.string(), note, error));

    auto a = Station("A");
    EXPECT_EQ(a->Batch(), "J");
    std::optional<RadRecord> r;
    ASSERT_TRUE(a->Lookup("F", r, error));
    EXPECT_EQ(r->state, RadRecord::State::Finished);
    ASSERT_TRUE(a->Lookup("W", r, error));
    EXPECT_EQ(r->state, RadRecord::State::Writing);
    EXPECT_EQ(a->Reserve("N", "COM1", error), 100002);
    EXPECT_EQ(a->FreeCount(), 7u);
}

// One computer's line folders and the pool's batches its stations add to give out
// no number twice: whichever came first, the other is refused, named with where it is.
class ServerRadPoolRegisterTest : public ServerRadPoolTest {
protected:
    void SetUp() override {
        ServerRadPoolTest::SetUp();
        dir_ = fs::path(server_.Folder()) / "register";
        reg_ = (dir_ / "line-batches").string();
        fs::create_directories(dir_);
    }
    // A station of this computer on batch `batch` of the pool, adding `range`.
    std::unique_ptr<ServerRadPool> Adding(const std::string& batch, const std::string& range, bool isNew) {
        auto pool = std::make_unique<ServerRadPool>(server_.ConnInfo(), "A", Range(range));
        pool->SetBatchRegister(reg_);
        if (isNew) pool->SetNewBatch(batch);
        else pool->SetBatch(batch);
        return pool;
    }
    // A line folder of this computer with a new batch's journal, claimed in the register.
    fs::path Local(const std::string& name, const std::string& batch, const std::string& range) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        std::string error;
        RadJournal j(Range(range));
        j.SetNewBatch(batch);
        EXPECT_TRUE(j.Open(folder.string(), false, error)) << error;
        EXPECT_TRUE(batch_register::Claim(reg_, folder.string(), batch, j.Numbers(), error)) << error;
        return folder;
    }
    fs::path dir_;
    std::string reg_;
};

TEST_F(ServerRadPoolRegisterTest, ALocalBatchKeepsAPoolBatchOffItsNumbers) {
    std::string error;
    std::vector<std::string> notes;
    const fs::path local = Local("local", "L", "100000-100009");
    // Local first: a pool batch over its numbers is refused, and nothing is left in the pool.
    auto overlapping = Adding("P", "100005-100020", true);
    EXPECT_FALSE(overlapping->Start("", false, notes, error));
    EXPECT_NE(error.find("RAD number 100005 belongs to batch L in " + local.string()), std::string::npos) << error;
    EXPECT_FALSE(overlapping->FailurePasses());
    overlapping.reset();
    EXPECT_FALSE(HasBatch("P"));
    // Added to a batch of the pool: the same.
    auto p = Adding("P", "200000-200009", true);
    ASSERT_TRUE(p->Start("", false, notes, error)) << error;
    p.reset();
    auto more = Adding("P", "100009-100010", false);
    EXPECT_FALSE(more->Start("", false, notes, error));
    EXPECT_NE(error.find("RAD number 100009 belongs to batch L in " + local.string()), std::string::npos) << error;
}

TEST_F(ServerRadPoolRegisterTest, APoolBatchKeepsALocalBatchOffItsNumbers) {
    std::string error;
    std::vector<std::string> notes;
    const std::string reg = reg_;
    const fs::path dir = dir_;
    // Pool first: its ranges (added ones and retired ones too) keep a local batch off them.
    auto p = Adding("P", "200000-200009", true);
    ASSERT_TRUE(p->Start("", false, notes, error)) << error;
    long retired = 0;
    ASSERT_TRUE(p->Retire(200000, 200009, retired, error)) << error;
    ASSERT_EQ(retired, 1);
    p.reset();
    auto more = Adding("P", "200100-200109", false);
    ASSERT_TRUE(more->Start("", false, notes, error)) << error;
    {
        std::ifstream in(reg);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("\"pool\""), std::string::npos) << text;
        EXPECT_EQ(text.find(quarneltest::PgServer::kPassword), std::string::npos) << text;
    }
    more.reset();
    for (const char* range : {"200005-200006", "200109-200200"}) {
        EXPECT_FALSE(batch_register::Claim(reg, (dir / "second").string(), "S", Range(range), error)) << range;
        EXPECT_NE(error.find("belongs to batch P of the RAD pool (database "), std::string::npos) << error;
    }
    EXPECT_TRUE(batch_register::Claim(reg, (dir / "second").string(), "S", Range("200010-200099"), error)) << error;

    // A journal moved into the pool: its folder's entry gives way to the pool's, and
    // a folder that takes up its numbers again is refused.
    const fs::path moved = Local("moved", "M", "300000-300009");
    ServerRadPool importer(server_.ConnInfo(), "A", RadNumbers());
    importer.SetBatchRegister(reg);
    ASSERT_TRUE(importer.Open(error)) << error;
    std::string note;
    ASSERT_TRUE(importer.Import(moved.string(), note, error)) << error;
    EXPECT_FALSE(batch_register::Claim(reg, (dir / "third").string(), "T3", Range("300009"), error));
    EXPECT_NE(error.find("belongs to batch M of the RAD pool"), std::string::npos) << error;
}

// A station gone in the middle of a transaction holds the pool's locks only until
// the server ends its session: the other stations go on, and the station's own
// lock is taken over.
TEST_F(ServerRadPoolTest, AStationGoneMidTransactionDoesNotStallTheOthers) {
    auto a = Station("A", "100000-100009");
    a.reset();
    std::string error;
    // Station A's session, as the program sets it up, stops in a transaction that
    // holds the pool's reservation lock and the station's lock.
    PGconn* gone = PQconnectdb(server_.ConnInfo().c_str());
    const std::string sql = ServerRadPool::SessionSettings() +
                            "; SELECT pg_advisory_lock(1364347953, hashtext('A'));"
                            " BEGIN; SELECT pg_advisory_xact_lock(1364347954, 0)";
    PGresult* r = PQexec(gone, sql.c_str());
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    PQclear(r);

    const auto start = std::chrono::steady_clock::now();
    ServerRadPool b(server_.ConnInfo(), "B", RadNumbers());
    std::vector<std::string> notes;
    bool started = false;
    std::optional<long> rad;
    while (!rad && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        if (!started) started = b.Start("", false, notes, error);
        if (started) rad = b.Reserve("S1", "COM1", error);
        if (!rad) {
            EXPECT_TRUE(b.FailurePasses()) << error; // asked again: the line waits
        }
    }
    EXPECT_TRUE(rad) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(ServerRadPool::kIdleInTransactionSeconds + ServerRadPool::kLockSeconds + 3));
    // A's lock went with its session.
    auto again = Station("A");
    EXPECT_EQ(again->Reserve("S2", "COM1", error), 100001);
    PQfinish(gone);
}

TEST_F(ServerRadPoolTest, AConnectionStringThatDoesNotReadIsNotQuoted) {
    for (const std::string conninfo : {"postgresql://u:pa%zz@h/db", "host=h password='pa%zz"}) {
        SCOPED_TRACE(conninfo);
        ServerRadPool pool(conninfo, "A", RadNumbers());
        std::string error;
        EXPECT_FALSE(pool.Open(error));
        EXPECT_EQ(error.find("pa%zz"), std::string::npos) << error;
        EXPECT_NE(error.find("does not read"), std::string::npos) << error;
        EXPECT_FALSE(pool.FailurePasses());
    }
    EXPECT_EQ(ServerRadPool::Scrubbed("postgresql://u:Se-cret@h/db", "failed for Se-cret at h"),
              "failed for **** at h");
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
