/*
 * Keeps the pool in a PostgreSQL database that several stations share. Every statement goes
 * through Exec, which connects again when the connection is gone, gives the server a limited time
 * and sets passes_ to tell whether asking again can help. Reserve and Record each work in one
 * transaction between Begin and Commit, and can be repeated after a failure because they recognise
 * what an earlier try left behind. Start has to succeed before them: it connects, brings the
 * tables up to date and claims the station's name.
 */
#include "ServerRadPool.h"

#include "LineReport.h"
#include "RadJournal.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace {

// Advisory lock keys of the pool: a station's own name, the reservations (one at a
// time across stations), the schema's upgrade.
constexpr int kStationLock = 0x51524c31;
// This key and the schema's are used with 0 as the second key, so each is a single lock for the
// whole database. The station key is paired with a hash of the station's name instead.
constexpr int kPoolLock = 0x51524c32;
constexpr int kSchemaLock = 0x51524c33;

// How long a statement may take before the server counts as out of reach.
constexpr int kStatementSeconds = 20;

// The steps of the schema, in order; step N brings it to version N. Only ever add.
const std::vector<std::vector<const char*>>& SchemaSteps() {
    // The number of steps is the version this program wants. A step already taken is not run
    // again, so a change to it would not reach databases that have it. Each string holds a single
    // statement, as PQsendQueryParams takes no more. The two partial unique indexes make the
    // server itself refuse a second unreleased row for a number or a serial number, while released
    // rows may pile up as history.
    static const std::vector<std::vector<const char*>> steps = {
        {
            "CREATE TABLE quarnel_line.rad_ranges ("
            " first_rad integer NOT NULL, last_rad integer NOT NULL,"
            " added_at timestamptz NOT NULL DEFAULT now(), added_by text NOT NULL,"
            " PRIMARY KEY (first_rad, last_rad), CHECK (first_rad <= last_rad))",
            "CREATE TABLE quarnel_line.reservations ("
            " id bigserial PRIMARY KEY, rad integer NOT NULL, serial text NOT NULL,"
            " station text NOT NULL, port text NOT NULL,"
            " state text NOT NULL CHECK (state IN ('reserved', 'finished', 'released')),"
            " reserved_at timestamptz NOT NULL DEFAULT now(), finished_at timestamptz,"
            " released_at timestamptz)",
            "CREATE UNIQUE INDEX reservations_rad_held ON quarnel_line.reservations (rad)"
            " WHERE state <> 'released'",
            "CREATE UNIQUE INDEX reservations_serial_held ON quarnel_line.reservations (serial)"
            " WHERE state <> 'released'",
            "CREATE TABLE quarnel_line.results ("
            " id text PRIMARY KEY, station text NOT NULL, port text NOT NULL, serial text NOT NULL,"
            " model integer NOT NULL, family text NOT NULL, old_rad text NOT NULL, new_rad integer,"
            " entry text NOT NULL, firmware text NOT NULL, firmware_crc32 text NOT NULL,"
            " result text NOT NULL, error text NOT NULL, start text NOT NULL,"
            " seconds double precision NOT NULL, recorded_at timestamptz NOT NULL DEFAULT now())",
        },
    };
    return steps;
}

// Errors after which asking again later may succeed: the connection, the server
// shutting down or starting, too many connections, a conflict between transactions.
bool Passes(const char* sqlstate) {
    // Without a code the error did not come from the server's own report. Exec catches a lost
    // connection by a separate test.
    if (!sqlstate) return false;
    const std::string s = sqlstate;
    return s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03" || s == "53300" ||
           s == "40001" || s == "40P01";
}

// A server's message on one line: line breaks and tabs as single spaces.
std::string Trimmed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

RadRecord::State StateOf(const std::string& s) {
    if (s == "reserved") return RadRecord::State::Reserved;
    if (s == "finished") return RadRecord::State::Finished;
    // The table's CHECK leaves only "released" for this line; a missing value ends up here too.
    return RadRecord::State::Released;
}

} // namespace

