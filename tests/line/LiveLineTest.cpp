// The line's live view: one line a port that fits the terminal, the port's label
// last and cut first.
#include "line/LiveLine.h"

#include <gtest/gtest.h>

namespace {

LiveLineFields Writing(const std::string& label) {
    LiveLineFields f;
    f.number = 3;
    f.state = "writing";
    f.stage = "write-config";
    f.percent = 42;
    f.serial = "012/34/567890";
    f.rad = 200017;
    f.label = label;
    return f;
}

TEST(LiveLine, FitsTheTerminalWithTheLabelLastAndCutFirst) {
    const std::string head = "3 writing | write-config 42%  modem 012/34/567890  RAD 200017  ";
    const std::string byId = "/dev/serial/by-id/usb-FTDI_Dual_RS232-HS_FT4ZQ7XK-if01-port0-and-a-very-long-tail";
    struct Case {
        const char* what;
        int columns;
        std::string label;
        std::string line;
    } cases[] = {
        {"80 columns, short label: all of it", 80, "/dev/ttyUSB0", head + "/dev/ttyUSB0"},
        {"80 columns, long label: cut to 79", 80, byId, (head + byId).substr(0, 79)},
        {"40 columns: the state first, cut to 39", 40, "/dev/ttyUSB0", head.substr(0, 39)},
        {"wide terminal: a long label whole", 200, byId, head + byId},
        {"a terminal too narrow for anything: 20 characters", 5, "COM1", head.substr(0, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = LiveLine(Writing(c.label), c.columns);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(line.size(), static_cast<std::size_t>(std::max(c.columns, 21)));
    }
}

// Line ends in a label or a stage would break the view apart: they become spaces.
TEST(LiveLine, IsOneLine) {
    LiveLineFields f;
    f.number = 1;
    f.state = "waiting";
    f.flag = "[RAD pool out of reach]";
    f.label = "bench\r\nport";
    EXPECT_EQ(LiveLine(f, 80), "1 waiting  [RAD pool out of reach]  bench port");
}

} // namespace
