/*
 * Exercises SerialVexa over a pseudo-terminal pair: the device opens the slave end as port 3,
 * named by an environment variable, and the test sends, receives or hangs up at the other end.
 * What the device reports comes back as messages, which Recorder stores only while a test pumps
 * the queue, or as boxes counted by the scripted desktop. A test that expects either must
 * therefore pump through WaitFor or ProcessMessages before it looks. The order is to set the port
 * number, call Setup, use the device, then close it.
 */
#include "protocol/SerialVexa.h"

#include "platform/Messages.h"
#include "platform/ScriptedDesktop.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

// The event window: keeps every message with the time it was dispatched.
class Recorder : public MessageWindow {
public:
    struct Entry {
        Message msg;
        Clock::time_point at;
    };
    // The stamp is taken at dispatch, not at posting, so a test that pumps late records late
    // times.
    void HandleMessage(const Message& msg) override { entries.push_back({msg, Clock::now()}); }
    // Entries are never cleared, so the count covers the whole test, not just the time since the
    // last wait.
    int Count(std::uint32_t id) const {
        int n = 0;
        for (const Entry& e : entries)
            n += e.msg.id == id;
        return n;
    }
    // Dispatches messages until `n` messages `id` arrived or the time-out passed.
    bool WaitFor(std::uint32_t id, int n, int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Messages already recorded satisfy the wait at once, without pumping.
        while (Count(id) < n && Clock::now() < end) {
            ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Counts again instead of reporting a time-out, because the last pass may have delivered
        // the message just as the deadline went by.
        return Count(id) >= n;
    }
    std::vector<Entry> entries;
};

// Lets the tests look at the port underneath.
class TestVexa : public SerialVexa {
public:
    using SerialVexa::SerialVexa;
    std::uint32_t EventMask() { return Port().EventMask(); }
};

class SerialVexaTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a broken pair.
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }
    // The body's devices are destroyed by now, while the window, a fixture member, still exists.
    void TearDown() override { ResetMessagesForTesting(); }
    PtyPair pty;
    // Must stay below pty, since its initializer reads the slave path and members are built in
    // declaration order.
    ScopedEnv com = ScopedEnv("QUARNEL_COM3", pty.SlavePath());
    ScriptedDesktop desktop;
    Recorder window;
};

TEST_F(SerialVexaTest, BasicOperations) {
    TestVexa v(window.Handle(), 77);
    EXPECT_EQ(v.EventTarget(), 77);
    EXPECT_EQ(v.Settings().baudRate, 9600u);
    EXPECT_EQ(v.Settings().accessPath, 2u);
    EXPECT_EQ(v.ErrorFlags(), 0u);
    EXPECT_FALSE(v.HasHandle());
    EXPECT_EQ(v.OpenDevice(8192, 4096), 1);
    EXPECT_EQ(v.BufferSize(), 8192);
    EXPECT_EQ(v.SecondBufferSize(), 4096);
    EXPECT_EQ(v.IsAvailable(), 1);
    EXPECT_EQ(v.IsCardOpen(), 0);
    EXPECT_EQ(v.SetTimeout(100), 1);
    EXPECT_EQ(v.SetEventTarget(5), 1);
    EXPECT_EQ(v.EventTarget(), 5);
    std::uint8_t b[4] = {};
    EXPECT_EQ(v.ReadBytes(b, 4), 0) << "no port";
    EXPECT_EQ(v.WriteBytes(b, 4), 0) << "no port";
    EXPECT_EQ(v.BytesAvailable(), 0);
    EXPECT_EQ(v.CloseDevice(), 1) << "closing a closed device";
    EXPECT_EQ(desktop.BoxCount(), 0u);
}

TEST_F(SerialVexaTest, PortNumberOutsideOneToNineOpensNothing) {
    // Port 0 gets a working path, so its refusal must come from the number and not from a missing
    // device.
    ScopedEnv com0("QUARNEL_COM0", pty.SlavePath());
    for (int n : {0, 10, 13}) {
        TestVexa v(window.Handle(), 0);
        v.SetPortNumber(n);
        // The setter keeps a number out of range; only Setup refuses it.
        EXPECT_EQ(v.PortNumber(), n);
        EXPECT_EQ(v.Setup(PortSettings{}), 0) << n;
        EXPECT_FALSE(v.HasHandle());
        EXPECT_EQ(v.ReaderStartCount(), 0);
        EXPECT_EQ(v.ErrorFlags(), 0u);
    }
    TestVexa missing(window.Handle(), 0);
    // 9 is within range, so this case gets past the number and fails on the path.
    ScopedEnv com9("QUARNEL_COM9", "/nonexistent/tty");
    missing.SetPortNumber(9);
    EXPECT_EQ(missing.Setup(PortSettings{}), 0);
    EXPECT_FALSE(missing.HasHandle());
}

