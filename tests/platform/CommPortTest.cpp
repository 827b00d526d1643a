/*
 * Exercises the serial port layer from the outside: how descriptions and port names are read, how
 * received bytes are decoded, and how an open port behaves. The first two need no device, nor does
 * the decoder, which is fed from a table both whole and byte by byte. The port tests run on a
 * pseudo-terminal: an environment variable maps COM7 to its slave side, CommPort opens that, and
 * the test acts as the far end through the pair. Event tests open the port, choose a mask and only
 * then wait, since the mask decides what a wait reports. Time limits are set far wider than the
 * time-outs under test, so a slow machine does not fail them.
 */
#include "platform/CommPort.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace platform;

namespace {

// Parity is coded 0 none, 1 odd, 2 even, 3 mark, and stop is a code too: 0 for one stop bit, 1 for
// 1.5, 2 for two. In rows with ok false the numbers are fillers and are not compared.
struct ModeCase {
    const char* text;
    bool ok;
    std::uint32_t baud;
    int parity;
    int bits;
    int stop;
};

TEST(BuildLineSettingsTest, ParsesModeDescriptions) {
    // The port prefix and trailing fields may be missing: "57600" alone comes out as no parity, 8
    // bits, one stop bit. The short form "96" means 9600. A fifth field is accepted, a sixth is
    // not, and 99999999999 does not fit in 32 bits.
    const ModeCase cases[] = {
        {"COM1:9600,n,8,1", true, 9600, 0, 8, 0},
        {"COM3:19200,e,7,1", true, 19200, 2, 7, 0},
        {"com2: 38400 , O , 7 , 2", true, 38400, 1, 7, 2},
        {"115200,n,8,1", true, 115200, 0, 8, 0},
        {"57600", true, 57600, 0, 8, 0},
        {"96,e,7", true, 9600, 2, 7, 0},
        {"COM1:1200,n,5,1.5", true, 1200, 0, 5, 1},
        {"COM1:9600,m,8,1", true, 9600, 3, 8, 0},
        {"COM1:9600,n,8,1,x", true, 9600, 0, 8, 0},
        {"", false, 0, 0, 0, 0},
        {"COM1:", false, 0, 0, 0, 0},
        {"COM1:fast,n,8,1", false, 0, 0, 0, 0},
        {"COM1:9600,q,8,1", false, 0, 0, 0, 0},
        {"COM1:9600,n,9,1", false, 0, 0, 0, 0},
        {"COM1:9600,n,8,3", false, 0, 0, 0, 0},
        {"COM1:9600,n,8,1,x,y", false, 0, 0, 0, 0},
        {"LPT1:9600,n,8,1", false, 0, 0, 0, 0},
        {"COM1:-9600,n,8,1", false, 0, 0, 0, 0},
        {"COM1:99999999999,n,8,1", false, 0, 0, 0, 0},
        {"COM1:0,n,8,1", false, 0, 0, 0, 0},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.text);
        LineSettings s;
        // No good row has a rate of 1, so this value still standing afterwards shows that a
        // refused description wrote nothing.
        s.baudRate = 1;
        s.eventChar = 0x7E;
        EXPECT_EQ(BuildLineSettings(c.text, s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s.baudRate, c.baud);
            EXPECT_EQ(s.parity, c.parity);
            EXPECT_EQ(s.byteSize, c.bits);
            EXPECT_EQ(s.stopBits, c.stop);
            EXPECT_EQ(s.eventChar, 0x7E) << "the event character is not part of a description";
        } else {
            EXPECT_EQ(s.baudRate, 1u) << "a bad description changes nothing";
        }
    }
}

