/*
 * Turns the messages of a port's worker and the line's answers into single lines of JSON and back.
 * Both directions share one way out, which dumps an object and adds the line end, and one way in,
 * which refuses oversized, too deeply nested or non-object text before fields are read by type.
 * Bytes from a pipe are first cut into lines by the splitter. A result's row is written and read
 * by LineReport, so its keys are those of the JSON report.
 */
#include "line/LineProtocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <limits>

namespace line_protocol {

namespace {

using Json = nlohmann::json;

// A message nests two deep (a result's row in it); a little room for what a later
// version adds.
constexpr int kMaxDepth = 8;

// The compact dump escapes line breaks inside strings, so the only '\n' is the one added here and
// a message cannot split in two. Bytes that are not valid UTF-8 become the replacement character;
// with the default handler dump would throw.
std::string Line(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The object of one line, or a discarded value.
Json Parse(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // Size and depth are checked on the raw text, so such a line is refused before a tree is built
    // for it.
    if (line.size() > kMaxMessage || JsonNestsDeeper(line, kMaxDepth)) return Json(Json::value_t::discarded);
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) return Json(Json::value_t::discarded);
    return j;
}

// Fields read by their type: a field that is absent leaves `out` as it is; one of
// another type makes the message wrong (false).
bool Get(const Json& j, const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool Get(const Json& j, const char* key, bool& out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}
// The parser stores a whole number from 0 up as unsigned and a negative one as signed, so each is
// compared in its own type before the cast. With a range of 0 to 255, 256 is refused in the first
// branch and -1 in the second; 40.0 is a float and refused too.
template <typename Int> bool Get(const Json& j, const char* key, Int& out, Int min, Int max) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) return false;
        out = static_cast<Int>(v);
        return min <= out;
    }
    if (!it->is_number_integer()) return false;
    const auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(min) || v > static_cast<std::int64_t>(max)) return false;
    out = static_cast<Int>(v);
    return true;
}
bool GetRad(const Json& j, long& out) {
    return Get<long>(j, "rad", out, 0, std::numeric_limits<long>::max());
}

const char* KindName(WorkerMessage::Kind kind) {
    switch (kind) {
    case WorkerMessage::Kind::State:
        return "state";
    case WorkerMessage::Kind::Progress:
        return "progress";
    case WorkerMessage::Kind::Arrived:
        return "arrived";
    case WorkerMessage::Kind::Reserve:
        return "reserve";
    case WorkerMessage::Kind::Writing:
        return "writing";
    case WorkerMessage::Kind::Result:
        return "result";
    }
    return "";
}

} // namespace

std::string Encode(const WorkerMessage& m) {
    Json j{{"ev", KindName(m.kind)}};
    switch (m.kind) {
    case WorkerMessage::Kind::State:
        j["state"] = m.state;
        // Values left out here equal the defaults of WorkerMessage, so they read back the same.
        if (!m.serial.empty()) j["serial"] = m.serial;
        if (m.rad) j["rad"] = m.rad;
        if (m.empty) j["empty"] = true;
        break;
    case WorkerMessage::Kind::Progress:
        j["stage"] = m.stage;
        j["percent"] = m.percent;
        break;
    case WorkerMessage::Kind::Arrived:
        j["serial"] = m.serial;
        j["model"] = m.model;
        j["family"] = m.family;
        break;
    case WorkerMessage::Kind::Reserve:
        j["serial"] = m.serial;
        break;
    case WorkerMessage::Kind::Writing:
        j["serial"] = m.serial;
        j["rad"] = m.rad;
        break;
    case WorkerMessage::Kind::Result:
        // The row's text is parsed again so that it goes in as a nested object, not as a quoted
        // string.
        j["row"] = Json::parse(LineReport::JsonLine(m.row), nullptr, false);
        j["serial"] = m.row.serial;
        j["rad"] = m.row.newRad;
        break;
    }
    return Line(j);
}