TEST_F(SerialVexaTest, SecondSetupReappliesWithoutSecondReader) {
    TestVexa v(window.Handle(), 0);
    v.SetPortNumber(3);
    ASSERT_EQ(v.Setup(PortSettings{}), 1);
    EXPECT_TRUE(v.HasHandle());
    EXPECT_TRUE(v.ReaderRunning());
    EXPECT_EQ(pty.SlaveSpeed(), B9600);
    // Without an event character line errors are watched; the '\r' set below swaps EV_ERR for
    // EV_RXFLAG.
    EXPECT_EQ(v.EventMask(), EV_RXCHAR | EV_TXEMPTY | EV_ERR);

    PortSettings s;
    s.baudRate = 19200;
    s.eventChar = '\r';
    ASSERT_EQ(v.Setup(s), 1);
    // Still 1: the second Setup changes the line under the reader that is already running.
    EXPECT_EQ(v.ReaderStartCount(), 1);
    EXPECT_EQ(pty.SlaveSpeed(), B19200) << "the far end sees the new rate";
    EXPECT_EQ(v.CurrentBaudRate(), 19200);
    EXPECT_EQ(v.Settings().eventChar, '\r');
    EXPECT_EQ(v.EventMask(), EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY)
        << "no line-error event with an event character";

    EXPECT_TRUE(v.SetLine(38400, NOPARITY, 8, ONESTOPBIT));
    EXPECT_EQ(pty.SlaveSpeed(), B38400);
    EXPECT_TRUE(v.SetLine(9600, EVENPARITY, 7, ONESTOPBIT));
    EXPECT_EQ(v.CurrentBaudRate(), 9600);

    EXPECT_EQ(v.CloseDevice(), 1);
    EXPECT_FALSE(v.HasHandle());
    EXPECT_FALSE(v.ReaderRunning());
    EXPECT_EQ(v.CloseDevice(), 1);
    ASSERT_EQ(v.Setup(PortSettings{}), 1) << "the port opens again";
    // The count runs over the object's lifetime, so closing and reopening takes it from 1 to 2.
    EXPECT_EQ(v.ReaderStartCount(), 2);
    EXPECT_EQ(desktop.BoxCount(), 0u);
}

TEST_F(SerialVexaTest, RefusedLineSettingsCloseThePort) {
    TestVexa v(window.Handle(), 0);
    v.SetPortNumber(3);
    PortSettings bad;
    bad.byteSize = 9;
    EXPECT_EQ(v.Setup(bad), 0);
    EXPECT_EQ(v.ErrorFlags(), SerialVexa::kLineRefused);
    EXPECT_FALSE(v.HasHandle());
    EXPECT_FALSE(v.ReaderRunning());

    ASSERT_EQ(v.Setup(PortSettings{}), 1);
    // A successful Setup clears the flag left by the refused one.
    EXPECT_EQ(v.ErrorFlags(), 0u);
    EXPECT_FALSE(v.SetLine(38400, NOPARITY, 9, ONESTOPBIT));
    EXPECT_EQ(v.ErrorFlags(), SerialVexa::kLineRefused);
    EXPECT_FALSE(v.HasHandle()) << "a refused line closes the port";
}

TEST_F(SerialVexaTest, PortIsNotShared) {
    TestVexa first(window.Handle(), 0), second(window.Handle(), 0);
    first.SetPortNumber(3);
    second.SetPortNumber(3);
    ASSERT_EQ(first.Setup(PortSettings{}), 1);
    EXPECT_EQ(second.Setup(PortSettings{}), 0);
    EXPECT_FALSE(second.HasHandle());
    // A busy port is not a refused line, so no flag is set.
    EXPECT_EQ(second.ErrorFlags(), 0u);
    EXPECT_EQ(first.CloseDevice(), 1);
    EXPECT_EQ(second.Setup(PortSettings{}), 1);
}

