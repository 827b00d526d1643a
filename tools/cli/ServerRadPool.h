#pragma once
// The RAD pool of a batch on a PostgreSQL server that several line stations share.
// Its tables live in the schema "quarnel_line", made and upgraded by the program
// itself (schema_version holds one row per step taken; a step only ever adds):
//
//   rad_ranges     the numbers the batch may give out (FIRST..LAST, who added them)
//   reservations   number, serial number, station, port, state (reserved, finished,
//                  released) and times; a number and a serial number are held by
//                  one row at most (unique indexes over the rows not released)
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
#include "RadPool.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;

class ServerRadPool : public RadPool {
public:
    static constexpr int kSchemaVersion = 1;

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
    bool Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string& error) override;
    std::optional<long> Reserve(const std::string& serial, const std::string& port,
                                std::string& error) override;
    bool Record(LineRow& row, long sequence, std::string& error) override;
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

    std::string conninfo_;
    std::string station_;
    RadNumbers numbers_;
    pg_conn* conn_ = nullptr;
    bool passes_ = false;
    bool started_ = false;       // the station is taken: a lost connection takes it again
    bool inTransaction_ = false; // between BEGIN and COMMIT or ROLLBACK
    std::string runId_;
    std::uint64_t lastFree_ = 0;
};
