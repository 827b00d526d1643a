/*
 * Keeps the RAD pool in a PostgreSQL database that several stations share. After the session
 * settings, every statement goes through Exec, which connects again when needed, bounds the wait
 * and sets passes_ to tell a failure that may pass from one that is for good. Start brings the
 * tables up to date, takes the station's lock for the life of the session, and then settles the
 * batch and its ranges in one transaction. After that a modem goes through Reserve, Writing and
 * Record in that order, while Release gives a number back. Advisory locks keep the stations apart,
 * and the rows of the reservations table, not memory, say who holds what.
 */
#include "line/ServerRadPool.h"

#include "line/BatchRegister.h"

#include "line/LineReport.h"
#include "line/RadJournal.h"

#include "platform/LineFiles.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

// Advisory lock keys of the pool: a station's own name, the reservations (one at a
// time across stations), the schema's upgrade.
constexpr int kStationLock = 0x51524c31;
// Taken with pg_advisory_xact_lock and 0 as its second key, so the commit, the rollback or the end
// of the session frees it. The station lock is a session lock instead, with the hash of the
// station's name as its second key.
constexpr int kPoolLock = 0x51524c32;
// Held for one transaction as well: of two stations that start together, the second waits here
// until the first one's upgrade is committed.
constexpr int kSchemaLock = 0x51524c33;

// How long a statement may take before the server counts as out of reach.
constexpr int kStatementSeconds = 20;

// The steps of the schema, in order; step N brings it to version N. Only ever add.
const std::vector<std::vector<const char*>>& SchemaSteps() {
    // The two partial unique indexes carry the pool's main rule: among the rows that are not
    // released, a number appears once and a serial number appears once. Released rows fall outside
    // both, so they stay as history while their number is given out again. Step 2 drops the state
    // check by the name PostgreSQL gave it in step 1 (table, column, "check"), so neither name can
    // change in step 1.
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
        {
            // "writing": the modem may hold the number (sent before its first byte).
            "ALTER TABLE quarnel_line.reservations DROP CONSTRAINT reservations_state_check",
            "ALTER TABLE quarnel_line.reservations ADD CONSTRAINT reservations_state_check"
            " CHECK (state IN ('reserved', 'writing', 'finished', 'released'))",
            // Ranges belong to a batch and can be retired; the numbers of an earlier
            // version make the batch "earlier".
            "CREATE TABLE quarnel_line.batches (name text PRIMARY KEY,"
            " created_at timestamptz NOT NULL DEFAULT now(), created_by text NOT NULL)",
            "ALTER TABLE quarnel_line.rad_ranges ADD COLUMN batch text REFERENCES quarnel_line.batches (name),"
            " ADD COLUMN retired_at timestamptz",
            "ALTER TABLE quarnel_line.reservations ADD COLUMN batch text",
            "INSERT INTO quarnel_line.batches (name, created_by) SELECT 'earlier', 'upgrade'"
            " WHERE EXISTS (SELECT 1 FROM quarnel_line.rad_ranges)"
            " OR EXISTS (SELECT 1 FROM quarnel_line.reservations)",
            "UPDATE quarnel_line.rad_ranges SET batch = 'earlier' WHERE batch IS NULL",
            "UPDATE quarnel_line.reservations SET batch = 'earlier' WHERE batch IS NULL",
            "ALTER TABLE quarnel_line.rad_ranges ALTER COLUMN batch SET NOT NULL",
        },
    };
    return steps;
}

// Errors after which asking again later may succeed: the connection, the server
// shutting down or starting, too many connections, a conflict between transactions.
bool Passes(const char* sqlstate) {
    // An error without a code counts as for good here. A lost connection often has none, but Exec
    // finds that by the state of the connection and marks it as passing itself.
    if (!sqlstate) return false;
    // The whole class "08" is matched by its first two characters, so 08006 passes. The others are
    // matched in full: a unique violation, 23505, is in neither group and is for good.
    const std::string s = sqlstate;
    // 55P03: a lock not had within lock_timeout; 25P03: a session ended by the
    // server for sitting in a transaction.
    return s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03" || s == "53300" ||
           s == "40001" || s == "40P01" || s == "55P03" || s == "25P03";
}

// A server's message on one line: line breaks and tabs as single spaces.
std::string Trimmed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
        // Dropping a blank at the start or after another blank leaves at most one at the end,
        // which the loop below removes. "ERROR:  no\tlock\n" becomes "ERROR: no lock".
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Any text but the first three states reads as Released, the empty text that stands for a NULL
// included. A state added to the table's check needs its line here, or its number would look given
// back.
RadRecord::State StateOf(const std::string& s) {
    if (s == "reserved") return RadRecord::State::Reserved;
    if (s == "writing") return RadRecord::State::Writing;
    if (s == "finished") return RadRecord::State::Finished;
    return RadRecord::State::Released;
}

} // namespace

// The run's id is made once per object and begins the id of each result row, so the same sequence
// number recorded twice by this object is the same row. The time alone has whole seconds; the 16
// random hex digits keep apart two runs that a station starts within one second.
ServerRadPool::ServerRadPool(std::string conninfo, std::string station, RadNumbers numbers)
    : conninfo_(std::move(conninfo)), station_(ServerText(station)), numbers_(std::move(numbers)) {
    std::random_device random;
    char id[40];
    std::snprintf(id, sizeof id, "%08x%08x", random(), random());
    runId_ = station_ + "/" + UtcTimeText() + "/" + id;
}

// Closing the session also frees the station's lock on the server and undoes a transaction still
// open.
ServerRadPool::~ServerRadPool() {
    if (conn_) PQfinish(conn_);
}

// Makes any bytes fit for a text parameter: well-formed UTF-8 is copied, and each byte that is not
// part of it becomes U+FFFD. A zero byte is replaced too, because the parameters go as C strings
// and would end there. The same input gives the same output, so a serial number must pass through
// here both when it is stored and when it is looked for.
std::string ServerRadPool::ServerText(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The length comes from the high bits of the first byte: 0xE2 >> 4 is 14, so three bytes.
        // A continuation byte such as 0x82 in first place matches no case and gets 0, which is
        // malformed.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked against the end of the text before any following byte is read, so
        // a sequence cut off at the end is replaced and not read past.
        bool ok = len > 0 && i + len <= n && c != 0;
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xC0) == 0x80;
        // 0xC0 and 0xC1 would spell a character below 0x80 in two bytes, which UTF-8 forbids.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            // Below 0x800 two bytes would have been enough, and 0xD800 to 0xDFFF are the
            // surrogates of UTF-16, which are no characters of their own.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned cp =
                ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            // Four bytes are right only from 0x10000 up to 0x10FFFF, the last code point of
            // Unicode.
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so the bytes after it are judged afresh. E2 82 41
            // gives two replacement characters and then "A": the letter behind a broken sequence
            // is kept.
            ++i;
        }
    }
    return out;
}

