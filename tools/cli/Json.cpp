/*
 * Builds one JSON object through chained Add calls and writes it, like the single strings of
 * JsonQuote, through Dump, so both treat bad UTF-8 alike. Adding a key again replaces its value
 * but keeps its place in the order.
 */
#include "Json.h"

#include <cmath>

namespace {

std::string Dump(const nlohmann::ordered_json& value) {
    // Bytes that are not UTF-8 (a file name, text from the modem) become U+FFFD.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string JsonQuote(std::string_view text) {
    return Dump(nlohmann::ordered_json(std::string(text)));
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
    object_[std::string(key)] = std::string(value);
    return *this;
}

// Without this overload a string literal would go to the bool one, since a pointer converts to
// bool before it converts to a string class.
JsonObject& JsonObject::Add(std::string_view key, const char* value) {
    if (!value) return AddNull(key);
    return Add(key, std::string_view(value));
}

JsonObject& JsonObject::Add(std::string_view key, long long value) {
    object_[std::string(key)] = value;
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, double value, int decimals) {
    if (!std::isfinite(value)) return AddNull(key);
    // Places are held to 0 to 9. With 3 places 1.23456 becomes 1235 / 1000 = 1.235; if the scaling
    // overflows, the value is kept unrounded.
    const double scale = std::pow(10.0, decimals < 0 ? 0 : decimals > 9 ? 9 : decimals);
    const double rounded = std::round(value * scale) / scale;
    object_[std::string(key)] = std::isfinite(rounded) ? rounded : value;
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
    object_[std::string(key)] = value;
    return *this;
}

JsonObject& JsonObject::AddNull(std::string_view key) {
    object_[std::string(key)] = nullptr;
    return *this;
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
    // Text that is no JSON value is kept as null rather than breaking the line.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(json, nullptr, false);
    object_[std::string(key)] = value.is_discarded() ? nlohmann::ordered_json() : std::move(value);
    return *this;
}

std::string JsonObject::Text() const {
    return Dump(object_);
}
