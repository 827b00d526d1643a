#pragma once
// JSON objects, one object a line, for the front end's --json output (over
// nlohmann-json). Values are text, whole numbers, fractions, true/false and null;
// text is escaped so that whatever it holds (control characters, bytes that are not
// UTF-8 from a file name) the line stays one valid JSON object.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// `text` as a JSON string literal, quotes included. Bytes that are not part of a
// valid UTF-8 sequence become U+FFFD.
std::string JsonQuote(std::string_view text);

class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view value);
    JsonObject& Add(std::string_view key, const char* value);
    JsonObject& Add(std::string_view key, const std::string& value) {
        return Add(key, std::string_view(value));
    }
    JsonObject& Add(std::string_view key, long long value);
    JsonObject& Add(std::string_view key, int value) { return Add(key, static_cast<long long>(value)); }
    JsonObject& Add(std::string_view key, long value) { return Add(key, static_cast<long long>(value)); }
    JsonObject& Add(std::string_view key, unsigned value) { return Add(key, static_cast<long long>(value)); }
    JsonObject& Add(std::string_view key, unsigned long value) {
        return Add(key, static_cast<long long>(value));
    }
    JsonObject& Add(std::string_view key, unsigned long long value) {
        return Add(key, static_cast<long long>(value));
    }
    // A fraction with `decimals` places (a non-finite value is written as null).
    JsonObject& Add(std::string_view key, double value, int decimals = 3);
    JsonObject& Add(std::string_view key, bool value);
    JsonObject& AddNull(std::string_view key);
    // A value already in JSON form (a nested object).
    JsonObject& AddRaw(std::string_view key, std::string_view json);

    bool Empty() const { return object_.empty(); }
    // The object on one line, without a line end; keys in the order they were added.
    std::string Text() const;

private:
    nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};
