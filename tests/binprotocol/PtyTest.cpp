// The exported C interface against the modem side over a real pseudo-terminal.
#include "Loopback.h"
#include "PtyPeer.h"
#include "binprotocol/binprotocol.h"
#include "platform/CommPort.h"
#include "platform/Messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace binprotocol;

namespace {

// Calls the library's free functions through a port with a simulated modem behind it, and checks
// both what the calls return and what the modem ends up holding. A test prepares the peer through
// pty.With, opens the port, makes its calls and looks at the peer through With again. No call
// takes a session object: the open port and the window handle stay in the library between calls,
// so Open comes first and the fixture's TearDown undoes both.
constexpr int kPort = 7;

class RecordingWindow : public platform::MessageWindow {
public:
    void HandleMessage(const platform::Message& m) override {
        if (m.id < 3025 || m.id > 3030) return;
        log.Post(m.id, m.lParam);
    }
    bptest::ProgressLog log;
};

// The same n and seed give the same bytes on every run; the arithmetic wraps at 32 bits. With seed
// 0, x starts at 7, the first step makes it 7 * 1664525 + 1013904223 = 1025555898, and its top
// byte is 61.
std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2246822519u + 7;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The low byte of such a generator repeats every 256 steps, which would hide data stored
        // 256 bytes off; the top byte has a far longer period.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

std::filesystem::path WriteTemp(const std::string& name, const std::vector<std::uint8_t>& content) {
    auto p = std::filesystem::temp_directory_path() / ("bp_pty_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
}

// A window that tries to use the library from inside a progress message, as a
// port change handled during a download would.
class MeddlingWindow : public platform::MessageWindow {
public:
    void HandleMessage(const platform::Message& m) override {
        if (m.id < 3025 || m.id > 3030) return;
        ++messages;
        char rad[12];
        // The || stops at the first call that succeeds, so accepted grows by at most one a
        // message, and stays at 0 just when all three calls are refused each time.
        if (Open(kPort) || ReadRad(rad) || Close()) ++accepted;
    }
    int messages = 0;
    int accepted = 0;
};

class PtyApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ready());
        platform::ResetMessagesForTesting();
    }
    // Runs after a failed ASSERT too, so a test that stops early does not leave its session to the
    // next. The windows are locals of the test bodies and gone by now, hence the cleared handle.
    void TearDown() override {
        Close();
        SetWindowHandle(0);
    }
    bptest::PtyPeer pty{kPort};
};

} // namespace

TEST_F(PtyApi, ConfigurationModeQueriesAndStore) {
    pty.With([](BinPeer& p) {
        p.SetRad(20123456);
        p.SetSwInfo("RSx radio modem;4.02;RSM70");
    });
    ASSERT_TRUE(Open(kPort));
    std::uint8_t mode = 0xEE;
    ASSERT_TRUE(CheckModemMode(&mode));
    EXPECT_EQ(mode, 0);
    char rad[12] = {};
    ASSERT_TRUE(ReadRad(rad));
    EXPECT_STREQ(rad, "20123456");
    char info[100] = {};
    ASSERT_TRUE(ReadSwInfo(info));
    EXPECT_STREQ(info, "RSx radio modem;4.02;RSM70");

    RecordingWindow win;
    SetWindowHandle(win.Handle());
    const std::vector<std::uint8_t> volume = Pattern(612, 1);
    ASSERT_TRUE(StoreBinConfig(static_cast<long>(volume.size()), volume.data()));
    // The progress reached the window while the call ran.
    EXPECT_TRUE(win.log.bar.Full());
    EXPECT_TRUE(win.log.bar.ok);
    EXPECT_TRUE(Close());
    pty.With([&](BinPeer& p) {
        EXPECT_TRUE(std::equal(volume.begin(), volume.end(), p.VolumeA().begin()));
        // Index 612 is the first byte behind the 612 stored ones, so a store that runs past its
        // length shows here.
        EXPECT_EQ(p.VolumeA()[612], 0);
    });
}