TEST(PortDevicePathTest, MapsNames) {
    // Points the settings at a file that does not exist, so the mappings of the machine running
    // the test cannot change the defaults. By default COMn is ttyS(n-1), for n from 1 to 9.
    ScopedEnv reg("QUARNEL_REGISTRY", "/nonexistent/registry.ini");
    EXPECT_EQ(PortDevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(PortDevicePath("com9"), "/dev/ttyS8");
    EXPECT_EQ(PortDevicePath("/dev/ttyUSB3"), "/dev/ttyUSB3");
    EXPECT_EQ(PortDevicePath("COM0"), "");
    EXPECT_EQ(PortDevicePath("COM10"), "");
    EXPECT_EQ(PortDevicePath("ttyS0"), "");
    EXPECT_EQ(PortDevicePath(""), "");
    ScopedEnv com4("QUARNEL_COM4", "/dev/ttyACM0");
    EXPECT_EQ(PortDevicePath("COM4"), "/dev/ttyACM0");
}

// The order is environment first, then the settings file, then the default, which COM3 gets
// because the file does not list it. A value without a leading slash, such as ttyUSB1 or pts/7, is
// taken as a name below /dev.
TEST(PortDevicePathTest, SettingsMapPortsAndTheEnvironmentOverrides) {
    char tmpl[] = "/tmp/quarnel-ports-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array, not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/registry.ini";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("[Software\\Hadrel\\Quarnel\\2.0\\Ports]\nCOM1=/dev/ttyUSB0\nCOM2=ttyUSB1\n", f);
        // Closing flushes the buffered text; before that the lookups below could find an empty
        // file.
        std::fclose(f);
    }
    ScopedEnv reg("QUARNEL_REGISTRY", file);
    EXPECT_EQ(PortDevicePath("COM1"), "/dev/ttyUSB0");
    EXPECT_EQ(PortDevicePath("COM2"), "/dev/ttyUSB1");
    EXPECT_EQ(PortDevicePath("COM3"), "/dev/ttyS2");
    {
        ScopedEnv com1("QUARNEL_COM1", "pts/7");
        EXPECT_EQ(PortDevicePath("COM1"), "/dev/pts/7");
    }
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(file.c_str());
    ::rmdir(tmpl);
}

TEST(DecodeReceivedTest, UnmarksLineErrorsAndDoubledBytes) {
    using Bytes = std::vector<std::uint8_t>;
    // FF FF stands for one real FF, and FF 00 c for a byte c received with a line error. So x FF
    // 00 y z becomes x y z with EV_ERR added. FF before anything else is not a mark, and both
    // bytes are passed on.
    const struct {
        Bytes in;
        std::uint8_t eventChar;
        Bytes out;
        std::uint32_t events;
    } cases[] = {
        {{'a', 'b'}, 0, {'a', 'b'}, EV_RXCHAR},
        {{0xFF, 0xFF}, 0, {0xFF}, EV_RXCHAR},
        {{'x', 0xFF, 0x00, 'y', 'z'}, 0, {'x', 'y', 'z'}, EV_RXCHAR | EV_ERR},
        {{0xFF, 0x00, 0x00}, 0, {0x00}, EV_RXCHAR | EV_ERR}, // a break
        {{'a', '\r'}, '\r', {'a', '\r'}, EV_RXCHAR | EV_RXFLAG},
        {{0xFF, 0xFF}, 0xFF, {0xFF}, EV_RXCHAR | EV_RXFLAG},
        {{0xFF, 'q'}, 0, {0xFF, 'q'}, EV_RXCHAR},
        {{}, 0, {}, 0},
    };
    for (const auto& c : cases) {
        // Carries an unfinished mark from one call to the next. It must be back at 0 after the
        // whole input, as the split pass below goes on with the same variable.
        int state = 0;
        Bytes out;
        EXPECT_EQ(DecodeReceived(c.in.data(), c.in.size(), state, c.eventChar, out), c.events);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(state, 0);
        // The same bytes one at a time, as reads may split them anywhere.
        Bytes split;
        std::uint32_t events = 0;
        // A lone FF cannot be judged until the next byte comes, so it has to be held in state.
        // Each call reports only its own events, hence the OR.
        for (std::uint8_t b : c.in)
            events |= DecodeReceived(&b, 1, state, c.eventChar, split);
        EXPECT_EQ(split, c.out);
        EXPECT_EQ(events, c.events);
    }
}

// The member order matters: com takes its value from pty, so pty must be constructed first. A
// failed check in SetUp keeps the test body from running without a terminal.
class CommPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }
    PtyPair pty;
    ScopedEnv com = ScopedEnv("QUARNEL_COM7", pty.SlavePath());
};

TEST_F(CommPortTest, OpensExclusively) {
    CommPort a, b;
    ASSERT_TRUE(a.Open("COM7"));
    EXPECT_EQ(a.DevicePath(), pty.SlavePath());
    EXPECT_FALSE(b.Open("COM7")) << "a port is not shared";
    // The refusal has to hold for the device, not for the name it was opened under.
    EXPECT_FALSE(b.Open(pty.SlavePath())) << "not by its path either";
    EXPECT_TRUE(a.Close());
    EXPECT_TRUE(b.Open("COM7"));
    EXPECT_TRUE(a.Close()) << "closing a closed port is harmless";
}