// Describes a connection string for messages. It is rebuilt from libpq's parsed options, so a URI
// also comes out as key=value pairs, in libpq's order: a host and a password give "host=db
// password=****".
std::string ServerRadPool::Masked(const std::string& conninfo) {
    if (conninfo.empty()) return "the PG* environment";
    char* why = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
    if (!options) {
        // libpq's reason is freed unread, because it can quote the string and with it the
        // password.
        if (why) PQfreemem(why);
        return "(a connection string that does not read)";
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        // libpq returns its whole table of options; the ones the string does not set have a null
        // value.
        if (!o->val || !*o->val) continue;
        if (!out.empty()) out += ' ';
        const bool secret = std::strcmp(o->keyword, "password") == 0 || std::strchr(o->dispchar, '*');
        out += std::string(o->keyword) + "=" + (secret ? std::string("****") : std::string(o->val));
    }
    PQconninfoFree(options);
    return out.empty() ? "the PG* environment" : out;
}

// With a live session this names what libpq really connected to, defaults and environment
// included. Without one it falls back to the masked string, so the text can change when the
// connection drops.
std::string ServerRadPool::Where() const {
    std::string where;
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        const char* host = PQhost(conn_);
        where = std::string("database ") + PQdb(conn_) + " on " + (host ? host : "?") + " port " +
                PQport(conn_) + " as " + PQuser(conn_);
    } else {
        where = Masked(conninfo_);
    }
    return "the RAD pool (" + where + ")";
}

// What libpq said, without the password of the connection string in it (libpq
// quotes parts of a string it cannot read).
std::string ServerRadPool::Scrubbed(const std::string& conninfo, std::string text) {
    // The secrets come from the parsed options, so the string must be one that libpq reads.
    // Connect refuses any other before it, or Exec after it, gets here with a message.
    std::vector<std::string> secrets;
    if (char* why = nullptr; PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why)) {
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (o->val && *o->val && (std::strcmp(o->keyword, "password") == 0 || std::strchr(o->dispchar, '*')))
                secrets.emplace_back(o->val);
        PQconninfoFree(options);
    } else if (why) {
        PQfreemem(why);
    }
    for (const std::string& secret : secrets)
        for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
            text.replace(at, secret.size(), "****");
    return text;
}