TEST_F(PtyApi, FirmwareAndJavaDownloadAtTheFlashRate) {
    pty.With([](BinPeer& p) { p.SetDownloadMode(BinMode::FirmwareDownload); });
    RecordingWindow win;
    ASSERT_TRUE(Open(kPort));
    SetWindowHandle(win.Handle());
    ASSERT_TRUE(ChangeBaudFlash(7));
    pty.With([](BinPeer& p) { EXPECT_EQ(p.Rate(), 115200u); });

    const std::vector<std::uint8_t> image = Pattern(200000, 2);
    ASSERT_TRUE(Download(static_cast<long>(image.size()), image.data(), false));
    EXPECT_EQ(win.log.Shape(), (std::vector<std::uint32_t>{3026, 3025, 3028, 3027}));
    EXPECT_TRUE(win.log.bar.Full());
    EXPECT_TRUE(win.log.bar.ok);
    pty.With([&](BinPeer& p) {
        // std::equal reads as many bytes as the image has, so the sizes must agree first. A failed
        // ASSERT leaves the lambda, not the whole test.
        ASSERT_EQ(p.Firmware().size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), p.Firmware().begin()));
    });

    // The Java steps of the main window, for a file of 65 536 bytes.
    const std::vector<std::uint8_t> jar = Pattern(65536, 3);
    const auto jarPath = WriteTemp("code.jar", jar);
    const auto headerPath = WriteTemp("JarFile.bin", {0x10, 0x00, 0x00, 0x10, 0xFF, 0xFF});
    const auto backPath = std::filesystem::path(jarPath.string() + ".back");
    win.log.Clear();
    // Block numbers and addresses go together in steps of 0x10000: 16 * 0x10000 = 0x100000 and 31
    // * 0x10000 = 0x1F0000. For 65536 bytes the division gives 1, so this call names blocks 16 to
    // 17.
    ASSERT_TRUE(FlashErase(16, 16 + static_cast<int>(jar.size() / 65536)));
    ASSERT_TRUE(FlashProgram(jarPath.c_str(), 0x100000));
    ASSERT_TRUE(FlashErase(31, 31));
    ASSERT_TRUE(FlashProgram(headerPath.c_str(), 0x1F0000));
    // Two rounds of the four ids that the single Download gave, one for each erase and program
    // pair; the log was cleared above to leave the Download's own out.
    EXPECT_EQ(win.log.Shape(), (std::vector<std::uint32_t>{3026, 3025, 3028, 3027, 3026, 3025, 3028, 3027}));
    EXPECT_TRUE(win.log.bar.Full());
    ASSERT_TRUE(FlashReadJar(backPath.c_str()));
    EXPECT_TRUE(Close());

    pty.With([&](BinPeer& p) {
        EXPECT_EQ(p.Rate(), 9600u); // back at the base rate for the next session
        auto flash = p.Flash();
        EXPECT_TRUE(std::equal(jar.begin(), jar.end(), flash.begin() + 0x100000));
        const std::uint8_t header[] = {0x10, 0x00, 0x00, 0x10, 0xFF, 0xFF};
        EXPECT_TRUE(std::equal(std::begin(header), std::end(header), flash.begin() + 0x1F0000));
        // The header takes 6 bytes, so everything from 0x1F0006 on must still read as erased,
        // 0xFF.
        EXPECT_TRUE(std::all_of(flash.begin() + 0x1F0006, flash.end(), [](auto b) { return b == 0xFF; }));
    });
    std::ifstream in(backPath, std::ios::binary);
    std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, jar);
    for (const auto& p : {jarPath, headerPath, backPath})
        std::filesystem::remove(p);

    // A missing file fails without harm.
    ASSERT_TRUE(Open(kPort));
    EXPECT_FALSE(FlashProgram("/nonexistent/dir/file.jar", 0x100000));
}

