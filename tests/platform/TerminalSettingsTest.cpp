// The terminal settings the port layer computes for each line description the
// program uses. A pseudo-terminal keeps only the rate, so a wrong 7E1/8N1 setting can
// only be caught here.
#include "platform/CommPort.h"
#include "platform/posix/TerminalSettings.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

struct LineCase {
    const char* description;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity; // PARENB, PARODD and CMSPAR as they must be
    bool twoStop;
};

TEST(TerminalSettingsTest, EachLineDescriptionGivesItsTerminalFlags) {
    const LineCase cases[] = {
        {"COM1:9600,e,7,1", B9600, CS7, PARENB, false},  // the operating-mode probe
        {"COM2:9600,n,8,1", B9600, CS8, 0, false},       // the port's own setting
        {"COM1:19200,n,8,1", B19200, CS8, 0, false},     // boot ROM and service image
        {"COM1:38400,n,8,1", B38400, CS8, 0, false},     // second-stage loader
        {"COM1:9600,o,8,1", B9600, CS8, PARENB | PARODD, false},
        {"COM1:9600,m,7,1", B9600, CS7, PARENB | PARODD | CMSPAR, false},
        {"COM1:9600,s,7,1", B9600, CS7, PARENB | CMSPAR, false},
        {"COM1:9600,n,8,2", B9600, CS8, 0, true},
        {"COM1:9600,e,7,2", B9600, CS7, PARENB, true},
        {"COM1:1200,n,5,1.5", B1200, CS5, 0, true},
        {"COM1:2400,n,6,1", B2400, CS6, 0, false},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.description);
        LineSettings s;
        ASSERT_TRUE(BuildLineSettings(c.description, s));
        // Start from a cooked terminal with every flag the port must clear set.
        termios t{};
        t.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | IGNPAR | BRKINT | INPCK;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
        bool custom = true;
        ASSERT_TRUE(detail::TerminalSettingsFor(s, t, custom));
        EXPECT_FALSE(custom);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // Raw bytes: no line editing, echo, translation or flow control; parity checked
        // only where there is parity, errors marked, one byte per read.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | IGNPAR | BRKINT), 0u);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0);
        EXPECT_NE(t.c_iflag & PARMRK, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST(TerminalSettingsTest, RatesOutsideTheTableAndRefusedSettings) {
    LineSettings s;
    s.baudRate = 14400;
    termios t{};
    bool custom = false;
    ASSERT_TRUE(detail::TerminalSettingsFor(s, t, custom));
    EXPECT_TRUE(custom);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));

    const LineSettings refused[] = {
        {0, 8, 0, 0, 0}, {9600, 9, 0, 0, 0}, {9600, 8, 5, 0, 0}, {9600, 8, 0, 1, 0}, {9600, 5, 0, 2, 0},
    };
    for (const LineSettings& r : refused) {
        termios before{};
        before.c_cflag = CS7 | PARENB;
        termios after = before;
        custom = false;
        EXPECT_FALSE(detail::TerminalSettingsFor(r, after, custom));
        EXPECT_EQ(after.c_cflag, before.c_cflag) << "a refused setting changes nothing";
    }
}

} // namespace
