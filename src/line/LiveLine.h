#pragma once
// The line's live view on a terminal: one line a port, drawn over again and again.
#include <cstddef>
#include <string>

// What a port's live line tells.
struct LiveLineFields {
    std::size_t number = 0; // the port's index, from 1
    std::string state;
    std::string stage;
    int percent = -1; // -1: none
    std::string serial;
    long rad = 0;
    std::string flag; // a note on the pool, or ""
    std::string label;
};

// The text on one line: line ends dropped.
std::string OneLine(const std::string& text);

// A port's live line for a terminal of `columns` columns: never as wide as the
// terminal (a line that wraps would not be drawn over), the port's label last and
// cut first.
std::string LiveLine(const LiveLineFields& f, int columns);