ServerRadPool::ServerRadPool(std::string conninfo, std::string station, RadNumbers numbers)
    : conninfo_(std::move(conninfo)), station_(ServerText(station)), numbers_(std::move(numbers)) {
    // The start time and 16 random hex digits keep the ids of two runs of a station apart. Record
    // adds a row's sequence to runId_ to form the key of the result, so runId_ has to stay the
    // same for the whole run.
    std::random_device random;
    char id[40];
    std::snprintf(id, sizeof id, "%08x%08x", random(), random());
    runId_ = station_ + "/" + UtcTimeText() + "/" + id;
}

ServerRadPool::~ServerRadPool() {
    // Closing the session also frees the station lock, so another program can take the name.
    if (conn_) PQfinish(conn_);
}

// Copies valid UTF-8 and puts U+FFFD in place of each byte that belongs to no valid character,
// since the server refuses invalid text and the parameters are passed as zero-terminated strings.
// A serial number must pass through here before it is compared with a stored one, or the two might
// not match.
std::string ServerRadPool::ServerText(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The top bits of the first byte give the length: 0xE2 >> 4 is 14, so three bytes. 0
        // stands for a byte that cannot start a character.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= n && c != 0;
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            // Refuses spellings longer than needed and the surrogates, neither of which UTF-8
            // allows. E2 82 AC gives 0x20AC and passes.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned cp =
                ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so that a good character right after a bad byte is still
            // found.
            ++i;
        }
    }
    return out;
}

std::string ServerRadPool::Masked(const std::string& conninfo) {
    if (conninfo.empty()) return "the PG* environment";
    char* why = nullptr;
    // libpq does the parsing, so key=value strings and URIs are handled alike. A string it cannot
    // parse is not quoted at all, as the password could be anywhere in it.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
    if (!options) {
        if (why) PQfreemem(why);
        return "(a connection string that does not read)";
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        if (!out.empty()) out += ' ';
        const bool secret = std::strcmp(o->keyword, "password") == 0 || std::strchr(o->dispchar, '*');
        out += std::string(o->keyword) + "=" + (secret ? std::string("****") : std::string(o->val));
    }
    PQconninfoFree(options);
    return out.empty() ? "the PG* environment" : out;
}

std::string ServerRadPool::Where() const {
    std::string where;
    // A live connection tells where it really went, with defaults and the environment applied.
    // Without one, only the given string can be shown.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        const char* host = PQhost(conn_);
        where = std::string("database ") + PQdb(conn_) + " on " + (host ? host : "?") + " port " +
                PQport(conn_) + " as " + PQuser(conn_);
    } else {
        where = Masked(conninfo_);
    }
    return "the RAD pool (" + where + ")";
}

bool ServerRadPool::Connect(std::string& error) {
    if (conn_) PQfinish(conn_);
    // A connection string's own connect_timeout wins over ours.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "quarnel-cli line", conninfo_.empty() ? nullptr : conninfo_.c_str(),
                            nullptr};
    // The last argument lets dbname be a whole connection string. Later entries override earlier
    // ones, so dbname has to stay behind the defaults for the user's own settings to win.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        // Each failure to connect counts as one that passes, whatever the reason, so the caller
        // may wait and try again.
        passes_ = true;
        error = "cannot connect to " + Masked(conninfo_) + ": " +
                (conn_ ? Trimmed(PQerrorMessage(conn_)) : std::string("out of memory"));
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    // By default libpq prints notices to stderr, where they would mix with the program's own
    // output. The IF NOT EXISTS statements in Migrate raise them when the tables are already
    // there.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    return true;
}