std::optional<WorkerMessage> DecodeWorkerMessage(std::string_view line) {
    const Json j = Parse(line);
    if (j.is_discarded()) return std::nullopt;
    std::string ev;
    if (!Get(j, "ev", ev)) return std::nullopt;
    WorkerMessage m;
    // Read before the kind is known. Absence is no error, so an "arrived" without a serial number
    // still decodes, with an empty one.
    if (!Get(j, "serial", m.serial) || !GetRad(j, m.rad)) return std::nullopt;
    if (ev == "state") {
        m.kind = WorkerMessage::Kind::State;
        if (!Get(j, "state", m.state) || !Get(j, "empty", m.empty)) return std::nullopt;
    } else if (ev == "progress") {
        m.kind = WorkerMessage::Kind::Progress;
        if (!Get(j, "stage", m.stage) || !Get<int>(j, "percent", m.percent, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()))
            return std::nullopt;
    } else if (ev == "arrived") {
        m.kind = WorkerMessage::Kind::Arrived;
        if (!Get<int>(j, "model", m.model, 0, 0xFF) || !Get(j, "family", m.family)) return std::nullopt;
    } else if (ev == "reserve") {
        m.kind = WorkerMessage::Kind::Reserve;
    } else if (ev == "writing") {
        m.kind = WorkerMessage::Kind::Writing;
    } else if (ev == "result") {
        m.kind = WorkerMessage::Kind::Result;
        const auto row = j.find("row");
        if (row == j.end() || !row->is_object() || !LineReport::FieldsFromJson(*row, m.row))
            return std::nullopt;
    } else {
        // A message without "ev" ends here too, since the string stayed empty.
        return std::nullopt;
    }
    return m;
}

std::string GoAnswer(bool mayHold) {
    Json j{{"go", true}};
    if (mayHold) j["mayHold"] = true;
    return Line(j);
}

std::string NoGoAnswer(const std::string& result, long rad, const std::string& error) {
    Json j{{"go", false}, {"result", result}, {"error", error}};
    if (rad) j["rad"] = rad;
    return Line(j);
}

std::string RadAnswer(long rad) {
    return Line(Json{{"rad", rad}});
}

std::string NoRadAnswer(const std::string& error, bool twin) {
    return Line(Json{{"rad", 0}, {"error", error}, {"twin", twin}});
}

std::string WritingAnswer(bool ok, const std::string& error, bool twin) {
    Json j{{"ok", ok}};
    if (!ok) j["error"] = error;
    if (twin) j["twin"] = true;
    return Line(j);
}

std::optional<Answer> DecodeAnswer(std::string_view line) {
    const Json j = Parse(line);
    if (j.is_discarded()) return std::nullopt;
    Answer a;
    std::string result, error;
    // The fields of all answers are read, whatever the question was. An absent one keeps its
    // default, so {} decodes with go and ok false and rad 0, which grants nothing.
    if (!Get(j, "go", a.go) || !Get(j, "ok", a.ok) || !GetRad(j, a.rad) || !Get(j, "twin", a.twin) ||
        !Get(j, "mayHold", a.mayHold) || !Get(j, "result", result) || !Get(j, "error", error))
        return std::nullopt;
    // Get reports an absent field as success, so presence is asked separately; an empty string
    // that was sent stays distinct from none.
    if (j.contains("result")) a.result = result;
    if (j.contains("error")) a.error = error;
    return a;
}

// A line may arrive over several calls. With a limit of 4, "ab" is held; "cde\nx\n" then makes 2 +
// 3 = 5 bytes, so that line is dropped up to its '\n', and "x" is delivered.
void LineSplitter::Feed(const char* data, std::size_t size, const std::function<void(std::string)>& line) {
    for (std::size_t i = 0; i < size;) {
        const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        const std::size_t end = nl ? static_cast<std::size_t>(nl - data) : size;
        if (!skipping_) {
            if (pending_.size() + (end - i) > limit_) {
                pending_.clear();
                pending_.shrink_to_fit();
                skipping_ = true;
            } else {
                pending_.append(data + i, end - i);
            }
        }
        if (!nl) break;
        // The moved-from string has unspecified content, so it must be cleared before bytes of the
        // next line are appended.
        if (!skipping_) line(std::move(pending_));
        pending_.clear();
        skipping_ = false;
        i = end + 1;
    }
}

} // namespace line_protocol
