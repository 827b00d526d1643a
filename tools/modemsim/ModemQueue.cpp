/*
 * Turns one comma-separated modem spec into a complete set of simulator options. Parsing starts
 * from a copy of the program's options and applies the items from left to right, so a repeated key
 * takes its last value. Numbers pass through one strict range-checked reader, and the first bad
 * item ends the parse with a message. The result reaches the caller only once the last item has
 * been accepted.
 */
#include "ModemQueue.h"

#include <charconv>
#include <sstream>

namespace modemsim {

namespace {

// The whole text must be one decimal number: from_chars skips no leading blanks and fails on empty
// text, and the end-pointer test refuses "12x". `out` changes only on success.
bool ToLong(const std::string& text, long lo, long hi, long& out) {
    long v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

} // namespace

bool ParseModemSpec(const std::string& spec, const SimOptions& base, SimOptions& out, std::string& error) {
    SimOptions o = base;
    o.stateFile.clear(); // each modem has its own memory
    // Faults are not inherited either: a modem has just those its own spec names.
    o.faults = FaultOptions{};
    std::stringstream items(spec);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        // Without '=' `eq` is npos and the key is the whole item, so "silent" and "silent=" mean
        // the same.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        long n = 0;
        auto number = [&](long lo, long hi) {
            if (ToLong(value, lo, hi, n)) return true;
            error = "bad value in " + item;
            return false;
        };
        if (key == "serial") {
            long a = 0, b = 0, c = 0;
            std::stringstream parts(value);
            std::string pa, pb, pc;
            // The last part is read without stopping at '/', so "1/2/3/4" leaves "3/4" in `pc` and
            // ToLong refuses it.
            if (!std::getline(parts, pa, '/') || !std::getline(parts, pb, '/') || !std::getline(parts, pc) ||
                !ToLong(pa, 0, 255, a) || !ToLong(pb, 0, 255, b) || !ToLong(pc, 0, 0xFFFFFF, c)) {
                error = "bad serial number in " + item + " (A/B/C)";
                return false;
            }
            o.serialA = static_cast<int>(a);
            o.serialB = static_cast<int>(b);
            o.serialC = c;
        } else if (key == "model") {
            // The service mode answers a model query with "QA", this name and a closing ':', so a
            // colon inside would end the name early.
            if (value.empty() || value.size() > 64 || value.find(':') != std::string::npos) {
                error = "bad model in " + item;
                return false;
            }
            o.model = value;
        } else if (key == "model-byte") {
            if (!number(0, 255)) return false;
            o.modelByte = static_cast<int>(n);
        } else if (key == "rad") {
            if (!number(0, 999999999)) return false;
            o.rad = static_cast<std::uint32_t>(n);
        } else if (key == "mode") {
            if (!ParseMode(value, o.mode)) {
                error = "unknown mode in " + item;
                return false;
            }
        } else if (key == "power-loss-after-bytes") {
            if (!number(0, 0x7FFFFFFF)) return false;
            o.faults.powerLossAfterWriteBytes = static_cast<int>(n);
        } else if (key == "power-loss-mode") {
            if (!ParseMode(value, o.faults.powerLossMode)) {
                error = "unknown mode in " + item;
                return false;
            }
        } else if (key == "rad-at-restart") {
            if (!number(100000, 16777215)) return false;
            o.faults.radAtRestart = static_cast<std::uint32_t>(n);
        } else if (key == "silent-after") {
            if (!number(0, 0x7FFFFFFF)) return false;
            o.faults.silentAfterReplies = static_cast<int>(n);
        } else if (key == "volume-a" && !value.empty()) {
            o.volumeAFile = value;
        } else if (key == "volume-b" && !value.empty()) {
            o.volumeBFile = value;
        } else if (key == "keep-old-bytes" && value.empty()) {
            o.faults.keepOldBytes = true;
        } else if (key == "serial-unreadable" && value.empty()) {
            o.faults.serialUnreadable = true;
        } else if (key == "silent" && value.empty()) {
            o.faults.silent = true;
        } else {
            // Also reached by a known key whose value has the wrong form, such as "volume-a=" with
            // no file or "silent=1" on a flag.
            error = "unknown item " + item;
            return false;
        }
    }
    out = o;
    return true;
}

} // namespace modemsim
