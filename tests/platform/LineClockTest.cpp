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

#include <unistd.h>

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

// On a line that takes the bytes as they are written, nothing is left on the way
// once the port has drained: the count ends there, and a line already quiet stays so.
TEST(LineClockTest, AnUnpacedLineIsFreeOnceThePortHasDrained) {
    const LineSettings line = Line(9600, 8, 0, 0);
    const auto t0 = LineClock::Clock::time_point{} + 100s;
    LineClock clock;
    clock.SetUnpaced(true);
    clock.Sent(9600, line, t0); // ten seconds of the real line
    EXPECT_EQ(clock.LineFree(), t0 + 10s);
    EXPECT_EQ(clock.FreeOnceDrained(line, t0 + 1ms), t0 + 1ms);
    clock.Sent(96, line, t0 + 20s);
    EXPECT_EQ(clock.FreeOnceDrained(line, t0 + 21s), t0 + 20s + 100ms);
    EXPECT_TRUE(clock.Unpaced());
    EXPECT_FALSE(LineClock{}.Unpaced());
}

// The lines QUARNEL_UNPACED_LINES names: device paths separated by commas, each
// compared as the port it names (a link and its target are one port).
TEST(LineClockTest, TheUnpacedLinesAreTheDevicesTheListNames) {
    PtyPair a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    char tmpl[] = "/tmp/quarnel-unpaced-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string link = std::string(tmpl) + "/modem";
    ASSERT_EQ(::symlink(a.SlavePath().c_str(), link.c_str()), 0);
    struct Case {
        std::string list, device;
        bool listed;
    } cases[] = {
        {a.SlavePath(), a.SlavePath(), true},
        {b.SlavePath() + "," + a.SlavePath(), a.SlavePath(), true},
        {" " + b.SlavePath() + " , ," + a.SlavePath() + " ", a.SlavePath(), true},
        {link, a.SlavePath(), true},
        {a.SlavePath(), link, true},
        {b.SlavePath(), a.SlavePath(), false},
        {a.SlavePath() + "0", a.SlavePath(), false},
        {"", a.SlavePath(), false},
        {",", a.SlavePath(), false},
        {a.SlavePath(), "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListedLine(c.list, c.device), c.listed) << "'" << c.list << "' / " << c.device;
    {
        ScopedEnv named("QUARNEL_UNPACED_LINES", b.SlavePath() + "," + link);
        EXPECT_TRUE(UnpacedLine(a.SlavePath()));
        EXPECT_TRUE(UnpacedLine(b.SlavePath()));
    }
    {
        ScopedEnv named("QUARNEL_UNPACED_LINES", b.SlavePath());
        EXPECT_FALSE(UnpacedLine(a.SlavePath()));
    }
    ::unlink(link.c_str());
    ::rmdir(tmpl);
}

// A port on a line named unpaced changes its rate without waiting the line's time:
// 192 bytes at 300 baud are 6.4 s on the wire, and a change waits up to two seconds
// for them on any other line.
TEST(LineClockTest, APortOnAnUnpacedLineChangesItsRateWithoutTheCount) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ScopedEnv named("QUARNEL_UNPACED_LINES", pty.SlavePath());
    CommPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath()));
    LineSettings line;
    ASSERT_TRUE(port.GetLine(line));
    line.baudRate = 300;
    ASSERT_TRUE(port.SetLine(line));
    std::uint8_t block[192] = {};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port.Write(block, sizeof block, 1000), static_cast<int>(sizeof block));
    line.baudRate = 19200;
    ASSERT_TRUE(port.SetLine(line));
    EXPECT_TRUE(port.Drain(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(port.CurrentBaudRate(), 19200u);
    EXPECT_EQ(pty.Receive(sizeof block).size(), sizeof block);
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