bool ServerRadPool::Connected() {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

// Runs one statement with its parameters as text and waits for the answer up to a deadline. When
// it returns false, `error` has the reason and passes_ describes this failure. Rows that arrive
// replace what `out` held, with NULL as nullopt.
bool ServerRadPool::Exec(const std::string& sql, const std::vector<std::string>& params, Rows* out,
                         std::string& error) {
    passes_ = false;
    if (!Connected() && inTransaction_) {
        // A new connection would carry on outside the transaction: it is given up.
        passes_ = true;
        error = "the connection to the RAD pool's server is gone";
        return false;
    }
    if (!Connected()) {
        // Connected again (and the station taken again) before anything is asked.
        if (!Connect(error)) return false;
        // The station lock ended with the old session, so it is taken again. TakeStation calls
        // back into Exec, which goes straight to the query now that the connection stands. A
        // refusal counts as passing, because the server may keep the old session and its lock for
        // a while.
        if (started_ && !TakeStation(error)) {
            passes_ = true;
            PQfinish(conn_);
            conn_ = nullptr;
            return false;
        }
    }
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // The message belongs to the connection, so it is read before PQfinish. With conn_ null, the
    // next Exec outside a transaction connects anew.
    auto lost = [&](const std::string& what) {
        passes_ = true;
        error = what + (conn_ ? ": " + Trimmed(PQerrorMessage(conn_)) : std::string());
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    };
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0))
        return lost("the RAD pool's server cannot be asked");
    // One deadline for the whole statement, including any wait for a lock, however often the loop
    // below wakes up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStatementSeconds);
    bool ok = true;
    std::string failure;
    for (;;) {
        while (PQisBusy(conn_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                // The server is asked to stop the statement and the connection is then dropped,
                // since a late answer would otherwise be read as the answer to the next statement.
                // Whether the statement took effect is not known at this point.
                if (PGcancel* cancel = PQgetCancel(conn_)) {
                    char why[256];
                    PQcancel(cancel, why, sizeof why);
                    PQfreeCancel(cancel);
                }
                passes_ = true;
                error =
                    "the RAD pool's server did not answer within " + std::to_string(kStatementSeconds) + " s";
                PQfinish(conn_);
                conn_ = nullptr;
                return false;
            }
            pollfd fd{PQsocket(conn_), POLLIN, 0};
            if (fd.fd < 0) return lost("the connection to the RAD pool's server is gone");
            // Waits a second at most; after a timeout or a signal the loop goes round and checks
            // the deadline again.
            const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (n < 0 && errno != EINTR) return lost("the connection to the RAD pool's server is gone");
            if (n > 0 && !PQconsumeInput(conn_))
                return lost("the connection to the RAD pool's server is gone");
        }
        PGresult* r = PQgetResult(conn_);
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            if (out && status == PGRES_TUPLES_OK) {
                out->cells.clear();
                for (int row = 0; row < PQntuples(r); ++row) {
                    std::vector<std::optional<std::string>> cells;
                    for (int col = 0; col < PQnfields(r); ++col)
                        cells.push_back(PQgetisnull(r, row, col)
                                            ? std::nullopt
                                            : std::optional<std::string>(PQgetvalue(r, row, col)));
                    out->cells.push_back(std::move(cells));
                }
            }
        } else if (ok) {
            ok = false;
            passes_ = Passes(PQresultErrorField(r, PG_DIAG_SQLSTATE));
            failure = Trimmed(PQresultErrorMessage(r));
            if (failure.empty()) failure = Trimmed(PQerrorMessage(conn_));
        }
        PQclear(r);
    }
    // A statement that seemed to succeed is still reported as failed when the connection is gone
    // by the end. After COMMIT the change may be stored all the same, which is why Reserve and
    // Record have to stand being repeated.
    if (!Connected()) {
        if (ok) failure = "the connection to the RAD pool's server is gone";
        return lost(failure);
    }
    if (!ok) error = "the RAD pool: " + failure;
    return ok;
}

bool ServerRadPool::Begin(std::string& error) {
    // The flag is still false while BEGIN runs, so Exec may connect again here. Once it is set, a
    // lost connection makes the following statements fail.
    inTransaction_ = Exec("BEGIN", {}, nullptr, error);
    return inTransaction_;
}

bool ServerRadPool::Commit(std::string& error) {
    // The flag has to be set still: otherwise Exec could connect again and send COMMIT to a
    // session without a transaction, which the server answers with a mere warning, and lost work
    // would look stored. Call this only after all statements succeeded, because the server turns
    // the COMMIT of a failed transaction into a rollback without reporting an error.
    const bool ok = Exec("COMMIT", {}, nullptr, error);
    inTransaction_ = false;
    return ok;
}

void ServerRadPool::Rollback() {
    inTransaction_ = false;
    // Without a connection there is nothing to undo: the server drops an open transaction together
    // with its session.
    if (!Connected()) return;
    // Exec sets passes_ anew, but the caller still has to learn about the failure that led here.
    const bool passes = passes_;
    std::string ignored;
    Exec("ROLLBACK", {}, nullptr, ignored);
    passes_ = passes;
}

