// A build without the PostgreSQL client library: the line keeps its numbers in the
// line folder's journal only; --pool says it is not part of this build.
#include "LinePool.h"

#include <CLI/CLI.hpp>

#include <cstring>

void AddPoolOptions(CLI::App& app, PoolChoice& choice) {
    app.add_option("--pool", choice.conninfo, "not part of this build (it has no PostgreSQL client library)")
        ->expected(0, 1);
}

bool PoolReportAsked(int, char**) {
    return false;
}

bool CheckPoolChoice(PoolChoice& choice, int argc, char** argv, std::string& error) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--pool", 6) == 0) choice.chosen = true;
    if (!choice.chosen) return true;
    error = "the shared RAD pool (--pool) is not part of this build (it has no PostgreSQL client library); "
            "the line keeps its numbers in the line folder";
    return false;
}

std::shared_ptr<RadPool> MakePool(const PoolChoice&, const RadNumbers&) {
    return nullptr;
}

int RunPoolReport(const PoolChoice&) {
    return 2;
}

int RunPoolAction(const PoolChoice&, const RadNumbers&, const std::string&, bool) {
    return 2;
}
