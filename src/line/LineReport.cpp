/*
 * Keeps the finished rows of the line in two reports in one folder, a CSV for spreadsheets and a
 * file with one JSON object a line, and reads rows back from the JSON. Open comes before Add: it
 * finds where the whole rows of each file end and sees to the CSV's header. The JSON form of a row
 * also travels in the workers' result messages, so a change of its keys touches both. The rest are
 * helpers for nesting depth, file names and checksums.
 */
#include "line/LineReport.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A CSV field: quoted when it holds a separator, a quote or a line break; a field
// that a spreadsheet would take as a formula gets a leading apostrophe.
std::string CsvField(const std::string& text) {
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =1,2 becomes
    // "'=1,2". A quote within the text is doubled: a"b becomes "a""b".
    std::string t = text;
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r'))
        t.insert(0, "'");
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (char c : t) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

} // namespace

LineReport::~LineReport() = default;

namespace {

// Binary mode keeps the byte counts equal to those on the disk, which matters because Open passes
// them on as file positions. A file that cannot be opened reads as empty.
std::string ReadAll(const std::string& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes of the whole rows at the start of a report: a last row without its line
// end was torn by a kill or a power cut while it was written. In the CSV a line end
// inside quotes belongs to its field.
std::size_t WholeRows(const std::string& text, bool csv) {
    // For "a,b\nc" the result is 4 and the last byte counts as torn. A doubled quote inside a
    // field flips the state twice and so changes nothing; a quote left open by a torn row keeps
    // the line ends after it from counting.
    std::size_t good = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (csv && text[i] == '"') quoted = !quoted;
        if (text[i] == '\n' && !quoted) good = i + 1;
    }
    return good;
}

} // namespace

bool LineReport::Open(const std::string& folder, std::string& error) {
    const std::string csvPath = folder + "/" + kCsvName;
    const std::string jsonPath = folder + "/" + kJsonName;
    bool exists = false;
    std::string csv = ReadAll(csvPath, exists);
    std::size_t keep = WholeRows(csv, true);
    tornBytes_ = csv.size() - keep;
    // A report of an earlier version, with other columns, is kept as it is and a
    // new one begun.
    if (keep > 0 && csv.compare(0, CsvHeader().size() + 1, CsvHeader() + "\n") != 0) {
        // Takes the first number not yet in use, so reports set aside earlier keep their names.
        for (int n = 1;; ++n) {
            const std::string aside = folder + "/report-" + std::to_string(n) + ".csv";
            std::error_code ec;
            if (std::filesystem::exists(aside, ec)) continue;
            std::filesystem::rename(csvPath, aside, ec);
            if (ec) {
                error = csvPath + ": " + ec.message();
                return false;
            }
            renamedTo_ = aside;
            break;
        }
        // The old file has moved away, so the new one starts at position 0 and gets a header
        // below.
        keep = 0;
    }
    if (!csv_.Open(csvPath, static_cast<std::int64_t>(keep), error)) return false;
    // Nothing kept means a new or empty file, one just set aside, or one whose header itself was
    // torn; each needs the header before its first row.
    if (keep == 0 && !csv_.Append(CsvHeader() + "\n", error)) return false;
    // The JSON report is not set aside when columns change: its rows name their fields, and
    // FieldsFromJson accepts rows without the later ones.
    const std::string json = ReadAll(jsonPath, exists);
    const std::size_t keepJson = WholeRows(json, false);
    tornBytes_ += json.size() - keepJson;
    return json_.Open(jsonPath, static_cast<std::int64_t>(keepJson), error);
}

// The JSON row is tried only once the CSV row has gone in, so after a false the CSV may already
// hold the row.
bool LineReport::Add(const LineRow& row, std::string& error) {
    std::string why;
    // Each row is on the disk before the line goes on, as the journal's records are.
    if (!csv_.Append(CsvLine(row) + "\n", why) || !json_.Append(JsonLine(row) + "\n", why)) {
        error = "the report cannot be written: " + why;
        return false;
    }
    return true;
}

// The names must stay in the order of the fields in CsvLine. Open compares this text with the
// first line of an existing report, so any change here makes it set that report aside.
std::string LineReport::CsvHeader() {
    return "port,serial_number,model,family,old_rad,new_rad,entry,firmware,firmware_crc32,result,error,start,"
           "seconds,note,end,station,version,data_sha256,run_id,recovered";
}

std::string LineReport::CsvLine(const LineRow& r) {
    const std::string fields[] = {r.port,
                                  r.serial,
                                  r.model ? std::to_string(r.model) : "",
                                  r.family,
                                  r.oldRad,
                                  r.newRad ? std::to_string(r.newRad) : "",
                                  r.entry,
                                  r.firmware,
                                  r.firmwareChecksum,
                                  r.result,
                                  r.error,
                                  r.start,
                                  Seconds(r.seconds),
                                  r.note,
                                  r.end,
                                  r.station,
                                  r.version,
                                  r.dataSha256,
                                  r.runId,
                                  r.recovered ? "yes" : ""};
    std::string line;
    for (const std::string& f : fields) {
        // The address tells the first field from the others, which works because the loop goes by
        // reference; comparing the text would fail for equal fields.
        if (&f != &fields[0]) line += ',';
        line += CsvField(f);
    }
    return line;
}