bool ServerRadPool::SchemaVersion(int& version, std::string& error) {
    Rows rows;
    // to_regclass gives NULL for a missing table where a plain query would raise an error and
    // spoil the transaction Migrate is in. Version 0 means that no step has been taken.
    if (!Exec("SELECT to_regclass('quarnel_line.schema_version') IS NOT NULL", {}, &rows, error))
        return false;
    version = 0;
    if (rows.cells.empty() || rows.cells[0][0] != "t") return true;
    if (!Exec("SELECT coalesce(max(version), 0) FROM quarnel_line.schema_version", {}, &rows, error))
        return false;
    version = std::stoi(rows.cells.at(0).at(0).value_or("0"));
    return true;
}

bool ServerRadPool::Migrate(std::string& error) {
    // All steps run in one transaction, and PostgreSQL undoes CREATE TABLE like other changes, so
    // a failing step leaves the old version whole. The lock makes a second program that starts at
    // the same time wait and then find the finished version.
    const int target = static_cast<int>(SchemaSteps().size());
    if (!Begin(error)) return false;
    int version = 0;
    const bool ok =
        Exec("SELECT pg_advisory_xact_lock($1::integer, 0)", {std::to_string(kSchemaLock)}, nullptr, error) &&
        Exec("CREATE SCHEMA IF NOT EXISTS quarnel_line", {}, nullptr, error) &&
        Exec("CREATE TABLE IF NOT EXISTS quarnel_line.schema_version (version integer PRIMARY KEY,"
             " taken_at timestamptz NOT NULL DEFAULT now())",
             {}, nullptr, error) &&
        SchemaVersion(version, error);
    if (!ok) {
        Rollback();
        return false;
    }
    // Tables of a later version may not fit the statements here, so nothing is touched. Waiting
    // does not cure this, hence passes_ is false.
    if (version > target) {
        Rollback();
        passes_ = false;
        error = "the RAD pool's tables are of version " + std::to_string(version) +
                ", newer than this program's (" + std::to_string(target) +
                "): run the line with a newer quarnel-cli";
        return false;
    }
    // From version 0 with one step known, step 1 runs SchemaSteps()[0] and records version 1. At
    // the target version the loop does nothing.
    for (int step = version + 1; step <= target; ++step) {
        for (const char* sql : SchemaSteps()[static_cast<std::size_t>(step - 1)])
            if (!Exec(sql, {}, nullptr, error)) {
                Rollback();
                return false;
            }
        if (!Exec("INSERT INTO quarnel_line.schema_version (version) VALUES ($1::integer)",
                  {std::to_string(step)}, nullptr, error)) {
            Rollback();
            return false;
        }
    }
    return Commit(error);
}

// Connects and updates the tables but claims no station, so Ranges, Reservations and Results can
// be asked while a line runs under the same name.
bool ServerRadPool::Open(std::string& error) {
    std::string why;
    if (!Connect(why) || !Migrate(why)) {
        error = "the RAD pool (" + Masked(conninfo_) + "): " + why;
        return false;
    }
    return true;
}

bool ServerRadPool::TakeStation(std::string& error) {
    Rows rows;
    // Tries once without waiting. The lock belongs to the session and not to a transaction, so it
    // lasts until the connection closes and leaves nothing to clean up after a crash.
    if (!Exec("SELECT pg_try_advisory_lock($1::integer, hashtext($2))",
              {std::to_string(kStationLock), station_}, &rows, error))
        return false;
    if (rows.cells.empty() || rows.cells[0][0] != "t") {
        error = "another line runs as station " + station_ + " on the RAD pool";
        return false;
    }
    return true;
}