TEST_F(SerialVexaTest, ReceivedBytesRaiseCommNotify) {
    TestVexa v(window.Handle(), 0);
    v.SetPortNumber(3);
    ASSERT_EQ(v.Setup(PortSettings{}), 1);

    std::uint8_t buf[64] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(v.ReadBytes(buf, 64), 0) << "nothing has arrived";
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "and the read did not wait";

    // 0xFF is included because a terminal that marks parity errors would double it, and the count
    // below would no longer be 5.
    ASSERT_TRUE(pty.Send({'^', '*', '0', '\r', 0xFF}));
    ASSERT_TRUE(window.WaitFor(WM_COMMNOTIFY, 1, 5000));
    // The bytes may be announced in more than one message, so each notification is checked and
    // their number is left open.
    for (const auto& e : window.entries)
        if (e.msg.id == WM_COMMNOTIFY) {
            EXPECT_EQ(e.msg.wParam, 0u);
            EXPECT_EQ(e.msg.lParam, 4);
        }
    EXPECT_EQ(v.BytesAvailable(), 5);
    EXPECT_EQ(v.ReadBytes(buf, 2), 2);
    EXPECT_EQ(buf[0], '^');
    EXPECT_EQ(v.ReadBytes(buf, 64), 3) << "only what is there";
    // The second read fills buf from the start again: of the five bytes two were taken, leaving
    // '0', '\r' and 0xFF at indexes 0 to 2.
    EXPECT_EQ(buf[2], 0xFF);

    const std::uint8_t probe[] = "^0010B 47E,0:5D\r";
    // 16 is the text with its '\r' but without the literal's closing NUL.
    EXPECT_EQ(v.WriteBytes(probe, 16), 16);
    auto got = pty.Receive(16);
    EXPECT_EQ(std::string(got.begin(), got.end()), "^0010B 47E,0:5D\r");
    EXPECT_EQ(v.FlushDevice(), 0);
    EXPECT_EQ(desktop.BoxCount(), 0u);
}

TEST_F(SerialVexaTest, StuckWriteReportsTheShortfall) {
    TestVexa v(window.Handle(), 0);
    v.SetPortNumber(3);
    ASSERT_EQ(v.Setup(PortSettings{}), 1);
    // 1 << 20 is 1,048,576 bytes, far more than a pseudo-terminal buffers, so the write must stall
    // partway.
    std::vector<std::uint8_t> big(1 << 20, 0x55); // the far end reads nothing
    int n = v.WriteBytes(big.data(), static_cast<int>(big.size()));
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
    // Runs whatever the write left in the queue before the box is looked for.
    ProcessMessages();
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "WaitForSingleObject Timeout");
    EXPECT_EQ(desktop.LastBox().caption, "Error");
    EXPECT_EQ(desktop.LastBox().flags, MB_OK);
}

TEST_F(SerialVexaTest, HeartbeatEveryThreeSecondsWithoutTraffic) {
    TestVexa v(window.Handle(), 0);
    v.SetPortNumber(3);
    auto start = Clock::now();
    ASSERT_EQ(v.Setup(PortSettings{}), 1);
    // Two beats take about 6 seconds; the 15 allow for a slow machine.
    ASSERT_TRUE(window.WaitFor(WM_TIMER, 2, 15000));
    std::vector<Clock::time_point> ticks;
    for (const auto& e : window.entries) {
        ASSERT_EQ(e.msg.id, WM_TIMER) << "no other message on a silent line";
        EXPECT_EQ(e.msg.wParam, 0u);
        EXPECT_EQ(e.msg.lParam, 0);
        ticks.push_back(e.at);
    }
    // Only lower bounds are checked, with 100 ms of slack below three seconds, since load can
    // delay a beat but should not hasten it.
    EXPECT_GE(ticks[0] - start, std::chrono::milliseconds(2900));
    EXPECT_GE(ticks[1] - ticks[0], std::chrono::milliseconds(2900));
}

TEST_F(SerialVexaTest, VanishedDeviceFailsWithoutHanging) {
    TestVexa v(window.Handle(), 0);
    v.SetPortNumber(3);
    ASSERT_EQ(v.Setup(PortSettings{}), 1);
    pty.CloseMaster();
    pty.DropHold();
    auto t0 = Clock::now();
    // Waits at least 4 seconds (400 passes of 10 ms) if no box comes, and stops at the first one.
    for (int i = 0; i < 400 && desktop.BoxCount() == 0; ++i) {
        ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Serial error");
    EXPECT_EQ(desktop.LastBox().caption, "Error");
    EXPECT_EQ(desktop.LastBox().flags, MB_OK);
    std::uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // From here on each call must fail promptly instead of waiting for a device that is gone; the
    // 10-second limit below covers them together with the loop.
    EXPECT_EQ(v.WriteBytes(b, 8), 0);
    EXPECT_EQ(v.ReadBytes(b, 8), 0);
    EXPECT_EQ(v.BytesAvailable(), 0);
    EXPECT_FALSE(v.SetLine(19200, NOPARITY, 8, ONESTOPBIT));
    EXPECT_FALSE(v.HasHandle());
    EXPECT_EQ(v.CloseDevice(), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    // Pumps once more so that a second report queued by the failed calls would show up in the
    // count.
    ProcessMessages();
    EXPECT_EQ(desktop.BoxCount(), 1u) << "the failure is reported once";
}

} // namespace