// Leaves conn_ either as a session with its settings made or as null, never half set up. An
// earlier session is closed first and its station lock goes with it, which is why Exec takes the
// station again after calling this.
bool ServerRadPool::Connect(std::string& error) {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    if (!conninfo_.empty()) {
        // A string libpq cannot read is refused with our own words: its message
        // quotes the string, password and all.
        char* why = nullptr;
        PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), &why);
        if (why) PQfreemem(why);
        if (!options) {
            // Asking again cannot mend a string that does not read, so this failure is for good,
            // unlike a server that does not answer.
            passes_ = false;
            error = "the connection string of --pool does not read (give postgresql://USER@HOST/DB with "
                    "special characters percent-encoded, or key=value pairs)";
            return false;
        }
        PQconninfoFree(options);
    }
    // A connection string's own values win over ours. Keepalives notice a station
    // gone from the network within half a minute, not the system's two hours.
    const char* keys[] = {"connect_timeout",  "application_name", "keepalives",      "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "dbname",       nullptr};
    // Keepalives begin after 10 s of silence and give up after 3 probes 5 s apart: 10 + 3 * 5 = 25
    // s. The two arrays are matched by position, so a key added above needs its value at the same
    // place here. A null dbname is passed over, and libpq then uses its environment.
    const char* values[] = {"5", "quarnel-cli line", "1", "10", "5", "3",
                            conninfo_.empty() ? nullptr : conninfo_.c_str(), nullptr};
    // The 1 has libpq read dbname as a whole connection string. Settings it finds there replace
    // those listed before it, so dbname must stay last for the user's own values to win.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        passes_ = true;
        error = "cannot connect to " + Masked(conninfo_) + ": " +
                (conn_ ? Scrubbed(conninfo_, Trimmed(PQerrorMessage(conn_))) : std::string("out of memory"));
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    // By default libpq prints notices to stderr. The IF NOT EXISTS statements of Migrate raise
    // them at each start once the schema is there, so they are swallowed.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // The session protects the other stations: a transaction left open (a station
    // gone mid-way) ends, a lock not had in time fails (and is asked again), the
    // server's side of the connection notices a dead peer, and a commit is on the
    // disk when it returns.
    PGresult* r = PQexec(conn_, SessionSettings().c_str());
    // The settings go as one string of several statements. The server stops at the first that
    // fails and PQexec returns the last result, so this one check covers them all.
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string why = ok ? "" : Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (r) PQclear(r);
    if (!ok) {
        // A setting that a live server refuses would be refused again; only a connection that
        // broke meanwhile is worth another try.
        passes_ = PQstatus(conn_) != CONNECTION_OK;
        error = "the RAD pool's session cannot be set up: " + why;
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    return true;
}

// Settings belong to a session and are lost with it, so Connect makes them each time. The lock
// timeout also bounds the waits for advisory locks and shows up as 55P03, which Passes lets
// through. With synchronous_commit on, Reserve and Writing may treat a returned commit as recorded
// durably.
std::string ServerRadPool::SessionSettings() {
    return "SET idle_in_transaction_session_timeout = '" + std::to_string(kIdleInTransactionSeconds) +
           "s'; SET lock_timeout = '" + std::to_string(kLockSeconds) +
           "s'; SET synchronous_commit = on; SET tcp_keepalives_idle = 10;"
           " SET tcp_keepalives_interval = 5; SET tcp_keepalives_count = 3";
}

// This is libpq's last known state and costs no traffic: a server that vanished still counts as
// connected until a statement fails.
bool ServerRadPool::Connected() {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

// Runs one statement with its parameters sent apart from the SQL text. Rows come back as text,
// with nullopt for NULL. On false, error holds the reason and passes_ its kind. Outside a
// transaction a lost connection is made again first, so a caller may simply repeat a call that
// failed in passing.
bool ServerRadPool::Exec(const std::string& sql, const std::vector<std::string>& params, Rows* out,
                         std::string& error) {
    // A statement that succeeds leaves this false. A refusal that a caller then draws from the
    // rows, such as a station already taken, is therefore for good without being marked so.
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
        // started_ is set only once Start holds the station, so the first connection does not come
        // this way. TakeStation asks through Exec itself, which works because the connection is up
        // again by now.
        if (started_ && !TakeStation(error)) {
            // The server may not have noticed yet that the old session is dead and may still keep
            // its lock, so the refusal can pass. The new connection is closed so that the next
            // call has to take the station again and cannot work without it. conn_ may be null
            // here already, which PQfinish accepts.
            passes_ = true;
            PQfinish(conn_);
            conn_ = nullptr;
            return false;
        }
    }
    // These pointers look into params, which must outlive the send. As C strings they end at a
    // zero byte, so free text goes through ServerText first.
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // Reads libpq's message before closing the connection, since the message belongs to it.
    // Dropping conn_ makes the next call outside a transaction connect afresh.
    auto lost = [&](const std::string& what) {
        passes_ = true;
        error = what + (conn_ ? ": " + Scrubbed(conninfo_, Trimmed(PQerrorMessage(conn_))) : std::string());
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    };
    // Sent without waiting, because PQexec would block for as long as the server is silent. No
    // parameter types are given, so the server infers them; hence the casts such as $1::integer in
    // the statements. The last 0 asks for results as text.
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0))
        return lost("the RAD pool's server cannot be asked");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStatementSeconds);
    bool ok = true;
    std::string failure;
    for (;;) {
        while (PQisBusy(conn_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // The cancel request is a courtesy, so that the server does not work on for nobody;
            // its outcome is not looked at. The connection is closed either way, because a late
            // answer would otherwise be taken for that of the next statement.
            if (left <= 0) {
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
            // Waits at most a second at a time and then looks at the deadline again: with 20000 ms
            // left it waits 1000, with 300 left it waits 300. A signal (EINTR) only leads to
            // another round.
            const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (n < 0 && errno != EINTR) return lost("the connection to the RAD pool's server is gone");
            if (n > 0 && !PQconsumeInput(conn_))
                return lost("the connection to the RAD pool's server is gone");
        }
        // Read until libpq returns null, after an error too: it takes no new statement before the
        // last result is fetched.
        PGresult* r = PQgetResult(conn_);
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            if (out && status == PGRES_TUPLES_OK) {
                // The caller's rows are replaced only when rows arrive. After a failure, or a
                // statement that returns none, they still hold what they held before.
                out->cells.clear();
                for (int row = 0; row < PQntuples(r); ++row) {
                    std::vector<std::optional<std::string>> cells;
                    // PQgetvalue gives an empty string for NULL as well, so PQgetisnull has to be
                    // asked to tell the two apart.
                    for (int col = 0; col < PQnfields(r); ++col)
                        cells.push_back(PQgetisnull(r, row, col)
                                            ? std::nullopt
                                            : std::optional<std::string>(PQgetvalue(r, row, col)));
                    out->cells.push_back(std::move(cells));
                }
            }
        } else if (ok) {
            // The first error is the one reported; the loop goes on only to drain what is left.
            ok = false;
            passes_ = Passes(PQresultErrorField(r, PG_DIAG_SQLSTATE));
            failure = Trimmed(PQresultErrorMessage(r));
            if (failure.empty()) failure = Trimmed(PQerrorMessage(conn_));
        }
        PQclear(r);
    }
    // A server that shuts down can send an error and close the session at once. The lost
    // connection outweighs the error's own code, so the failure passes.
    if (!Connected()) {
        if (ok) failure = "the connection to the RAD pool's server is gone";
        return lost(failure);
    }
    if (!ok) error = "the RAD pool: " + failure;
    return ok;
}

// The flag is still false while BEGIN is sent, so this may connect again; once it is true, Exec
// refuses to. Each caller must then end with Commit or Rollback.
bool ServerRadPool::Begin(std::string& error) {
    inTransaction_ = Exec("BEGIN", {}, nullptr, error);
    return inTransaction_;
}

// When the connection breaks during COMMIT, nobody here knows whether it took effect. The callers
// can be repeated: Reserve finds the number under the serial number, and Record meets its own
// result id. Do not call this after a failed statement: the server would roll back and still
// answer without an error.
bool ServerRadPool::Commit(std::string& error) {
    const bool ok = Exec("COMMIT", {}, nullptr, error);
    inTransaction_ = false;
    return ok;
}

// Without a connection there is nothing to send, since the server undoes the transaction with the
// session. passes_ is kept, so the failure that led here decides whether the line asks again.
// After a failed COMMIT this only earns a warning from the server, which Connect has silenced.
void ServerRadPool::Rollback() {
    inTransaction_ = false;
    if (!Connected()) return;
    const bool passes = passes_;
    std::string ignored;
    Exec("ROLLBACK", {}, nullptr, ignored);
    passes_ = passes;
}

// to_regclass gives NULL for a missing table where a plain SELECT would fail. Inside Migrate's
// transaction such an error would spoil the statements that follow. A missing or empty table is
// version 0.
bool ServerRadPool::SchemaVersion(int& version, std::string& error) {
    Rows rows;
    if (!Exec("SELECT to_regclass('quarnel_line.schema_version') IS NOT NULL", {}, &rows, error))
        return false;
    version = 0;
    // A boolean arrives as the text "t" or "f".
    if (rows.cells.empty() || rows.cells[0][0] != "t") return true;
    if (!Exec("SELECT coalesce(max(version), 0) FROM quarnel_line.schema_version", {}, &rows, error))
        return false;
    version = std::stoi(rows.cells.at(0).at(0).value_or("0"));
    return true;
}