TEST_F(CommPortTest, RefusesWhatIsNotAPort) {
    CommPort p;
    EXPECT_FALSE(p.Open("COM0"));
    // This path exists and can be opened, but it is not a terminal, so a successful open alone is
    // not enough.
    EXPECT_FALSE(p.Open("/dev/null"));
    EXPECT_FALSE(p.Open("/nonexistent/tty"));
    EXPECT_FALSE(p.IsOpen());
    std::uint8_t b = 0;
    // -1 marks a port that cannot be used; 0 would mean an open port with nothing waiting.
    EXPECT_EQ(p.Read(&b, 1, 0), -1);
    EXPECT_EQ(p.Write(&b, 1, 0), -1);
    EXPECT_EQ(p.BytesInQueue(), -1);
}

TEST_F(CommPortTest, LineSettingsReachTheDevice) {
    CommPort p;
    ASSERT_TRUE(p.Open("COM7"));
    EXPECT_EQ(p.CurrentBaudRate(), 9600u);
    // The B constants are codes that need not equal the rate, so each row carries both.
    struct Case {
        std::uint32_t baud;
        speed_t code;
    } cases[] = {{19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {9600, B9600}};
    for (const Case& c : cases) {
        LineSettings s;
        s.baudRate = c.baud;
        s.parity = 2;
        s.byteSize = 7;
        ASSERT_TRUE(p.SetLine(s));
        EXPECT_EQ(pty.SlaveSpeed(), c.code);
        EXPECT_EQ(p.CurrentBaudRate(), c.baud);
        LineSettings back;
        ASSERT_TRUE(p.GetLine(back));
        EXPECT_EQ(back.baudRate, c.baud);
        EXPECT_EQ(back.parity, 2) << "kept even where the device does not";
        EXPECT_EQ(back.byteSize, 7);
    }
    // Rates outside the standard table are carried exactly.
    for (std::uint32_t rate : {14400u, 56000u, 128000u}) {
        LineSettings odd;
        odd.baudRate = rate;
        // These rates have no B constant to compare, so they are checked through the port's own
        // answers.
        ASSERT_TRUE(p.SetLine(odd)) << rate;
        EXPECT_EQ(p.CurrentBaudRate(), rate);
        LineSettings back;
        ASSERT_TRUE(p.GetLine(back));
        EXPECT_EQ(back.baudRate, rate);
    }
    LineSettings std9600;
    ASSERT_TRUE(p.SetLine(std9600));
    EXPECT_EQ(pty.SlaveSpeed(), B9600);
    LineSettings bad;
    bad.baudRate = 0;
    EXPECT_FALSE(p.SetLine(bad));
    bad.baudRate = 40000000;
    EXPECT_FALSE(p.SetLine(bad));
    // Clears the bad rate left from above; otherwise that, and not the 9 data bits, could cause
    // the refusal.
    bad = LineSettings{};
    bad.byteSize = 9;
    EXPECT_FALSE(p.SetLine(bad));
    EXPECT_EQ(p.CurrentBaudRate(), 9600u) << "a refused setting leaves the line alone";
    EXPECT_TRUE(p.SetDtr(true));
    EXPECT_TRUE(p.SetDtr(false));
}

TEST_F(CommPortTest, BytesTravelBothWaysUnchanged) {
    CommPort p;
    ASSERT_TRUE(p.Open("COM7"));
    // Every byte value is sent, including CR, LF, XON, XOFF and FF, which a terminal not in raw
    // mode could translate, swallow or take for a mark.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(p.Write(all.data(), 256, 2000), 256);
    EXPECT_EQ(pty.Receive(256), all);

    ASSERT_TRUE(pty.Send(all));
    std::vector<std::uint8_t> got(256);
    EXPECT_EQ(p.Read(got.data(), 256, 3000), 256);
    EXPECT_EQ(got, all);

    std::uint8_t b = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Read(&b, 1, 0), 0) << "nothing waiting";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(CommPortTest, WriteStopsAtTheTimeOutWhenTheLineIsStuck) {
    CommPort p;
    ASSERT_TRUE(p.Open("COM7"));
    // 1 MiB is far more than a pseudo-terminal buffers, so the write must get stuck part way and
    // return a count between the two ends.
    std::vector<std::uint8_t> big(1 << 20, 0x55); // the far end reads nothing
    auto t0 = std::chrono::steady_clock::now();
    int n = p.Write(big.data(), static_cast<int>(big.size()), 200);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size())) << "the number actually written";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(p.Purge(false, true));
}

