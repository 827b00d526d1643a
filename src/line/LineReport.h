#pragma once
// The report of a production line: one row per modem the line met, appended to
// report.csv and report.jsonl in the line folder as the modem's result comes in
// (a later run adds its rows to the same files).
#include "platform/LineFiles.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct LineRow {
    std::string port;
    std::string serial;
    int model = 0;
    std::string family;
    std::string oldRad;   // "" when it could not be read
    long newRad = 0;      // 0 when none was written
    std::string entry;    // data file and entry used ("sample.rcf: model 60 family RKx")
    std::string firmware; // firmware file, "" when none
    std::string firmwareChecksum;
    std::string result; // "done", "failed", "finished before"
    std::string error;
    std::string start; // UTC time the modem was met
    double seconds = 0;
    std::string note;  // what else the operator should know ("written with ... as its backup")
    // Filled in by the line when it records the row:
    std::string end;        // UTC time of the result
    std::string station;    // the computer the line runs on
    std::string version;    // of the program
    std::string dataSha256; // of the data file as the line read it at its start
    std::string runId;      // one run of the line
    bool recovered = false; // written at a later start: the line ended between the finish and the row
};

class LineReport {
public:
    static constexpr const char* kCsvName = "report.csv";
    static constexpr const char* kJsonName = "report.jsonl";

    ~LineReport();
    // Opens both files of the folder for appending (the CSV header written when
    // the file is new); a last row torn by a kill or a power cut is cut off, and a
    // CSV with the columns of an earlier version is kept as report-N.csv and a new
    // one begun. False with the reason.
    bool Open(const std::string& folder, std::string& error);
    // Appends the row to both files; it is on the disk when this returns true.
    bool Add(const LineRow& row, std::string& error);
    // What Open cut off as torn (0: nothing), and where it put an earlier CSV ("").
    std::size_t TornBytes() const { return tornBytes_; }
    const std::string& RenamedTo() const { return renamedTo_; }

    static std::string CsvHeader();
    static std::string CsvLine(const LineRow& row);
    static std::string JsonLine(const LineRow& row);
    // Reads the rows of a JSON-lines report (lines that do not read are skipped).
    static std::vector<LineRow> ReadJson(const std::string& path);
    // A row's fields but its port from one JSON line's object; false when one is
    // missing or of the wrong kind.
    static bool FieldsFromJson(const nlohmann::json& j, LineRow& row);

private:
    platform::DurableAppendFile csv_;
    platform::DurableAppendFile json_;
    std::size_t tornBytes_ = 0;
    std::string renamedTo_;
};

// True when JSON text nests objects and arrays deeper than `depth`, found without
// parsing it. Copying, comparing or writing out a JSON value goes one level deeper
// into the stack for each level of it: text nested without end must not become one.
bool JsonNestsDeeper(std::string_view text, int depth);

// CRC-32 (the common polynomial 0xEDB88320) of a file as 8 hex digits; "" when it
// cannot be read.
std::string FileChecksum(const std::string& path);

// A serial number as a file name: characters other than letters, digits, '-', '_'
// and '.' become '-' ("012/34/567890" -> "012-34-567890"); never empty, never "."
// or "..".
std::string SerialFileName(const std::string& serial);