std::string LineReport::JsonLine(const LineRow& r) {
    nlohmann::ordered_json j;
    j["port"] = r.port;
    j["serial_number"] = r.serial;
    j["model"] = r.model;
    j["family"] = r.family;
    j["old_rad"] = r.oldRad;
    // No new RAD number is written as null and read back as 0 by FieldsFromJson.
    if (r.newRad)
        j["new_rad"] = r.newRad;
    else
        j["new_rad"] = nullptr;
    j["entry"] = r.entry;
    j["firmware"] = r.firmware;
    j["firmware_crc32"] = r.firmwareChecksum;
    j["result"] = r.result;
    j["error"] = r.error;
    j["start"] = r.start;
    // Rounded to tenths like the CSV: 12.34 becomes 123.4, then 123, then 12.3.
    j["seconds"] = std::round(r.seconds * 10) / 10;
    j["note"] = r.note;
    j["end"] = r.end;
    j["station"] = r.station;
    j["version"] = r.version;
    j["data_sha256"] = r.dataSha256;
    j["run_id"] = r.runId;
    j["recovered"] = r.recovered;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Does not read the port: ReadJson takes it itself, and a worker's message leaves it to the line.
// On false the row may be partly filled and must not be used.
bool LineReport::FieldsFromJson(const nlohmann::json& j, LineRow& r) {
    // Whole numbers only: a fraction or an exponent out of range is no model or RAD
    // number (and would not convert).
    for (const char* key : {"model", "new_rad"}) {
        const auto it = j.find(key);
        if (it != j.end() && !it->is_null() && !it->is_number_integer()) return false;
    }
    try {
        r.serial = j.at("serial_number").get<std::string>();
        r.model = j.at("model").get<int>();
        r.family = j.at("family").get<std::string>();
        r.oldRad = j.at("old_rad").get<std::string>();
        r.newRad = j.at("new_rad").is_null() ? 0 : j.at("new_rad").get<long>();
        r.entry = j.at("entry").get<std::string>();
        r.firmware = j.at("firmware").get<std::string>();
        r.firmwareChecksum = j.at("firmware_crc32").get<std::string>();
        r.result = j.at("result").get<std::string>();
        r.error = j.at("error").get<std::string>();
        r.start = j.at("start").get<std::string>();
        r.seconds = j.at("seconds").get<double>();
        // Rows of earlier versions have none of these.
        r.note = j.value("note", std::string());
        // The default stands in only for an absent key; a value of the wrong type still throws and
        // refuses the row.
        r.end = j.value("end", std::string());
        r.station = j.value("station", std::string());
        r.version = j.value("version", std::string());
        r.dataSha256 = j.value("data_sha256", std::string());
        r.runId = j.value("run_id", std::string());
        r.recovered = j.value("recovered", false);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

std::vector<LineRow> LineReport::ReadJson(const std::string& path) {
    std::vector<LineRow> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The try sits inside the loop, so a line that does not parse or lacks its port costs only
        // itself and the rows after it are still read.
        try {
            const nlohmann::json j = nlohmann::json::parse(line);
            LineRow r;
            r.port = j.at("port").get<std::string>();
            if (!FieldsFromJson(j, r)) continue;
            rows.push_back(r);
        } catch (const nlohmann::json::exception&) {
        }
    }
    return rows;
}

// Scans the text without parsing it. Brackets inside strings do not count, and an escaped quote
// does not end a string. With depth 1, [1] passes and [[ is true at the second bracket. Whether
// the brackets match is left to the parser.
bool JsonNestsDeeper(std::string_view text, int depth) {
    int level = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth) return true;
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return false;
}

// Serial numbers may hold separators: 012/34/567890 becomes 012-34-567890. Different numbers can
// give the same name, a/b and a-b for instance, or two that differ only after 64 characters.
std::string SerialFileName(const std::string& serial) {
    std::string name;
    for (char c : serial.substr(0, 64)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        name += ok ? c : '-';
    }
    // A name of dots alone could mean the folder itself or its parent, so ".." becomes
    // "serial-.."; an empty one becomes "serial-".
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "serial-" + name;
    return name;
}

// The common CRC-32, as zip and PNG use it: the text 123456789 gives cbf43926. An empty file gives
// 00000000, while one that cannot be opened gives an empty string.
std::string FileChecksum(const std::string& path) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::uint32_t crc = 0xFFFFFFFFu;
    char buf[65536];
    // The last block is usually short: read then fails but gcount tells how many bytes came, and
    // they must still be counted in before the loop ends.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            crc = table[(crc ^ static_cast<std::uint8_t>(buf[i])) & 0xFF] ^ (crc >> 8);
        if (!in) break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08x", crc ^ 0xFFFFFFFFu);
    return text;
}
