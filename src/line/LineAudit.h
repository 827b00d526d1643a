#pragma once
// quarnel-cli line --audit: a delivered batch checked without writing into a modem.
// On every port of the line, the modem there is compared with its entry of the data
// file (a copy of quarnel-cli per port runs the diff step on it, the same comparison
// as quarnel-cli diff modem DATA) and its RAD number with the one the line's journal
// or pool gives its serial number. One report row per port says "matches" or what
// differs; the rows go to standard output and to audit.csv and audit.jsonl in the
// line folder. Nothing is written into a modem and no number is reserved: the
// journal is only read.
#include "line/RadPool.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct LineAuditOptions {
    std::vector<std::string> ports; // COMn names or device paths
    std::string dataFile;
    std::string folder;
    std::string install; // where the boot images come from
    std::optional<std::string> modelName;
    std::shared_ptr<RadPool> pool; // a pool that stations share; none: the folder's journal
    bool quiet = false;
};

// One pass over the ports; the exit code: 0 when every modem matches, 6 when one
// differs, 3 when one could not be checked.
int RunLineAudit(const LineAuditOptions& options);
