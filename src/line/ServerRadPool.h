#pragma once
// The RAD pool of a batch on a PostgreSQL server that several line stations share.
// Its tables live in the schema "quarnel_line", made and upgraded by the program
// itself (schema_version holds one row per step taken; a step only ever adds):
//
//   batches        the batches, by name
//   rad_ranges     the numbers a batch may give out (FIRST..LAST, who added them,
//                  when they were retired); a number is in one batch at most
//   reservations   number, serial number, batch, station, port, state (reserved,
//                  writing, finished, released; see RadRecord) and times; a number
//                  and a serial number are held by one row at most (unique indexes
//                  over the rows not released)
//   results        every modem's result row, as the line's report has it, with the
//                  station
//
// A reservation is made in one transaction, one at a time across stations, before
// the number goes into a modem; a "done" result marks it finished in the same
// transaction as its row. Every statement is sent with its values as parameters.
// A station holds a lock of its own name on the server while it runs, so that its
// unfinished reservations are released only when no line of that station is in work.
//
// The credentials come from the connection string, the PG* environment or
// ~/.pgpass (libpq's own rules); the pool shows where it is only with the password
// masked.
#include "line/RadPool.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;

// How the error of a reservation or a write begins that is refused because the
// serial number is in work elsewhere (at another station, or taken over by another
// port): the line gives that modem a failed row and goes on.
inline constexpr const char* kInWorkElsewhere = "in work elsewhere: ";

class ServerRadPool : public RadPool {
public:
    static constexpr int kSchemaVersion = 2;
    // A transaction left open this long ends its session (its locks go with it);
    // a lock not had within kLockSeconds fails, and the line asks again.
    static constexpr int kIdleInTransactionSeconds = 10;
    static constexpr int kLockSeconds = 5;
    // How long a start waits for the station's lock held by a session that is
    // going (a station gone from the network, noticed by the keepalives).
    static constexpr int kStationWaitSeconds = 40;

    // conninfo: "postgresql://..." or "host=... dbname=...", "" for the PG*
    // environment. station: this line's name among the stations. numbers: added
    // to the pool's numbers when the line starts.
    ServerRadPool(std::string conninfo, std::string station, RadNumbers numbers);
    ~ServerRadPool() override;
    ServerRadPool(const ServerRadPool&) = delete;
    ServerRadPool& operator=(const ServerRadPool&) = delete;

    // Connects and makes or upgrades the schema (no station lock: for reading the
    // batch). False with the reason.
    bool Open(std::string& error);

    bool Start(const std::string& folder, bool releaseUnfinished, std::vector<std::string>& notes,
               std::string& error) override;
    bool OpenToRead(const std::string&, std::string& error) override { return Open(error); }
    bool Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string& error) override;
    std::optional<long> Reserve(const std::string& serial, const std::string& port,
                                std::string& error) override;
    bool Writing(const std::string& serial, long rad, const std::string& port, std::string& error) override;
    bool Release(const std::string& serial, bool modemCleared, std::string& error) override;
    bool Record(LineRow& row, long sequence, std::string& error) override;

    // The batch this station works on: a new one (made at the start with the
    // numbers given, refused when the name is taken or a number is another
    // batch's), or one the pool has. Without either, the one batch with numbers
    // left to give.
    void SetNewBatch(std::string name) { newBatch_ = ServerText(name); }
    void SetBatch(std::string name) { batch_ = ServerText(name); }
    const std::string& Batch() const { return batch_; }
    // The computer's register of line batches (BatchRegister.h): when numbers are
    // added to a batch, they are refused where they overlap a line folder's batch,
    // and the batch's ranges are recorded there. "" for none.
    void SetBatchRegister(std::string path) { register_ = std::move(path); }
    // Gives no further number from the ranges of the batch within FIRST..LAST
    // (after Start); `retired` says how many ranges.
    bool Retire(long first, long last, long& retired, std::string& error);
    // Moves the journal of a line folder into the pool (after Open): its batch
    // (by its name, or the one SetNewBatch gave for a journal of an earlier
    // version) with its ranges and every number a modem holds, in one
    // transaction; the journal is then set aside. `note` says what was moved.
    bool Import(const std::string& folder, std::string& note, std::string& error);
    std::uint64_t FreeCount() override;
    bool FailurePasses() const override { return passes_; }
    std::string Where() const override;

    // What the batch holds, for its report.
    struct Reservation {
        long rad = 0;
        std::string serial, station, port, state, time;
    };
    bool Ranges(std::vector<std::pair<long, long>>& ranges, std::string& error);
    bool Reservations(std::vector<Reservation>& out, std::string& error);
    // Every result row with its station.
    bool Results(std::vector<std::pair<std::string, LineRow>>& rows, std::string& error);
    // The schema's version on the server (0: none yet).
    bool SchemaVersion(int& version, std::string& error);

    // A connection string as it may be shown: the password masked ("" stands for
    // the PG* environment).
    static std::string Masked(const std::string& conninfo);
    // What each session is set up with.
    static std::string SessionSettings();
    // libpq's text with the connection string's password masked.
    static std::string Scrubbed(const std::string& conninfo, std::string text);
    // Text as the server takes it: valid UTF-8 without NUL (others become U+FFFD).
    static std::string ServerText(const std::string& text);

private:
    struct Rows {
        std::vector<std::vector<std::optional<std::string>>> cells;
    };
    bool Connect(std::string& error);
    bool Connected();
    bool Exec(const std::string& sql, const std::vector<std::string>& params, Rows* out, std::string& error);
    bool Begin(std::string& error);
    bool Commit(std::string& error);
    void Rollback();
    bool Migrate(std::string& error);
    bool TakeStation(std::string& error);
    bool ChooseBatch(std::string& error);
    bool StartBatch(bool releaseUnfinished, std::vector<std::string>& notes, std::string& error);
    bool AddRanges(std::string& error);
    // Within the transaction that added numbers: the batch's ranges checked against
    // and recorded in the register (movedFolder: a journal imported, "" for none).
    bool RegisterBatch(const std::string& movedFolder, std::string& error);
    // Whether a line runs as `station` now (its lock is held).
    bool StationWorks(const std::string& station, bool& works, std::string& error);

    std::string conninfo_;
    std::string station_;
    RadNumbers numbers_;
    std::optional<std::string> newBatch_;
    std::string batch_;
    std::string register_;
    pg_conn* conn_ = nullptr;
    bool passes_ = false;
    bool started_ = false;       // the station is taken: a lost connection takes it again
    bool inTransaction_ = false; // between BEGIN and COMMIT or ROLLBACK
    std::string runId_;
    std::uint64_t lastFree_ = 0;
};