bool ServerRadPool::Start(const std::string&, bool releaseUnfinished, std::vector<std::string>& notes,
                          std::string& error) {
    if (station_.empty()) {
        error = "the station has no name";
        return false;
    }
    if (!Open(error)) return false;
    if (!TakeStation(error)) return false;
    // Set once the station is held; from here on Exec claims it again on each new connection.
    started_ = true;
    // The ranges of all runs add up in the shared table. The pair is its primary key, so giving
    // the same range again changes nothing.
    for (const auto& [first, last] : numbers_.Ranges())
        if (!Exec("INSERT INTO quarnel_line.rad_ranges (first_rad, last_rad, added_by)"
                  " VALUES ($1::integer, $2::integer, $3) ON CONFLICT DO NOTHING",
                  {std::to_string(first), std::to_string(last), station_}, nullptr, error))
            return false;
    std::vector<std::pair<long, long>> ranges;
    if (!Ranges(ranges, error)) return false;
    if (ranges.empty()) {
        error = "the RAD pool holds no RAD numbers yet: give them with --rad-range or --rad-list";
        return false;
    }
    Rows rows;
    // Only this station's reservations are listed and released, as other stations may be in the
    // middle of a download. The station lock keeps a second line from reserving under this name
    // between the query and the update.
    if (!Exec("SELECT rad, serial, port FROM quarnel_line.reservations"
              " WHERE station = $1 AND state = 'reserved' ORDER BY rad",
              {station_}, &rows, error))
        return false;
    for (const auto& r : rows.cells)
        notes.push_back(std::string(releaseUnfinished ? "released" : "kept") + ": RAD number " +
                        r[0].value_or("") + " reserved for " + r[1].value_or("") + " on " +
                        r[2].value_or("") + (releaseUnfinished ? "" : " (its download did not finish)"));
    if (releaseUnfinished && !rows.cells.empty() &&
        !Exec("UPDATE quarnel_line.reservations SET state = 'released', released_at = now()"
              " WHERE station = $1 AND state = 'reserved'",
              {station_}, nullptr, error))
        return false;
    notes.push_back("RAD numbers from " + Where() + ", station " + station_);
    // Called for its effect: it fills lastFree_, which FreeCount falls back on when the server
    // does not answer.
    FreeCount();
    return true;
}

bool ServerRadPool::Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string& error) {
    Rows rows;
    // A serial number has at most one unreleased row but may have many released ones. The held row
    // sorts first; without one, the newest released row is returned, so the caller has to check
    // the state.
    if (!Exec("SELECT rad, state, station, port FROM quarnel_line.reservations WHERE serial = $1"
              " ORDER BY (state <> 'released') DESC, id DESC LIMIT 1",
              {ServerText(serial)}, &rows, error))
        return false;
    record.reset();
    if (rows.cells.empty()) return true;
    const auto& r = rows.cells[0];
    RadRecord rec;
    rec.serial = serial;
    rec.rad = std::stol(r[0].value_or("0"));
    rec.state = StateOf(r[1].value_or(""));
    // Station and port together, since several stations can have a port of the same name.
    rec.port = r[2].value_or("") + ":" + r[3].value_or("");
    record = rec;
    return true;
}

