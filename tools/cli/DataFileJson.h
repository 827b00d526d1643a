#pragma once
// The readable form of a Norvane Data File: one JSON object with every entry, every
// parameter of the entry's record under its catalogue name with its value, and the
// network list. Exported from a data file and built back into one, the bytes come
// out as they went in. Building checks every value against the catalogue and names
// the entry, the parameter and the rule of each error. The form's JSON Schema is
// data/quarnel-datafile.schema.json (installed with the package).
#include "config/ConfigRecord.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace datafilejson {

// What the form holds at most (the text is outside input).
constexpr std::size_t kMaxTextBytes = 8u << 20;
constexpr int kMaxDepth = 16;
constexpr int kMaxNetworks = 1000;
constexpr std::size_t kMaxConfName = 255;
constexpr std::size_t kMaxExtra = 255;
constexpr std::size_t kMaxErrors = 50;
// The name of the form, in its "format" member.
inline constexpr const char* kFormat = "quarnel-datafile-1";

// The form of a whole data file.
nlohmann::ordered_json Export(DataFileRecords& file);
// The form as text for people: one member a line, lists of numbers (the pairs, the
// order table, the levels, the areas) on the member's line.
std::string ExportText(DataFileRecords& file);

// Builds the records from the form's text. False with the errors (each "entry N
// (model M FAM): PARAMETER: what is wrong") when any value breaks a rule; `out` is
// then incomplete and must not be written.
bool Build(const std::string& text, DataFileRecords& out, std::vector<std::string>& errors);

} // namespace datafilejson