TEST_F(PtyApi, FactoryModeIsLeftAsModeDetectionDoesIt) {
    pty.With([](BinPeer& p) { p.SetFactory(true, 1); });
    ASSERT_TRUE(Open(kPort));
    std::uint8_t mode = 0;
    ASSERT_TRUE(CheckModemMode(&mode));
    EXPECT_EQ(mode, 1);
    int calls = 0;
    // The first call returns false and the second true, which ends the loop with calls at 2. The
    // limit of 5 keeps a modem that never leaves the mode from hanging the test.
    do {
        ++calls;
    } while (!ExitFactoryMode() && calls < 5);
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(CheckModemMode(&mode));
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(Close());
}

TEST_F(PtyApi, DroppedAndDamagedFramesAreRetried) {
    pty.With([](BinPeer& p) { p.SetDownloadMode(BinMode::FirmwareDownload); });
    ASSERT_TRUE(Open(kPort));
    std::uint8_t mode = 0;
    ASSERT_TRUE(CheckModemMode(&mode));
    // Set after the mode check, so that the faults fall on the download and not on the detection.
    pty.dropChunks = 1;
    pty.corruptReplies = 2;
    const std::vector<std::uint8_t> image = Pattern(10000, 4);
    ASSERT_TRUE(Download(static_cast<long>(image.size()), image.data(), false));
    // At 0 both damaged replies have been used up; without this the test could pass with no fault
    // met.
    EXPECT_EQ(pty.corruptReplies.load(), 0);
    pty.With([&](BinPeer& p) { EXPECT_TRUE(std::equal(image.begin(), image.end(), p.Firmware().begin())); });
}

TEST_F(PtyApi, SilentModemCostsLittleAndAnswersFalse) {
    pty.silent = true;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Open(kPort));
    std::uint8_t mode = 0x77;
    EXPECT_FALSE(CheckModemMode(&mode));
    EXPECT_EQ(mode, 0x77);
    EXPECT_TRUE(Close());
    // Lenient bound; the benchmark measures the real cost.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(PtyApi, PortOwnershipAndCallsWithoutASession) {
    char rad[12] = "kept";
    EXPECT_FALSE(ReadRad(rad));
    EXPECT_STREQ(rad, "kept");
    EXPECT_TRUE(Close()); // nothing open
    EXPECT_FALSE(Open(0));
    EXPECT_FALSE(Open(10));

    // A port another owner holds cannot be opened.
    {
        // The inner block matters: other gives the port up when it is destroyed at the closing
        // brace, and the next Open relies on that.
        platform::CommPort other;
        ASSERT_TRUE(other.Open("COM" + std::to_string(kPort)));
        EXPECT_FALSE(Open(kPort));
    }
    // Opening again while open starts a fresh session on the same port.
    ASSERT_TRUE(Open(kPort));
    ASSERT_TRUE(Open(kPort));
    ASSERT_TRUE(ReadRad(rad));
    EXPECT_TRUE(Close());
    // The library holds the port exclusively while open.
    ASSERT_TRUE(Open(kPort));
    platform::CommPort other;
    EXPECT_FALSE(other.Open("COM" + std::to_string(kPort)));
    EXPECT_TRUE(Close());
    EXPECT_TRUE(other.Open("COM" + std::to_string(kPort)));
}

TEST_F(PtyApi, CallsFromInsideAProgressMessageAreRefused) {
    pty.With([](BinPeer& p) { p.SetDownloadMode(BinMode::FirmwareDownload); });
    MeddlingWindow win;
    ASSERT_TRUE(Open(kPort));
    SetWindowHandle(win.Handle());
    const std::vector<std::uint8_t> image = Pattern(70000, 5);
    ASSERT_TRUE(Download(static_cast<long>(image.size()), image.data(), false));
    // Without this, accepted == 0 would also hold if no message had arrived at all.
    EXPECT_GT(win.messages, 0);
    EXPECT_EQ(win.accepted, 0);
    EXPECT_TRUE(Close());
    pty.With([&](BinPeer& p) { EXPECT_TRUE(std::equal(image.begin(), image.end(), p.Firmware().begin())); });
}
