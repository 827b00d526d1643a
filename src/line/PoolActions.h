#pragma once
// What a station does to the shared pool's batch without running a line: moves the
// journal of a line folder into it, gives back the RAD number of a serial number, or
// retires ranges so that no further number is given from them.
#include "line/LineStatus.h"

#include <string>

class ServerRadPool;

struct PoolAction {
    std::string import;        // a line folder whose journal moves into the pool
    std::string release;       // a serial number whose RAD number is given back
    bool modemCleared = false; // with release: the user says the modem does not hold it
    std::string retire;        // FIRST-LAST: the batch's ranges within it are retired
};

// Opens the pool and does the one action asked; what was done in `note`, else the
// reason in `error` (Refused).
LineStatus ApplyPoolAction(ServerRadPool& pool, const PoolAction& action, std::string& note, std::string& error);