TEST_F(CommPortTest, WaitReportsSelectedEvents) {
    CommPort p;
    ASSERT_TRUE(p.Open("COM7"));
    LineSettings s;
    s.eventChar = '\r';
    ASSERT_TRUE(p.SetLine(s));
    ASSERT_TRUE(p.SetEventMask(EV_RXCHAR | EV_RXFLAG));
    std::uint32_t ev = 0;
    EXPECT_EQ(p.WaitEvent(ev, 50), CommPort::WaitResult::Timeout);

    ASSERT_TRUE(pty.Send({'a', 'b'}));
    ASSERT_EQ(p.WaitEvent(ev, 3000), CommPort::WaitResult::Event);
    // Neither byte is the event character, so EV_RXFLAG must stay out although the mask selects
    // it.
    EXPECT_EQ(ev, EV_RXCHAR);
    // Bytes already reported do not wake the next wait again.
    EXPECT_EQ(p.WaitEvent(ev, 50), CommPort::WaitResult::Timeout);
    // Reporting an event does not take bytes from the queue: these 2 stay and make 4 with the next
    // pair.
    EXPECT_EQ(p.BytesInQueue(), 2);

    ASSERT_TRUE(pty.Send({'c', '\r'}));
    ASSERT_EQ(p.WaitEvent(ev, 3000), CommPort::WaitResult::Event);
    EXPECT_EQ(ev, EV_RXCHAR | EV_RXFLAG);
    EXPECT_EQ(p.BytesInQueue(), 4);
    ASSERT_TRUE(p.Purge(true, true));
    EXPECT_EQ(p.BytesInQueue(), 0);

    ASSERT_TRUE(p.SetEventMask(EV_TXEMPTY));
    std::uint8_t x = 'x';
    ASSERT_EQ(p.Write(&x, 1, 1000), 1);
    ASSERT_EQ(p.WaitEvent(ev, 3000), CommPort::WaitResult::Event);
    EXPECT_EQ(ev, EV_TXEMPTY);
}

TEST_F(CommPortTest, ClearingTheMaskEndsAWaitFromAnotherThread) {
    CommPort p;
    ASSERT_TRUE(p.Open("COM7"));
    ASSERT_TRUE(p.SetEventMask(EV_RXCHAR));
    std::atomic<bool> waiting{false};
    std::thread clearer([&] {
        // The sleep starts only once the main thread is about to wait, and the 100 ms give it time
        // to get into WaitEvent.
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.SetEventMask(0);
    });
    // Starts at a value that is no result here, so the 0 below must have been written by the wait.
    std::uint32_t ev = 99;
    auto t0 = std::chrono::steady_clock::now();
    waiting = true;
    EXPECT_EQ(p.WaitEvent(ev, 20000), CommPort::WaitResult::Event);
    EXPECT_EQ(ev, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Destroying a thread that was not joined ends the program. The checks above are EXPECTs,
    // which do not return early, so the join is always reached.
    clearer.join();
}

TEST_F(CommPortTest, VanishedDeviceFailsWithoutHanging) {
    CommPort p;
    ASSERT_TRUE(p.Open("COM7"));
    ASSERT_TRUE(p.SetEventMask(EV_RXCHAR));
    // Closing the master side hangs up the slave, much as when an adapter is unplugged.
    pty.CloseMaster();
    pty.DropHold();
    std::uint32_t ev = 0;
    EXPECT_EQ(p.WaitEvent(ev, 3000), CommPort::WaitResult::Failed);
    EXPECT_TRUE(p.Failed());
    // Later waits run out as on a silent line, so a heartbeat goes on.
    EXPECT_EQ(p.WaitEvent(ev, 50), CommPort::WaitResult::Timeout);
    std::uint8_t b[4] = {1, 2, 3, 4};
    // A dead port answers -1 where a silent one gives 0, so a caller can tell the two apart even
    // though later waits just time out.
    EXPECT_EQ(p.Read(b, 4, 100), -1);
    EXPECT_EQ(p.Write(b, 4, 100), -1);
    EXPECT_EQ(p.BytesInQueue(), -1);
    EXPECT_FALSE(p.SetLine(LineSettings{}));
    p.Close();
    EXPECT_FALSE(p.IsOpen());
}

} // namespace
