// A build without the PostgreSQL client library: the line keeps its numbers in the
// line folder's journal only; --pool says it is not part of this build.
#include "LinePool.h"

#include <CLI/CLI.hpp>

void AddPoolOptions(CLI::App& app, PoolChoice& choice) {
    app.add_flag("--pool", choice.chosen, "not part of this build (it has no PostgreSQL client library)");
}

bool PoolReportAsked(int, char**) {
    return false;
}

bool CheckPoolChoice(PoolChoice& choice, int, char**, std::string& error) {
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