std::optional<long> ServerRadPool::Reserve(const std::string& serialText, const std::string& portText,
                                           std::string& error) {
    const std::string serial = ServerText(serialText);
    const std::string port = ServerText(portText);
    if (!Begin(error)) return std::nullopt;
    auto fail = [&]() -> std::optional<long> {
        Rollback();
        return std::nullopt;
    };
    Rows rows;
    // The pool lock lasts until the transaction ends, so two stations cannot pick the same free
    // number. FOR UPDATE also holds the modem's row against Record, which does not take that lock.
    if (!Exec("SELECT pg_advisory_xact_lock($1::integer, 0)", {std::to_string(kPoolLock)}, nullptr, error) ||
        !Exec("SELECT id, rad, state, station, port FROM quarnel_line.reservations"
              " WHERE serial = $1 AND state <> 'released' FOR UPDATE",
              {serial}, &rows, error))
        return fail();
    long rad = 0;
    if (!rows.cells.empty()) {
        // The modem keeps its number; a finished one is being done again.
        const auto& r = rows.cells[0];
        rad = std::stol(r[1].value_or("0"));
        // A repeat from the same station and port finds the reservation as it should be and writes
        // nothing.
        if (!(r[2] == "reserved" && r[3] == station_ && r[4] == port) &&
            !Exec("UPDATE quarnel_line.reservations SET state = 'reserved', station = $2, port = $3,"
                  " reserved_at = now(), finished_at = NULL WHERE id = $1::bigint",
                  {r[0].value_or("0"), station_, port}, nullptr, error))
            return fail();
    } else {
        // The lowest number of the ranges that no modem holds: a range's first, or
        // the one after a held number.
        if (!Exec("SELECT c FROM (SELECT first_rad AS c FROM quarnel_line.rad_ranges"
                  " UNION SELECT rad + 1 FROM quarnel_line.reservations WHERE state <> 'released') AS "
                  "candidates"
                  " WHERE EXISTS (SELECT 1 FROM quarnel_line.rad_ranges r WHERE c BETWEEN r.first_rad AND "
                  "r.last_rad)"
                  " AND NOT EXISTS (SELECT 1 FROM quarnel_line.reservations h"
                  " WHERE h.state <> 'released' AND h.rad = c) ORDER BY c LIMIT 1",
                  {}, &rows, error))
            return fail();
        // The lowest free number is either a range's first or follows a held one, so no other
        // candidates are needed. With 100000 to 100009 given and 100000, 100001 and 100005 held,
        // the candidates are 100000, 100001, 100002 and 100006, and 100002 is taken. No row means
        // that each number of the ranges is held.
        if (rows.cells.empty()) {
            Rollback();
            passes_ = false;
            error = kNoRadLeft;
            return std::nullopt;
        }
        rad = std::stol(rows.cells[0][0].value_or("0"));
        if (!Exec("INSERT INTO quarnel_line.reservations (rad, serial, station, port, state)"
                  " VALUES ($1::integer, $2, $3, $4, 'reserved')",
                  {std::to_string(rad), serial, station_, port}, nullptr, error))
            return fail();
    }
    // The number is returned only once it is stored. If the answer to COMMIT is lost, the caller
    // gets nothing, and asking again finds the reservation if it was stored.
    if (!Commit(error)) return fail();
    return rad;
}

