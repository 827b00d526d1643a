#pragma once
// A comparison of two configurations as the command line shows it: as text lines
// ("PARAMETER: OLD -> NEW") and as one JSON value. The diff step, write-config (what
// it changed in the modem) and the line's audit all show theirs this way.
#include "config/ConfigDiff.h"

#include <nlohmann/json.hpp>

#include <string>

// The lines of the differences (none when there are none), each ending in a line
// feed, every one after `indent`. Per-modem values are shown whether they differ or
// not, marked when they do not count.
std::string DiffText(const ConfigDiff& d, bool strict, const std::string& indent);
// {"differences": N, "parameters": [{name, old, new}], "networks": [...],
//  "per_modem": [...], "files": [...]}
nlohmann::ordered_json DiffJson(const ConfigDiff& d, bool strict);
// The changed parameters on one line ("ScanTimeParam 14 -> 20, network 6688 added"),
// "" when nothing counts.
std::string DiffSummary(const ConfigDiff& d, bool strict);
