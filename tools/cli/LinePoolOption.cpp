// The line's shared RAD pool on a PostgreSQL server: its options, and the batch's
// report.
#include "LinePool.h"

#include "Help.h"
#include "LineCommand.h"
#include "line/PoolActions.h"
#include "line/PoolReport.h"
#include "line/BatchRegister.h"
#include "line/ServerRadPool.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// The password of a connection string given on the command line is blotted out of
// the process's arguments, where other users of the computer could read it.
void BlotPassword(char* arg) {
    std::string_view text(arg);
    auto blot = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < text.size(); ++i)
            arg[i] = '*';
    };
    if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        // postgresql://user:password@host/...
        const std::size_t start = scheme + 3;
        const std::size_t at = text.find('@', start);
        const std::size_t slash = text.find('/', start);
        if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
            const std::size_t colon = text.find(':', start);
            if (colon != std::string_view::npos && colon < at) blot(colon + 1, at);
        }
        // ...?password=secret&...
        for (std::size_t p = text.find("password=", start); p != std::string_view::npos;
             p = text.find("password=", p + 1)) {
            const std::size_t from = p + 9;
            const std::size_t end = text.find('&', from);
            blot(from, end == std::string_view::npos ? text.size() : end);
        }
        return;
    }
    // password=secret (or password = 'se cret') among key=value pairs
    for (std::size_t p = text.find("password"); p != std::string_view::npos;
         p = text.find("password", p + 1)) {
        std::size_t i = p + 8;
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::size_t end = i;
        if (end < text.size() && text[end] == '\'') {
            for (++end; end < text.size() && text[end] != '\''; ++end)
                if (text[end] == '\\') ++end;
        } else {
            while (end < text.size() && text[end] != ' ')
                ++end;
        }
        blot(i, end);
    }
}

// The pool as the command line names it: its batch, or a new one.
void Choose(ServerRadPool& pool, const PoolChoice& choice) {
    pool.SetBatchRegister(batch_register::DefaultPath());
    if (!choice.newBatch.empty()) pool.SetNewBatch(choice.newBatch);
    if (!choice.batch.empty()) pool.SetBatch(choice.batch);
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "station";
    return name;
}

} // namespace

void AddPoolOptions(CLI::App& app, PoolChoice& choice) {
    app.add_option("--pool", choice.conninfo,
                   "keep the RAD numbers and results on a PostgreSQL server that several stations share: "
                   "postgresql://USER@HOST/DB, or nothing for the PG* environment")
        ->expected(0, 1);
    app.add_option("--station", choice.station,
                   "this line's name among the stations (default: the host name)");
    app.add_option("--batch", choice.batch,
                   "with --pool: the batch this station works on (default: the one batch with numbers left)");
    app.add_option("--import", choice.import,
                   "with --pool: move the batch of the line folder FOLDER (its journal) into the pool and end");
    app.add_option("--retire-range", choice.retire,
                   "with --pool: give no further number from the batch's ranges within FIRST-LAST, and end");
    app.add_flag("--report", choice.report, "with --pool: show the whole batch and end");
    app.add_option("--csv", choice.csv, "with --report: write the batch's rows as CSV to FILE");
    app.add_option("--jsonl", choice.jsonl, "with --report: write the batch's rows as JSON lines to FILE");
}

bool PoolReportAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--report") == 0) return true;
    return false;
}

bool CheckPoolChoice(PoolChoice& choice, int argc, char** argv, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pool") == 0) {
            choice.chosen = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) BlotPassword(argv[i + 1]);
        } else if (std::strncmp(argv[i], "--pool=", 7) == 0) {
            choice.chosen = true;
            BlotPassword(argv[i] + 7);
        }
    }
    if (choice.chosen) {
#ifdef __linux__
        // The password is in this process's memory: no core dump, and no other
        // process of the user may read it (ptrace, /proc/PID/mem).
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    }
    if ((!choice.batch.empty() || !choice.import.empty() || !choice.retire.empty()) && !choice.chosen) {
        error = "--batch, --import and --retire-range work on a shared pool: give it with --pool";
        return false;
    }
    if ((choice.report || !choice.csv.empty() || !choice.jsonl.empty()) && !choice.chosen) {
        error = "--report, --csv and --jsonl read the batch of a shared pool: give it with --pool";
        return false;
    }
    if ((!choice.csv.empty() || !choice.jsonl.empty()) && !choice.report) {
        error = "--csv and --jsonl go with --report";
        return false;
    }
    if (choice.station.empty()) choice.station = HostName();
    return true;
}

std::shared_ptr<RadPool> MakePool(const PoolChoice& choice, const RadNumbers& numbers) {
    if (!choice.chosen) return nullptr;
    auto pool = std::make_shared<ServerRadPool>(choice.conninfo, choice.station, numbers);
    Choose(*pool, choice);
    return pool;
}

int RunPoolAction(const PoolChoice& choice, const RadNumbers& numbers, const std::string& release,
                  bool modemCleared) {
    ServerRadPool pool(choice.conninfo, choice.station, numbers);
    Choose(pool, choice);
    PoolAction action;
    action.import = choice.import;
    action.release = release;
    action.modemCleared = modemCleared;
    action.retire = choice.retire;
    std::string error, note;
    const LineStatus status = ApplyPoolAction(pool, action, note, error);
    if (status != LineStatus::Ok) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", error.c_str());
        return LineExitCode(status);
    }
    std::printf("%s\n", note.c_str());
    return kExitOk;
}

int RunPoolReport(const PoolChoice& choice) {
    ServerRadPool pool(choice.conninfo, choice.station, RadNumbers());
    std::string error;
    if (!pool.Open(error)) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", error.c_str());
        return kExitFile;
    }
    return LineExitCode(PrintPoolReport(pool, choice.csv, choice.jsonl, stdout, "quarnel-cli line"));
}
