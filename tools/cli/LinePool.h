#pragma once
// Where the production line keeps its RAD numbers: the line folder's journal (always
// there), or a pool on a PostgreSQL server that several stations share (--pool,
// when the build has the PostgreSQL client library).
#include "line/RadPool.h"

#include <memory>
#include <string>

namespace CLI {
class App;
}

struct PoolChoice {
    bool chosen = false;  // --pool given
    std::string conninfo; // its connection string; "" for the PG* environment
    std::string station;  // this line's name among the stations (default: the host name)
    bool report = false;  // --report: the whole batch, no line run
    std::string csv, jsonl;
    std::string batch;    // --batch: the batch this station works on
    std::string newBatch; // --new-batch: a batch made in the pool at the start
    std::string import;   // --import FOLDER: the folder's journal moved into the pool, no line run
    std::string retire;   // --retire-range FIRST-LAST: no further number from it, no line run
};

// Adds the pool's options to the line's command line.
void AddPoolOptions(CLI::App& app, PoolChoice& choice);
// Whether the command line asks for the batch's report (before it is parsed, so
// that the line's own options are not asked for).
bool PoolReportAsked(int argc, char** argv);
// After parsing: the usage error in `error`, or true.
bool CheckPoolChoice(PoolChoice& choice, int argc, char** argv, std::string& error);
// The pool chosen (null: the line folder's journal).
std::shared_ptr<RadPool> MakePool(const PoolChoice& choice, const RadNumbers& numbers);
// quarnel-cli line --pool ... --report: the exit code.
int RunPoolReport(const PoolChoice& choice);
// quarnel-cli line --pool ... with --import, --retire-range or --release SERIAL
// (modemCleared: --modem-cleared): the exit code.
int RunPoolAction(const PoolChoice& choice, const RadNumbers& numbers, const std::string& release,
                  bool modemCleared);
