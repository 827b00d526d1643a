/*
 * Builds one port's status text and cuts it to fit a single terminal row, after OneLine has
 * flattened line ends in its parts.
 */
#include "line/LiveLine.h"

#include <algorithm>

// Each run of line ends becomes at most one space: "a\r\n\nb" gives "a b", and leading line ends
// vanish.
std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        out += c;
    }
    return out;
}

std::string LiveLine(const LiveLineFields& f, int columns) {
    // The floor of 20 also keeps a zero column count from turning into a huge unsigned width.
    const std::size_t width = static_cast<std::size_t>(std::max(20, columns - 1));
    std::string line = std::to_string(f.number) + " " + f.state;
    if (!f.stage.empty()) line += " | " + f.stage;
    if (f.percent >= 0) line += " " + std::to_string(f.percent) + "%";
    if (!f.serial.empty()) line += "  modem " + f.serial;
    if (f.rad) line += "  RAD " + std::to_string(f.rad);
    if (!f.flag.empty()) line += "  " + f.flag;
    line = OneLine(line) + "  " + OneLine(f.label);
    if (line.size() > width) line.resize(width);
    return line;
}