// The modem's reservation and the result row change in one transaction, so neither is stored
// without the other. A result other than "done" only adds its row and leaves the reservation as it
// is.
bool ServerRadPool::Record(LineRow& row, long sequence, std::string& error) {
    const std::string serial = ServerText(row.serial);
    const std::string port = ServerText(row.port);
    if (!Begin(error)) return false;
    if (row.result == "done") {
        Rows rows;
        if (!Exec("SELECT id, rad FROM quarnel_line.reservations WHERE serial = $1 AND state <> 'released'"
                  " FOR UPDATE",
                  {serial}, &rows, error)) {
            Rollback();
            return false;
        }
        // The row is changed before the insert below, so the failure is what gets stored, and the
        // call still returns true.
        if (rows.cells.empty() || rows.cells[0][1] != std::to_string(row.newRad)) {
            row.result = "failed";
            row.error = "the RAD pool holds no reservation of this number for the modem";
        } else if (!Exec("UPDATE quarnel_line.reservations SET state = 'finished', station = $2, port = $3,"
                         " finished_at = coalesce(finished_at, now()) WHERE id = $1::bigint",
                         {rows.cells[0][0].value_or("0"), station_, port}, nullptr, error)) {
            Rollback();
            return false;
        }
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
    // The id is the run's id with the sequence. A second try with the same sequence meets the
    // conflict and adds nothing, so a caller has to keep the sequence for a repeat and take a new
    // one for the next row. A new number of 0 is sent as empty text and stored as NULL.
    const bool ok =
        Exec("INSERT INTO quarnel_line.results (id, station, port, serial, model, family, old_rad, new_rad, "
             "entry,"
             " firmware, firmware_crc32, result, error, start, seconds) VALUES ($1, $2, $3, $4, $5::integer, "
             "$6, $7,"
             " NULLIF($8, '')::integer, $9, $10, $11, $12, $13, $14, $15::double precision)"
             " ON CONFLICT (id) DO NOTHING",
             {runId_ + "/" + std::to_string(sequence), station_, port, serial, std::to_string(row.model),
              ServerText(row.family), ServerText(row.oldRad), row.newRad ? std::to_string(row.newRad) : "",
              ServerText(row.entry), ServerText(row.firmware), ServerText(row.firmwareChecksum),
              ServerText(row.result), ServerText(row.error), ServerText(row.start), seconds},
             nullptr, error) &&
        Commit(error);
    if (!ok) Rollback();
    return ok;
}

bool ServerRadPool::Ranges(std::vector<std::pair<long, long>>& ranges, std::string& error) {
    Rows rows;
    // FreeCount relies on this order to join the ranges in one pass.
    if (!Exec("SELECT first_rad, last_rad FROM quarnel_line.rad_ranges ORDER BY first_rad, last_rad", {},
              &rows, error))
        return false;
    ranges.clear();
    for (const auto& r : rows.cells)
        ranges.emplace_back(std::stol(r[0].value_or("0")), std::stol(r[1].value_or("0")));
    return true;
}

// Counts over all ranges in the shared table, not just those given to this run. Errors are not
// reported; the last known count is returned instead.
std::uint64_t ServerRadPool::FreeCount() {
    std::vector<std::pair<long, long>> ranges;
    std::string error;
    Rows rows;
    if (!Ranges(ranges, error) ||
        !Exec("SELECT rad FROM quarnel_line.reservations WHERE state <> 'released'", {}, &rows, error))
        return lastFree_; // as it was when the server last answered
    // The ranges joined where they overlap, then the held numbers inside them taken off.
    std::vector<std::pair<long, long>> joined;
    for (const auto& r : ranges) {
        // The + 1 also joins ranges that only touch: 100000-100009, 100005-100019 and
        // 100020-100029 become 100000-100029. That is 30 numbers, and 3 held ones among them leave
        // 27.
        if (!joined.empty() && r.first <= joined.back().second + 1)
            joined.back().second = std::max(joined.back().second, r.second);
        else
            joined.push_back(r);
    }
    std::uint64_t n = 0;
    for (const auto& [first, last] : joined)
        n += static_cast<std::uint64_t>(last - first + 1);
    for (const auto& r : rows.cells) {
        const long rad = std::stol(r[0].value_or("0"));
        // A held number outside the ranges takes nothing off. Joined ranges do not overlap, so the
        // first match is the only one.
        for (const auto& [first, last] : joined)
            if (rad >= first && rad <= last && n > 0) {
                --n;
                break;
            }
    }
    lastFree_ = n;
    return n;
}

bool ServerRadPool::Reservations(std::vector<Reservation>& out, std::string& error) {
    Rows rows;
    // The time is that of the finish, or of the reservation while the download is unfinished, in
    // the same form as UtcTimeText gives.
    if (!Exec("SELECT rad, serial, station, port, state,"
              " to_char(coalesce(finished_at, reserved_at) AT TIME ZONE 'UTC', "
              "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"
              " FROM quarnel_line.reservations WHERE state <> 'released' ORDER BY rad",
              {}, &rows, error))
        return false;
    out.clear();
    for (const auto& r : rows.cells)
        out.push_back({std::stol(r[0].value_or("0")), r[1].value_or(""), r[2].value_or(""), r[3].value_or(""),
                       r[4].value_or(""), r[5].value_or("")});
    return true;
}

bool ServerRadPool::Results(std::vector<std::pair<std::string, LineRow>>& out, std::string& error) {
    Rows rows;
    // The columns are read by position below, so this list and the indexes have to change
    // together. A NULL new number comes back as 0, the value Record made it from.
    if (!Exec("SELECT station, port, serial, model, family, old_rad, coalesce(new_rad, 0), entry, firmware,"
              " firmware_crc32, result, error, start, seconds FROM quarnel_line.results ORDER BY "
              "recorded_at, id",
              {}, &rows, error))
        return false;
    out.clear();
    for (const auto& r : rows.cells) {
        LineRow row;
        row.port = r[1].value_or("");
        row.serial = r[2].value_or("");
        row.model = std::stoi(r[3].value_or("0"));
        row.family = r[4].value_or("");
        row.oldRad = r[5].value_or("");
        row.newRad = std::stol(r[6].value_or("0"));
        row.entry = r[7].value_or("");
        row.firmware = r[8].value_or("");
        row.firmwareChecksum = r[9].value_or("");
        row.result = r[10].value_or("");
        row.error = r[11].value_or("");
        row.start = r[12].value_or("");
        row.seconds = std::stod(r[13].value_or("0"));
        out.emplace_back(r[0].value_or(""), std::move(row));
    }
    return true;
}
