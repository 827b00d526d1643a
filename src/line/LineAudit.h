#pragma once
// The line's audit: a delivered batch checked without writing into a modem. On every
// port of the line, the modem there is compared with its entry of the data file (a
// copy of the program per port compares it, as its diff of the modem with the data
// file does) and its RAD number with the one the line's journal or pool gives its
// serial number. One report row per port says "matches" or what differs; the rows
// go to standard output and to audit.csv and audit.jsonl in the line folder. Nothing
// is written into a modem and no number is reserved: the journal is only read.
#include "line/LineStatus.h"
#include "line/RadPool.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct LineAuditOptions {
    std::vector<std::string> ports; // COMn names or device paths
    std::string dataFile;           // the data file the modems are compared with (its name goes in the rows)
    std::string folder;
    std::shared_ptr<RadPool> pool; // a pool that stations share; none: the folder's journal
    bool quiet = false;
    std::string name = "line --audit"; // how the audit's messages on standard error begin
    // The program that checks a port ("": this one) and its arguments for a port: it
    // prints JSON objects, one a line, each with its "step": "prepare", "detect" (the
    // modem's "serial_number", "model", "family") and "diff" (its "result", "ok" or
    // "differs", its "message", and the "diff" itself).
    std::string checkProgram;
    std::function<std::vector<std::string>(const std::string& port)> checkArguments;
};

// One pass over the ports: Ok when every modem matches, Differs when one differs,
// ModemFailed when one could not be checked.
LineStatus RunLineAudit(const LineAuditOptions& options);
