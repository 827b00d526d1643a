#pragma once
// The whole batch of a shared RAD pool, as one report: every station and port with
// its modems done, failed and finished before, the numbers used, held by modems
// whose download did not finish, and left. The result rows can be written as the
// line's CSV and JSON-lines reports (the port as STATION:PORT).
#include "line/LineStatus.h"

#include <cstdio>
#include <string>

class ServerRadPool;

// Prints the batch to `out` and writes the rows to csvPath / jsonPath when they are
// given. File failures and an unreachable pool are reported on stderr, each line
// beginning with `name`.
LineStatus PrintPoolReport(ServerRadPool& pool, const std::string& csvPath, const std::string& jsonPath,
                           std::FILE* out, const std::string& name = "line");
