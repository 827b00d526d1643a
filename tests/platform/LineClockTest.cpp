#include "platform/CommPort.h"
#include "platform/LineClock.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace platform;
using namespace std::chrono_literals;

namespace {

LineSettings Line(std::uint32_t baud, int bits, int parity, int stop) {
    LineSettings s;
    s.baudRate = baud;
    s.byteSize = static_cast<std::uint8_t>(bits);
    s.parity = static_cast<std::uint8_t>(parity);
    s.stopBits = static_cast<std::uint8_t>(stop);
    return s;
}

TEST(LineClockTest, CountsEveryBitOfACharacter) {
    struct Case {
        LineSettings line;
        double bits;
    } cases[] = {
        {Line(9600, 8, 0, 0), 10},  {Line(9600, 7, 2, 0), 10}, {Line(9600, 8, 2, 2), 12},
        {Line(9600, 5, 0, 1), 7.5}, {Line(9600, 8, 3, 0), 11},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(LineClock::CharBits(c.line), c.bits);
    EXPECT_EQ(LineClock::WireTime(960, Line(9600, 8, 0, 0)), std::chrono::seconds(1));
    EXPECT_EQ(LineClock::WireTime(0, Line(9600, 8, 0, 0)), LineClock::Clock::duration::zero());
}

TEST(LineClockTest, BytesQueueBehindWhatIsStillGoingOut) {
    const LineSettings line = Line(9600, 8, 0, 0);
    const auto t0 = LineClock::Clock::time_point{} + 100s;
    LineClock clock;
    EXPECT_FALSE(clock.Busy());
    clock.Sent(96, line, t0);                    // 100 ms
    clock.Sent(96, line, t0 + 50ms);             // behind the first: ends at 200 ms
    EXPECT_EQ(clock.LineFree(), t0 + 200ms);
    clock.Sent(48, line, t0 + 1s);               // the line was quiet meanwhile
    EXPECT_EQ(clock.LineFree(), t0 + 1s + 50ms);
    EXPECT_TRUE(clock.Busy());
    EXPECT_EQ(clock.FreeOnceDrained(line, t0 + 1s), t0 + 1s + 50ms);
    // A peer faster than the line (a pseudo-terminal) took far more than the line
    // carries: once the port has drained, at most a device buffer is still going out.
    clock.Sent(9600, line, t0 + 2s);
    EXPECT_EQ(clock.LineFree(), t0 + 12s);
    EXPECT_EQ(clock.FreeOnceDrained(line, t0 + 2s),
              t0 + 2s + LineClock::WireTime(LineClock::kDeviceBufferBytes, line));
    clock.Settled();
    EXPECT_FALSE(clock.Busy());
}

// A change of rate waits until what was written at the old rate has left the line:
// 192 bytes at 9600 baud take 200 ms on the wire, whatever the device reports.
TEST(LineClockTest, ARateChangeWaitsForTheLastByteOnTheLine) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CommPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath()));
    std::uint8_t block[192] = {};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port.Write(block, sizeof block, 1000), static_cast<int>(sizeof block));
    LineSettings faster;
    ASSERT_TRUE(port.GetLine(faster));
    faster.baudRate = 19200;
    ASSERT_TRUE(port.SetLine(faster));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms + LineClock::kChangeGuard);
    EXPECT_EQ(port.CurrentBaudRate(), 19200u);

    EXPECT_TRUE(port.Drain(1000));
}

} // namespace
