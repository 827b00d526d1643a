#include "platform/CommPort.h"
#include "platform/DispatchingWaits.h"
#include "platform/LineClock.h"
#include "platform/Messages.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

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

class Recorder : public MessageWindow {
public:
    std::vector<Message> got;
    void HandleMessage(const Message& m) override { got.push_back(m); }
};

// The waits for the line -- before a change of rate, and a drain -- on the window's
// thread, where its waits may: the window handles its messages meanwhile, the held
// window's (the device's) wait until the wait is over, and the wait is as long as
// the line needs. Without the permission (the command line, another thread) they
// only wait.
TEST(LineClockTest, WaitsForTheLineLetTheWindowGoOn) {
    constexpr std::uint32_t kMsg = 2040;
    struct Case {
        const char* what;
        bool allowed;
        std::function<bool(CommPort&)> wait;
    } cases[] = {
        {"rate change", true,
         [](CommPort& port) {
             LineSettings faster;
             return port.GetLine(faster) && (faster.baudRate = 19200, port.SetLine(faster));
         }},
        {"drain", true, [](CommPort& port) { return port.Drain(1000); }},
        {"drain without the permission", false, [](CommPort& port) { return port.Drain(1000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ASSERT_TRUE(pty.Ok());
        CommPort port;
        ASSERT_TRUE(port.Open(pty.SlavePath()));
        Recorder window, device;
        std::uint8_t block[192] = {}; // 200 ms at 9600 baud
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(port.Write(block, sizeof block, 1000), static_cast<int>(sizeof block));
        PostMessage(window.Handle(), kMsg, 0, 1);
        PostMessage(device.Handle(), kMsg, 0, 2);
        {
            std::optional<DispatchingWaits> allow;
            if (c.allowed) allow.emplace(device.Handle());
            EXPECT_TRUE(c.wait(port));
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
        EXPECT_EQ(window.got.size(), c.allowed ? 1u : 0u); // handled while the line drained
        EXPECT_TRUE(device.got.empty());
        ProcessMessages();
        ASSERT_EQ(device.got.size(), 1u); // afterwards, in its turn
        EXPECT_EQ(device.got[0].lParam, 2);
        EXPECT_EQ(window.got.size(), 1u);
        ResetMessagesForTesting();
    }
}

} // namespace