// Runs at each Open, all steps in one transaction. PostgreSQL can undo table changes, so a step
// that fails leaves the tables as they were and not half upgraded.
bool ServerRadPool::Migrate(std::string& error) {
    const int target = static_cast<int>(SchemaSteps().size());
    if (!Begin(error)) return false;
    int version = 0;
    // The lock comes first: IF NOT EXISTS alone does not keep two sessions from creating the same
    // thing at once, and the version must be read after any other station's upgrade is finished.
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
    // An older program does not know what the newer tables mean, so it stops before it touches a
    // reservation.
    if (version > target) {
        Rollback();
        passes_ = false;
        error = "the RAD pool's tables are of version " + std::to_string(version) +
                ", newer than this program's (" + std::to_string(target) +
                "): run the line with a newer quarnel-cli";
        return false;
    }
    // Step N is at index N - 1. With version 1 and two steps, only SchemaSteps()[1] runs and then
    // 2 is recorded; with version 2 the loop does nothing.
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

// Takes no station and chooses no batch. started_ stays false, so a later reconnect in Exec does
// not take a station either.
bool ServerRadPool::Open(std::string& error) {
    std::string why;
    if (!Connect(why) || !Migrate(why)) {
        error = "the RAD pool (" + Masked(conninfo_) + "): " + why;
        return false;
    }
    return true;
}

bool ServerRadPool::TakeStation(std::string& error) {
    // A lock whose session sits in a transaction is the lock of a station gone
    // mid-way: the server ends that session (idle_in_transaction_session_timeout)
    // and the lock is taken over then. One held by a working session is refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStationWaitSeconds);
    // Each round tries the lock without waiting, and only when that fails asks who holds it. The
    // lock then stays with this session until it is unlocked or the session ends.
    for (;;) {
        Rows rows;
        if (!Exec("SELECT pg_try_advisory_lock($1::integer, hashtext($2))",
                  {std::to_string(kStationLock), station_}, &rows, error))
            return false;
        if (!rows.cells.empty() && rows.cells[0][0] == "t") return true;
        // pg_locks shows a lock of two integer keys with the first as classid, the second as objid
        // and objsubid 2. The hash can be negative, while these columns are unsigned; the cast to
        // oid keeps the same 32 bits.
        if (!Exec("SELECT a.pid, coalesce(host(a.client_addr), 'local'), a.state,"
                  " to_char(a.backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"
                  " FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                  " WHERE l.locktype = 'advisory' AND l.granted AND l.classid = $1::integer::oid"
                  " AND l.objid = hashtext($2)::oid AND l.objsubid = 2",
                  {std::to_string(kStationLock), station_}, &rows, error))
            return false;
        // Matching the beginning also takes in "idle in transaction (aborted)". A line at work
        // between two statements shows as "idle" and is refused at once.
        const bool going = !rows.cells.empty() && rows.cells[0][2].value_or("").rfind("idle in transaction", 0) == 0;
        if (!going || std::chrono::steady_clock::now() > deadline) {
            error = "another line runs as station " + station_ + " on the RAD pool";
            if (!rows.cells.empty())
                error += " (session " + rows.cells[0][0].value_or("") + " from " + rows.cells[0][1].value_or("") +
                         " since " + rows.cells[0][3].value_or("") + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Sets batch_ from the first that applies: the new batch to create, the batch named, or the only
// one in the pool with ranges not retired. It runs inside the caller's transaction under the pool
// lock, so a batch created here goes again if a later step fails.
bool ServerRadPool::ChooseBatch(std::string& error) {
    Rows rows;
    if (newBatch_) {
        if (numbers_.Empty()) {
            error = "a new batch needs its RAD numbers (--rad-range or --rad-list)";
            return false;
        }
        // A name that is taken is no error here but an empty answer: DO NOTHING returns no row. A
        // plain unique violation would reach the operator as the server's own message.
        if (!Exec("INSERT INTO quarnel_line.batches (name, created_by) VALUES ($1, $2)"
                  " ON CONFLICT DO NOTHING RETURNING name",
                  {*newBatch_, station_}, &rows, error))
            return false;
        if (rows.cells.empty()) {
            passes_ = false;
            error = "the RAD pool has a batch " + *newBatch_ + " already: name a new batch anew, or work on it "
                    "with --batch " + *newBatch_;
            return false;
        }
        batch_ = *newBatch_;
        return true;
    }
    if (!batch_.empty()) {
        if (!Exec("SELECT 1 FROM quarnel_line.batches WHERE name = $1", {batch_}, &rows, error)) return false;
        if (rows.cells.empty()) {
            passes_ = false;
            error = "the RAD pool has no batch " + batch_ + " (a new one is started with --new-batch)";
            return false;
        }
        return true;
    }
    // The batch that still has numbers to give, when there is one.
    if (!Exec("SELECT DISTINCT batch FROM quarnel_line.rad_ranges WHERE retired_at IS NULL ORDER BY batch", {},
              &rows, error))
        return false;
    // One candidate is taken without asking. With two or more, a guess could give this station
    // another batch's numbers, so they are listed instead. Batches whose ranges are all retired do
    // not count.
    if (rows.cells.size() == 1) {
        batch_ = rows.cells[0][0].value_or("");
        return true;
    }
    passes_ = false;
    if (rows.cells.empty()) {
        error = "the RAD pool holds no batch with RAD numbers: start one with --new-batch NAME and its "
                "--rad-range or --rad-list";
    } else {
        error = "the RAD pool holds several batches: name this station's with --batch (";
        for (std::size_t i = 0; i < rows.cells.size(); ++i)
            error += (i ? ", " : "") + rows.cells[i][0].value_or("");
        error += ")";
    }
    return false;
}

bool ServerRadPool::AddRanges(std::string& error) {
    // Numbers of another batch are refused; a range the batch has is taken as it is.
    for (const auto& [first, last] : numbers_.Ranges()) {
        Rows rows;
        // Two ranges overlap when each begins no later than the other ends. Retired ranges are not
        // left out, so their numbers cannot come in again under another batch.
        if (!Exec("SELECT batch, first_rad, last_rad FROM quarnel_line.rad_ranges"
                  " WHERE first_rad <= $2::integer AND last_rad >= $1::integer ORDER BY first_rad",
                  {std::to_string(first), std::to_string(last)}, &rows, error))
            return false;
        bool have = false;
        for (const auto& r : rows.cells) {
            const long f = std::stol(r[1].value_or("0")), l = std::stol(r[2].value_or("0"));
            // Within its own batch a range is accepted only when a range already there covers it
            // whole. If the batch has 100000-100999, giving 100000-100499 again adds nothing, but
            // giving 100000-101999 is refused; the added part, 101000-101999, has to be given by
            // itself.
            if (r[0] == batch_ && f <= first && l >= last) {
                have = true;
                continue;
            }
            passes_ = false;
            // The larger start and the smaller end bound the shared part: 100500-101500 given
            // against 100000-100999 reports 100500-100999.
            error = "RAD numbers " + std::to_string(std::max(f, first)) + "-" + std::to_string(std::min(l, last)) +
                    " are batch " + r[0].value_or("") + "'s already (" + std::to_string(f) + "-" +
                    std::to_string(l) + "): a batch's numbers are its own";
            return false;
        }
        if (!have && !Exec("INSERT INTO quarnel_line.rad_ranges (first_rad, last_rad, added_by, batch)"
                           " VALUES ($1::integer, $2::integer, $3, $4)",
                           {std::to_string(first), std::to_string(last), station_, batch_}, nullptr, error))
            return false;
    }
    return true;
}

// Claims the batch's ranges in the register for this pool. It runs before the caller's commit and
// on the same session, so it sees the ranges just added, and a refusal undoes them together with
// the batch. The pool is named by database, host and port, without the user that Where adds.
bool ServerRadPool::RegisterBatch(const std::string& movedFolder, std::string& error) {
    if (register_.empty() || numbers_.Empty()) return true; // nothing added from here
    // Retired ranges too: the modems that hold their numbers are in the field.
    Rows rows;
    if (!Exec("SELECT first_rad, last_rad FROM quarnel_line.rad_ranges WHERE batch = $1 ORDER BY first_rad",
              {batch_}, &rows, error))
        return false;
    RadNumbers ranges;
    for (const auto& r : rows.cells)
        if (!ranges.Add(std::stol(r[0].value_or("0")), std::stol(r[1].value_or("0")), error)) return false;
    std::string where;
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        const char* host = PQhost(conn_);
        where = std::string("database ") + PQdb(conn_) + " on " + (host ? host : "?") + " port " + PQport(conn_);
    } else {
        where = Masked(conninfo_);
    }
    if (batch_register::ClaimForPool(register_, where, batch_, ranges, movedFolder, error)) return true;
    // The statement before succeeded and the refusal is not the server's, so waiting for the
    // server would not help.
    passes_ = false;
    return false;
}

// The folder is not used, since this pool lives on the server. The station is taken before
// anything is changed for the batch, so a second line under the same name is refused before it can
// release the first one's reservations.
bool ServerRadPool::Start(const std::string&, bool releaseUnfinished, std::vector<std::string>& notes,
                          std::string& error) {
    if (station_.empty()) {
        error = "the station has no name";
        return false;
    }
    // Done before connecting: a number given twice is refused without the server, and AddRanges
    // gets sorted ranges that do not overlap each other.
    if (!numbers_.Normalise(error)) return false;
    if (!Open(error)) return false;
    if (!TakeStation(error)) return false;
    // From here on Exec takes the station again whenever it has to reconnect, StartBatch's
    // statements included.
    started_ = true;
    // A start that fails leaves the station free for the next try.
    auto giveUp = [&] {
        // The unlock goes through Exec, which resets passes_, so the kind of the real failure is
        // kept around it. started_ is cleared as well, or a later reconnect would take the station
        // back.
        const bool passes = passes_;
        std::string ignored;
        started_ = false;
        if (Connected()) Exec("SELECT pg_advisory_unlock($1::integer, hashtext($2))",
                              {std::to_string(kStationLock), station_}, nullptr, ignored);
        passes_ = passes;
        return false;
    };
    if (!StartBatch(releaseUnfinished, notes, error)) return giveUp();
    return true;
}

// The batch and its ranges are settled in one transaction. The old reservations are looked at
// after its commit, so a failure there leaves the batch in the pool.
bool ServerRadPool::StartBatch(bool releaseUnfinished, std::vector<std::string>& notes, std::string& error) {
    if (!Begin(error)) return false;
    // The pool lock comes before the overlap check. The table's key stops only an identical range,
    // so two stations adding overlapping ranges at the same moment would otherwise both pass the
    // check.
    if (!Exec("SELECT pg_advisory_xact_lock($1::integer, 0)", {std::to_string(kPoolLock)}, nullptr, error) ||
        !ChooseBatch(error) || !AddRanges(error) || !RegisterBatch("", error) || !Commit(error)) {
        const bool passes = passes_;
        Rollback();
        passes_ = passes;
        return false;
    }
    // Cleared only after the commit. A start that failed before it must create the batch again,
    // while one repeated after it would be refused because the name exists; batch_ then leads to
    // the same batch.
    newBatch_.reset();
    Rows rows;
    // A batch named with --batch can exist with all its ranges retired. This asks for ranges, not
    // for free numbers: a batch whose numbers are all held still starts and fails later in
    // Reserve.
    if (!Exec("SELECT 1 FROM quarnel_line.rad_ranges WHERE batch = $1 AND retired_at IS NULL LIMIT 1", {batch_},
              &rows, error))
        return false;
    if (rows.cells.empty()) {
        error = "batch " + batch_ + " of the RAD pool has no RAD numbers left to give: give them with "
                "--rad-range or --rad-list";
        return false;
    }
    // Chosen by station and not by batch, so what this station left unfinished in an earlier batch
    // is reported too.
    if (!Exec("SELECT rad, serial, port, state FROM quarnel_line.reservations"
              " WHERE station = $1 AND state IN ('reserved', 'writing') ORDER BY rad",
              {station_}, &rows, error))
        return false;
    for (const auto& r : rows.cells) {
        // A number being written is kept even with releaseUnfinished, because the modem may
        // already answer to it.
        if (r[3] == "writing")
            notes.push_back("kept: RAD number " + r[0].value_or("") + " written into " + r[1].value_or("") +
                            " on " + r[2].value_or("") + " (the modem may hold it): put the modem on again, or "
                            "--release " + r[1].value_or("") + " --modem-cleared once it holds it no more");
        else
            notes.push_back(std::string(releaseUnfinished ? "released" : "kept") + ": RAD number " +
                            r[0].value_or("") + " reserved for " + r[1].value_or("") + " on " +
                            r[2].value_or("") +
                            (releaseUnfinished ? " (nothing was written to it)" : " (nothing was written to it yet)"));
    }
    // The rows read above include those being written; the condition on 'reserved' is what keeps
    // this update off them.
    if (releaseUnfinished && !rows.cells.empty() &&
        !Exec("UPDATE quarnel_line.reservations SET state = 'released', released_at = now()"
              " WHERE station = $1 AND state = 'reserved'",
              {station_}, nullptr, error))
        return false;
    notes.push_back("RAD numbers from " + Where() + ", station " + station_ + ", batch " + batch_);
    // Called for its side effect: it fills lastFree_, which later calls return when the server
    // cannot be asked.
    FreeCount();
    return true;
}

// Finds the number a serial number holds, or else its newest released row. The partial index
// allows one row that is not released, so putting that first decides it. The record carries the
// serial number as it was asked for, and its port reads "station:port". No row at all is a success
// with an empty record.
bool ServerRadPool::Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string& error) {
    Rows rows;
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
    rec.port = r[2].value_or("") + ":" + r[3].value_or("");
    record = rec;
    return true;
}

// Gives a modem the number it holds or the batch's lowest free one, in one transaction under the
// pool lock. Asking twice for one serial number gives the same number, so the call can be repeated
// after a failure that passed. A number given back counts as free and can go to the next modem.
std::optional<long> ServerRadPool::Reserve(const std::string& serialText, const std::string& portText,
                                           std::string& error) {
    const std::string serial = ServerText(serialText);
    const std::string port = ServerText(portText);
    if (!Begin(error)) return std::nullopt;
    auto fail = [&]() -> std::optional<long> {
        const bool passes = passes_;
        Rollback();
        passes_ = passes;
        return std::nullopt;
    };
    Rows rows;
    // Without the pool lock two stations could choose the same lowest number, and the unique index
    // would fail one of them for good. FOR UPDATE is needed besides, because Writing and Record
    // change this row without taking the pool lock.
    if (!Exec("SELECT pg_advisory_xact_lock($1::integer, 0)", {std::to_string(kPoolLock)}, nullptr, error) ||
        !Exec("SELECT id, rad, state, station, port FROM quarnel_line.reservations"
              " WHERE serial = $1 AND state <> 'released' FOR UPDATE",
              {serial}, &rows, error))
        return fail();
    long rad = 0;
    if (!rows.cells.empty()) {
        // The modem keeps its number. One that may hold it or is finished keeps its
        // state (a redo leaves a finished number finished); a reservation follows
        // the modem to its new port. A number being written at another station
        // that works stays there: a board here with that serial number is another
        // one that reads alike.
        const auto& r = rows.cells[0];
        rad = std::stol(r[1].value_or("0"));
        bool works = false;
        // Three ways out: if the other station cannot be checked, works is still false and the
        // call fails with that error; if it works, the serial number is refused; if its lock is
        // free, the number is handed on here. The row keeps the old station until Writing changes
        // it.
        if (r[2] == "writing" && r[3] != station_ &&
            (!StationWorks(r[3].value_or(""), works, error) || works)) {
            if (!works) return fail();
            Rollback();
            passes_ = false;
            error = std::string(kInWorkElsewhere) + "serial number " + serialText + " is in work at station " +
                    r[3].value_or("") + " on " + r[4].value_or("") +
                    " already: two modems that tell one serial number get no RAD number; nothing was written";
            return std::nullopt;
        }
        // Writing accepts a reservation only from the station and port it is recorded for, so a
        // modem that moved needs its row changed here first. Nothing is written when it is where
        // it was.
        if (r[2] == "reserved" && !(r[3] == station_ && r[4] == port) &&
            !Exec("UPDATE quarnel_line.reservations SET station = $2, port = $3, reserved_at = now()"
                  " WHERE id = $1::bigint",
                  {r[0].value_or("0"), station_, port}, nullptr, error))
            return fail();
    } else {
        // The lowest number of the batch's ranges that no modem holds: a range's
        // first, or the one after a held number.
        if (!Exec("SELECT c FROM (SELECT first_rad AS c FROM quarnel_line.rad_ranges"
                  " WHERE batch = $1 AND retired_at IS NULL"
                  " UNION SELECT rad + 1 FROM quarnel_line.reservations WHERE state <> 'released') AS "
                  "candidates"
                  " WHERE EXISTS (SELECT 1 FROM quarnel_line.rad_ranges r WHERE r.batch = $1 AND"
                  " r.retired_at IS NULL AND c BETWEEN r.first_rad AND r.last_rad)"
                  " AND NOT EXISTS (SELECT 1 FROM quarnel_line.reservations h"
                  " WHERE h.state <> 'released' AND h.rad = c) ORDER BY c LIMIT 1",
                  {batch_}, &rows, error))
            return fail();
        if (rows.cells.empty()) {
            Rollback();
            passes_ = false;
            error = kNoRadLeft;
            return std::nullopt;
        }
        // With the range 100000-100999 and 100000, 100001 and 100003 held, the candidates are
        // 100000, 100001, 100002 and 100004; the lowest one not held is 100002. When 100999 is
        // held its successor 101000 lies outside the range and drops out.
        rad = std::stol(rows.cells[0][0].value_or("0"));
        if (!Exec("INSERT INTO quarnel_line.reservations (rad, serial, station, port, state, batch)"
                  " VALUES ($1::integer, $2, $3, $4, 'reserved', $5)",
                  {std::to_string(rad), serial, station_, port, batch_}, nullptr, error))
            return fail();
    }
    // The number leaves this method only after the commit. If the answer is lost, the caller gets
    // none, and its next call finds the row in case the commit did take effect.
    if (!Commit(error)) return fail();
    return rad;
}

// Looks whether any session holds that station's lock, without trying to take it. A station counts
// as working until the server has ended its session, even if its machine is already gone.
bool ServerRadPool::StationWorks(const std::string& station, bool& works, std::string& error) {
    Rows rows;
    if (!Exec("SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted"
              " AND classid = $1::integer::oid AND objid = hashtext($2)::oid AND objsubid = 2)",
              {std::to_string(kStationLock), station}, &rows, error))
        return false;
    works = !rows.cells.empty() && rows.cells[0][0] == "t";
    return true;
}

// Must succeed before the first byte goes to the modem. A repeated call from the same port
// succeeds and leaves the state alone. A number being written or finished at a station whose lock
// is free is taken over, with this station and port put in the row.
bool ServerRadPool::Writing(const std::string& serialText, long rad, const std::string& portText,
                            std::string& error) {
    const std::string serial = ServerText(serialText);
    const std::string port = ServerText(portText);
    Rows rows;
    // One statement, committed (synchronous_commit) before it returns. A
    // reservation another port or station took over since it was made (a board
    // there reads alike), or a number being written at another station that works,
    // is not written here; nor is a finished one redone while the station that
    // finished it works (its modem may be on that station's port still).
    if (!Exec("UPDATE quarnel_line.reservations AS h SET state = CASE WHEN state = 'reserved' THEN 'writing'"
              " ELSE state END, station = $3, port = $4"
              " WHERE serial = $1 AND rad = $2::integer AND state <> 'released'"
              " AND (state <> 'reserved' OR (station = $3 AND port = $4))"
              " AND (state = 'reserved' OR station = $3 OR NOT EXISTS (SELECT 1 FROM pg_locks l"
              " WHERE l.locktype = 'advisory' AND l.granted AND l.classid = $5::integer::oid"
              " AND l.objid = hashtext(h.station)::oid AND l.objsubid = 2)) RETURNING id",
              {serial, std::to_string(rad), station_, port, std::to_string(kStationLock)}, &rows, error))
        return false;
    // A row comes back only when all the conditions held at the moment of the update, so check and
    // change cannot be parted by another station.
    if (!rows.cells.empty()) return true;
    // The update does not say which condition failed. This second look only chooses the message:
    // no such reservation, or one that belongs elsewhere.
    if (!Exec("SELECT station, port FROM quarnel_line.reservations"
              " WHERE serial = $1 AND rad = $2::integer AND state <> 'released'",
              {serial, std::to_string(rad)}, &rows, error))
        return false;
    passes_ = false;
    if (rows.cells.empty()) {
        error = "the RAD pool holds no reservation of RAD number " + std::to_string(rad) + " for " + serialText;
        return false;
    }
    const auto& r = rows.cells[0];
    error = std::string(kInWorkElsewhere) + "serial number " + serialText + " is in work at " +
            (r[0] == station_ ? std::string() : "station " + r[0].value_or("") + " on ") + r[1].value_or("") +
            " already: two modems that tell one serial number get no RAD number; nothing was written";
    return false;
}

// The row is found by serial number alone, whichever station or batch it belongs to. The pool lock
// keeps Reserve from handing this number on before the release is committed.
bool ServerRadPool::Release(const std::string& serialText, bool modemCleared, std::string& error) {
    const std::string serial = ServerText(serialText);
    if (!Begin(error)) return false;
    Rows rows;
    auto fail = [&](const std::string& why) {
        // An empty reason means that a statement failed, and Exec's error and passes_ stand. A
        // reason given is a refusal by the pool's own rules and is for good.
        const bool passes = why.empty() ? passes_ : false;
        Rollback();
        passes_ = passes;
        if (!why.empty()) error = why;
        return false;
    };
    if (!Exec("SELECT pg_advisory_xact_lock($1::integer, 0)", {std::to_string(kPoolLock)}, nullptr, error) ||
        !Exec("SELECT id, rad, state, station, port FROM quarnel_line.reservations"
              " WHERE serial = $1 AND state <> 'released' FOR UPDATE",
              {serial}, &rows, error))
        return fail("");
    if (rows.cells.empty()) return fail(serialText + " holds no RAD number in " + Where());
    const auto& r = rows.cells[0];
    const std::string rad = r[1].value_or("");
    if (r[2] == "finished")
        return fail(serialText + " is finished with RAD number " + rad +
                    ": a finished modem keeps its number for good");
    if (r[2] == "writing" && !modemCleared)
        return fail("modem " + serialText + " may hold RAD number " + rad +
                    " (its configuration was being written on " + r[3].value_or("") + ":" + r[4].value_or("") +
                    "): put it on the line again to finish it, or clear the modem and confirm with --release " +
                    serialText + " --modem-cleared");
    // The row stays with its times. Being released takes it out of both unique indexes and out of
    // Reserve's check, which is all it takes to free the number.
    if (!Exec("UPDATE quarnel_line.reservations SET state = 'released', released_at = now() WHERE id = $1::bigint",
              {r[0].value_or("0")}, nullptr, error) ||
        !Commit(error))
        return fail("");
    return true;
}

// Retires the ranges of this batch that lie wholly within first..last and counts ranges, not
// numbers. With the range 100000-100999, asking for 100000-100499 retires nothing and still
// succeeds with 0. Numbers that modems hold stay theirs.
bool ServerRadPool::Retire(long first, long last, long& retired, std::string& error) {
    Rows rows;
    retired = 0;
    if (!Exec("UPDATE quarnel_line.rad_ranges SET retired_at = now() WHERE batch = $1 AND retired_at IS NULL"
              " AND first_rad >= $2::integer AND last_rad <= $3::integer RETURNING first_rad",
              {batch_, std::to_string(first), std::to_string(last)}, &rows, error))
        return false;
    retired = static_cast<long>(rows.cells.size());
    return true;
}

// Moves a folder's journal into the pool: batch, ranges and held numbers in one transaction, then
// the journal is renamed. If the program stops between the two, the pool has everything already,
// and a second import is refused because the batch exists.
bool ServerRadPool::Import(const std::string& folder, std::string& note, std::string& error) {
    // Read as it is: the numbers given go to the pool, not into the journal.
    RadJournal journal{RadNumbers()};
    std::string why;
    if (!journal.Open(folder, false, why)) {
        error = why;
        return false;
    }
    const RadNumbers given = numbers_;
    // A journal's own numbers win over the ones given, which count only when it names none.
    if (journal.Numbers().Empty() && !given.Empty()) numbers_ = given; // an earlier version's journal
    else numbers_ = journal.Numbers();
    if (numbers_.Empty()) {
        error = journal.Where() + " names no RAD numbers (a journal of an earlier version): give its "
                "--rad-range or --rad-list";
        return false;
    }
    const std::string name = !journal.BatchName().empty() ? journal.BatchName()
                             : newBatch_                  ? *newBatch_
                                                          : std::string();
    if (name.empty()) {
        error = journal.Where() + " names no batch (a journal of an earlier version): name it with --new-batch";
        return false;
    }
    // Makes ChooseBatch create the batch under this name and refuse one that is there, so a
    // journal is not mixed into an existing batch.
    newBatch_ = name;
    if (!Begin(error)) return false;
    auto fail = [&]() {
        const bool passes = passes_;
        Rollback();
        passes_ = passes;
        return false;
    };
    if (!Exec("SELECT pg_advisory_xact_lock($1::integer, 0)", {std::to_string(kPoolLock)}, nullptr, error) ||
        !ChooseBatch(error) || !AddRanges(error))
        return fail();
    std::error_code absolute;
    const std::filesystem::path movedFolder = std::filesystem::absolute(folder, absolute);
    // Without an absolute path the folder is registered as it was given; that alone does not stop
    // the move.
    if (!RegisterBatch(absolute ? folder : movedFolder.lexically_normal().string(), error)) return fail();
    long moved = 0;
    for (const RadRecord& r : journal.Records()) {
        // A released record holds no number. Inserting it is not needed to keep the number from
        // being given out twice.
        if (r.state == RadRecord::State::Released) continue;
        Rows rows;
        // The conflict names no index, so it covers both: the number held by another modem and the
        // modem holding another number. Unfinished reservations keep their state, so one being
        // written still needs its modem cleared. They now belong to this station.
        if (!Exec("INSERT INTO quarnel_line.reservations (rad, serial, station, port, state, batch, finished_at)"
                  " VALUES ($1::integer, $2, $3, $4, $5, $6, CASE WHEN $5 = 'finished' THEN now() END)"
                  " ON CONFLICT DO NOTHING RETURNING id",
                  {std::to_string(r.rad), ServerText(r.serial), station_, ServerText(r.port), StateName(r.state),
                   batch_},
                  &rows, error))
            return fail();
        if (rows.cells.empty()) {
            error = "RAD number " + std::to_string(r.rad) + " of " + r.serial +
                    " is held in the RAD pool already (or the modem holds another there): nothing was moved";
            // One clash undoes the whole move. fail puts back the value of passes_ from the last
            // statement, so it is set to false after it and not before.
            fail();
            passes_ = false;
            return false;
        }
        ++moved;
    }
    if (!Commit(error)) return fail();
    newBatch_.reset();
    // The journal gives out nothing any more: the pool has its numbers now.
    const std::string from = journal.Where();
    const std::string to = from + ".moved-to-pool";
    std::error_code ec;
    // The rename comes after the commit: the other way round, a failed commit would leave the
    // numbers in neither place. Under the new name RadJournal, which looks for kFileName, no
    // longer finds it.
    std::filesystem::rename(from, to, ec);
    if (ec || !platform::SyncFile(to, why)) {
        error = "batch " + name + " is in the RAD pool now, but " + from + " cannot be set aside (" +
                (ec ? ec.message() : why) + "): remove it by hand so that it gives out no number";
        return false;
    }
    note = "batch " + name + " moved into " + Where() + ": " + std::to_string(moved) +
           " numbers held by modems; the journal is kept as " + to;
    return true;
}

// Finishes the reservation and stores the result in one transaction, so the pool does not show a
// number as finished without its result row. A result other than "done" leaves the reservation as
// it is, and the modem keeps its number for the next try.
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
        // The row belongs to the caller, so its report shows the failure too. It is still stored
        // below, so that the attempt is not lost. On a redo the reservation is finished already;
        // coalesce keeps the time of the first finish.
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
    // A row sent again after a lost answer has the same id and is passed over, which still counts
    // as success. A newRad of 0 goes as an empty text that NULLIF turns into NULL; Results reads
    // it back as 0.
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

// The ranges of all batches, the retired ones included, unlike FreeCount.
bool ServerRadPool::Ranges(std::vector<std::pair<long, long>>& ranges, std::string& error) {
    Rows rows;
    if (!Exec("SELECT first_rad, last_rad FROM quarnel_line.rad_ranges ORDER BY first_rad, last_rad", {},
              &rows, error))
        return false;
    ranges.clear();
    for (const auto& r : rows.cells)
        ranges.emplace_back(std::stol(r[0].value_or("0")), std::stol(r[1].value_or("0")));
    return true;
}

// Counts the numbers of the ranges not retired and takes off those held. It cannot report a
// failure, so when the server does not answer it returns the last known count, which may be out of
// date.
std::uint64_t ServerRadPool::FreeCount() {
    std::vector<std::pair<long, long>> ranges;
    std::string error;
    Rows rows;
    // The station's batch, or (for the report) every batch: the ranges not retired.
    Rows rangeRows;
    if (!Exec("SELECT first_rad, last_rad FROM quarnel_line.rad_ranges WHERE retired_at IS NULL"
              " AND ($1 = '' OR batch = $1) ORDER BY first_rad, last_rad",
              {batch_}, &rangeRows, error) ||
        !Exec("SELECT rad FROM quarnel_line.reservations WHERE state <> 'released'", {}, &rows, error))
        return lastFree_; // as it was when the server last answered
    for (const auto& r : rangeRows.cells)
        ranges.emplace_back(std::stol(r[0].value_or("0")), std::stol(r[1].value_or("0")));
    // The ranges joined where they overlap, then the held numbers inside them taken off.
    std::vector<std::pair<long, long>> joined;
    // The ranges come sorted by their first number, so comparing with the last joined one is
    // enough. 100000-100999 and 101000-101099 touch (101000 <= 100999 + 1) and become
    // 100000-101099, which is 1100 numbers.
    for (const auto& r : ranges) {
        if (!joined.empty() && r.first <= joined.back().second + 1)
            joined.back().second = std::max(joined.back().second, r.second);
        else
            joined.push_back(r);
    }
    std::uint64_t n = 0;
    for (const auto& [first, last] : joined)
        n += static_cast<std::uint64_t>(last - first + 1);
    // The query returns held numbers of all batches, and one outside these ranges must not lower
    // the count. With 1100 numbers and 100001 and 200000 held, 1099 are free.
    for (const auto& r : rows.cells) {
        const long rad = std::stol(r[0].value_or("0"));
        for (const auto& [first, last] : joined)
            if (rad >= first && rad <= last && n > 0) {
                --n;
                break;
            }
    }
    lastFree_ = n;
    return n;
}

// Lists the held numbers of all stations. The time is that of finishing, or of reserving while
// unfinished. The fields are filled by position, so the columns and the struct must keep the same
// order.
bool ServerRadPool::Reservations(std::vector<Reservation>& out, std::string& error) {
    Rows rows;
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

// Returns each stored result with its station, oldest first; the id settles the order of rows with
// the same time. Columns are read by position, so one added to the SELECT belongs at its end or
// shifts the indexes below.
bool ServerRadPool::Results(std::vector<std::pair<std::string, LineRow>>& out, std::string& error) {
    Rows rows;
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
