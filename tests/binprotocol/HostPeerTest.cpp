// The host engine against the modem side, in memory.
#include "Loopback.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace binprotocol;
using bptest::FastTimings;
using bptest::LoopbackLine;
using bptest::ProgressLog;

namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

class HostPeer : public ::testing::Test {
protected:
    BinPeer peer;
    LoopbackLine line{peer};
    ProgressLog progress;
    BinHost host{line, &progress, FastTimings()};

    void FirmwareMode() { peer.SetDownloadMode(BinMode::FirmwareDownload); }
};

std::filesystem::path TempFile(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string("bp_") + std::to_string(::getpid()) + "_" + name);
}

} // namespace

TEST_F(HostPeer, QueriesAnswerFromTheModemMemory) {
    peer.SetRad(4294967295u);
    ASSERT_TRUE(peer.SetSwInfo("RSx modem;V3.10;RSM90"));
    std::uint8_t mode = 0xEE;
    ASSERT_TRUE(host.CheckModemMode(mode));
    EXPECT_EQ(mode, 0);
    char rad[12];
    std::memset(rad, 'x', sizeof rad);
    ASSERT_TRUE(host.ReadRad(rad));
    EXPECT_STREQ(rad, "4294967295");
    char info[100];
    ASSERT_TRUE(host.ReadSwInfo(info));
    EXPECT_STREQ(info, "RSx modem;V3.10;RSM90");

    FirmwareMode();
    ASSERT_TRUE(host.CheckModemMode(mode));
    EXPECT_EQ(mode, 2);
}

TEST_F(HostPeer, FactoryModeIsLeftAfterRepeatedExits) {
    peer.SetFactory(true, 2);
    std::uint8_t mode = 0;
    ASSERT_TRUE(host.CheckModemMode(mode));
    EXPECT_EQ(mode, 1);
    int calls = 1;
    while (!host.ExitFactoryMode() && calls < 10)
        ++calls;
    EXPECT_EQ(calls, 3);
    ASSERT_TRUE(host.CheckModemMode(mode));
    EXPECT_EQ(mode, 0);
    // Transfers are refused while in factory mode.
    peer.SetFactory(true);
    const std::uint8_t cfg[] = {1, 2, 3};
    EXPECT_FALSE(host.StoreConfig(cfg));
    EXPECT_EQ(host.LastStatus(), BinStatus::WrongMode);
}

TEST_F(HostPeer, ConfigurationLandsInVolumeAWithZerosBehind) {
    std::vector<std::uint8_t> image = Pattern(2500, 1);
    std::fill(peer.VolumeAMutable().begin(), peer.VolumeAMutable().end(), 0x77);
    ASSERT_TRUE(host.StoreConfig(image));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), peer.VolumeA().begin()));
    EXPECT_TRUE(
        std::all_of(peer.VolumeA().begin() + 2500, peer.VolumeA().end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(progress.Shape(), (std::vector<std::uint32_t>{3030, 3029}));
    EXPECT_TRUE(progress.bar.ok);
    EXPECT_TRUE(progress.bar.Full());
    EXPECT_EQ(progress.bar.maximum, 5); // 512-byte frames at 9600 baud

    // Wrong mode and wrong sizes are refused before or by the modem.
    EXPECT_FALSE(host.StoreConfig(std::vector<std::uint8_t>(4097, 1)));
    EXPECT_FALSE(host.StoreConfig({}));
    FirmwareMode();
    EXPECT_FALSE(host.StoreConfig(image));
    EXPECT_EQ(peer.ConfigStores(), 1u);
}

TEST_F(HostPeer, FirmwareDownloadStoresTheImage) {
    FirmwareMode();
    const std::vector<std::uint8_t> image = Pattern(150000, 2);
    ASSERT_TRUE(host.Download(image, false));
    ASSERT_EQ(peer.Firmware().size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), peer.Firmware().begin()));
    EXPECT_EQ(progress.Shape(), (std::vector<std::uint32_t>{3026, 3025, 3028, 3027}));
    EXPECT_EQ(progress.bar.bars, 2);
    EXPECT_TRUE(progress.bar.ok);
    EXPECT_TRUE(progress.bar.Full());
    EXPECT_EQ(progress.bar.maximum, 293); // 512-byte frames at 9600 baud

    // A second, shorter image over the first: erased again, so it is taken.
    const std::vector<std::uint8_t> second = Pattern(70000, 3);
    ASSERT_TRUE(host.Download(second, false));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), peer.Firmware().begin()));
    EXPECT_EQ(peer.Firmware().size(), second.size());

    EXPECT_FALSE(host.Download(std::vector<std::uint8_t>(kFirmwareCapacity + 1), false));
    peer.SetDownloadMode(BinMode::ConfigDownload);
    EXPECT_FALSE(host.Download(second, false));
}

TEST_F(HostPeer, JavaDownloadAsTheMainWindowDrivesIt) {
    FirmwareMode();
    // Old code in the Java area.
    std::fill(peer.FlashMutable().begin() + kJavaArea, peer.FlashMutable().end(), 0x00);
    const std::vector<std::uint8_t> jar = Pattern(65536, 4);
    const std::uint8_t header[] = {0x10, 0x00, 0x00, 0x10, 0xFF, 0xFF};

    ASSERT_TRUE(host.FlashErase(16, 16 + static_cast<int>(jar.size() / 65536)));
    ASSERT_TRUE(host.FlashProgram(jar, 0x100000));
    ASSERT_TRUE(host.FlashErase(31, 31));
    ASSERT_TRUE(host.FlashProgram(header, 0x1F0000));

    auto flash = peer.Flash();
    EXPECT_TRUE(std::equal(jar.begin(), jar.end(), flash.begin() + 0x100000));
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x110000, flash.begin() + 0x120000, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x120000, flash.begin() + 0x1F0000, [](auto b) { return b == 0x00; }));
    EXPECT_TRUE(std::equal(std::begin(header), std::end(header), flash.begin() + 0x1F0000));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x1F0006, flash.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(progress.Shape(), (std::vector<std::uint32_t>{3026, 3025, 3028, 3027, 3026, 3025, 3028, 3027}));
    EXPECT_TRUE(progress.bar.ok);
    EXPECT_TRUE(progress.bar.Full());

    // Reading the Java area back gives exactly the file.
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(host.ReadJavaArea(back));
    EXPECT_EQ(back, jar);
}

TEST_F(HostPeer, DownloadWithTheJavaFlagFillsTheJavaArea) {
    FirmwareMode();
    const std::vector<std::uint8_t> jar = Pattern(70000, 11);
    ASSERT_TRUE(host.Download(jar, true));
    EXPECT_TRUE(std::equal(jar.begin(), jar.end(), peer.Flash().begin() + kJavaArea));
    EXPECT_TRUE(peer.Firmware().empty());
    EXPECT_FALSE(host.Download(std::vector<std::uint8_t>(kJavaAreaSize + 1, 0), true));
}

TEST_F(HostPeer, ProgrammingUnerasedFlashFails) {
    FirmwareMode();
    const std::vector<std::uint8_t> data = Pattern(3000, 5);
    ASSERT_TRUE(host.FlashErase(20, 20));
    ASSERT_TRUE(host.FlashProgram(data, 20 * kSectorSize));
    // Same data again: bits only stay cleared, so it is accepted.
    EXPECT_TRUE(host.FlashProgram(data, 20 * kSectorSize));
    EXPECT_FALSE(host.FlashProgram(Pattern(3000, 6), 20 * kSectorSize));
    EXPECT_EQ(host.LastStatus(), BinStatus::NotErased);

    struct Case {
        int first, last;
    };
    for (Case c : {Case{-1, 0}, Case{5, 4}, Case{31, 32}})
        EXPECT_FALSE(host.FlashErase(c.first, c.last));
    EXPECT_FALSE(host.FlashProgram(data, kFlashSize - 100));

    // A file larger than the flash behind the address is refused before it is read.
    const auto big = TempFile("big.jar");
    { std::ofstream(big, std::ios::binary).put('x'); }
    std::filesystem::resize_file(big, kFlashSize - 0x100000 + 1);
    const int writes = line.Writes();
    EXPECT_FALSE(host.FlashProgramFile(big.string(), 0x100000));
    EXPECT_FALSE(host.FlashProgramFile(TempFile("missing.jar").string(), 0x100000));
    EXPECT_EQ(line.Writes(), writes);
    std::filesystem::remove(big);
}

TEST_F(HostPeer, FlashReadJarWritesTheCodeTheHeaderDescribes) {
    FirmwareMode();
    const auto path = TempFile("read.jar");
    std::filesystem::remove(path);
    // No header yet: nothing is written.
    EXPECT_FALSE(host.FlashReadJar(path.string()));
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::vector<std::uint8_t> jar = Pattern(5000, 7);
    std::copy(jar.begin(), jar.end(), peer.FlashMutable().begin() + kJavaArea);
    const std::uint8_t header[] = {0x10, 0x00, 0x00, 0x10, 0x13, 0x87}; // 0x100000 + 5000 - 1
    std::copy(std::begin(header), std::end(header), peer.FlashMutable().begin() + kJavaHeader);
    progress.Clear();
    ASSERT_TRUE(host.FlashReadJar(path.string()));
    {
        std::ifstream in(path, std::ios::binary); // closed before the file is removed
        std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, jar);
    }
    EXPECT_EQ(progress.Shape(), (std::vector<std::uint32_t>{3030, 3029}));
    EXPECT_TRUE(progress.bar.Full());
    std::filesystem::remove(path);

    // A header pointing outside the Java area is not believed.
    const std::uint8_t wild[] = {0x10, 0x00, 0x00, 0x1F, 0xFF, 0xFF};
    std::copy(std::begin(wild), std::end(wild), peer.FlashMutable().begin() + kJavaHeader);
    EXPECT_FALSE(host.FlashReadJar(path.string()));
}

TEST_F(HostPeer, LostAndDamagedFramesAreRetransmitted) {
    FirmwareMode();
    std::uint8_t mode = 0;
    ASSERT_TRUE(host.CheckModemMode(mode)); // contact made
    ASSERT_TRUE(host.ChangeRate(7));
    // Requests 2 and 5 are lost on the way, replies 3 and 6 are damaged, reply 8 is lost.
    line.drop = {2, 5};
    line.corruptReply = {3, 6};
    line.dropReply = {8};
    const std::vector<std::uint8_t> image = Pattern(20000, 8);
    ASSERT_TRUE(host.Download(image, false));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), peer.Firmware().begin()));
    EXPECT_GT(line.Writes(), 1 + 1 + 1 + 20 + 1 + 2);
}

TEST_F(HostPeer, SilentModemGivesFalseInBoundedTime) {
    line.silent = true;
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t mode = 0x55;
    EXPECT_FALSE(host.CheckModemMode(mode));
    EXPECT_EQ(mode, 0x55);
    char rad[12] = "unchanged";
    EXPECT_FALSE(host.ReadRad(rad));
    EXPECT_STREQ(rad, "unchanged");
    EXPECT_FALSE(host.ChangeRate(7));
    EXPECT_FALSE(host.Contacted());
    EXPECT_TRUE(host.Bye()); // nothing to say to a modem that never answered
    EXPECT_EQ(line.rateChanges.size(), 0u);
    // First contact is 2 x 30 ms per call here; generous bound for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A modem that goes quiet in the middle of a transfer.
    line.silent = false;
    FirmwareMode();
    ASSERT_TRUE(host.CheckModemMode(mode));
    line.silent = true;
    EXPECT_FALSE(host.Download(Pattern(5000, 9), false));
}

TEST_F(HostPeer, RateSwitchMovesBothEndsAndByeReturnsTo9600) {
    FirmwareMode();
    ASSERT_TRUE(host.ChangeRate(7));
    EXPECT_EQ(line.Rate(), 115200u);
    EXPECT_EQ(peer.Rate(), 115200u);
    EXPECT_FALSE(host.ChangeRate(3)); // no such code
    const std::vector<std::uint8_t> image = Pattern(3000, 10);
    ASSERT_TRUE(host.Download(image, false));

    // The modem fell back to 9600 during a long pause of the host: found again.
    peer.Elapse(kRateFallbackMs);
    EXPECT_EQ(peer.Rate(), 9600u);
    char rad[12];
    ASSERT_TRUE(host.ReadRad(rad));
    EXPECT_EQ(peer.Rate(), 115200u);
    EXPECT_EQ(line.Rate(), 115200u);

    EXPECT_TRUE(host.Bye());
    EXPECT_EQ(peer.Rate(), 9600u);
    EXPECT_EQ(line.Rate(), 9600u);
}

TEST_F(HostPeer, LostRateAnswerIsFoundAtTheNewRate) {
    std::uint8_t mode = 0;
    ASSERT_TRUE(host.CheckModemMode(mode));
    line.dropReply = {1}; // the answer to SetRate
    ASSERT_TRUE(host.ChangeRate(7));
    EXPECT_EQ(peer.Rate(), 115200u);
    EXPECT_EQ(line.Rate(), 115200u);
}

namespace {

// Logs the order of the host's writes and of the reads that brought something, and
// can make the modem fall back to 9600 baud (as after a pause) before a given write.
class WatchedLine : public LoopbackLine {
public:
    WatchedLine(BinPeer& peer) : LoopbackLine(peer), peer_(peer) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        if (Writes() == fallBackAtWrite) peer_.Elapse(kRateFallbackMs);
        events.push_back('W');
        return LoopbackLine::Write(bytes);
    }
    int Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeoutMs) override {
        const int n = LoopbackLine::Read(buffer, capacity, timeoutMs);
        if (n > 0 && (events.empty() || events.back() != 'R')) events.push_back('R');
        return n;
    }
    std::string events;
    int fallBackAtWrite = -1;

private:
    BinPeer& peer_;
};

class Window : public ::testing::Test {
protected:
    BinPeer peer;
    WatchedLine line{peer};
    ProgressLog progress;
    BinHost host{line, &progress, FastTimings()};

    void SetUp() override {
        peer.SetDownloadMode(BinMode::FirmwareDownload);
        std::uint8_t mode = 0;
        ASSERT_TRUE(host.CheckModemMode(mode));
        ASSERT_TRUE(host.ChangeRate(7));
        line.piece = 4096;
        line.events.clear();
    }
};

} // namespace

TEST_F(Window, DataFramesGoOutAWindowAheadOfTheirAnswers) {
    const std::vector<std::uint8_t> image = Pattern(20 * 1024, 11); // 20 frames of 1 KB at 115200
    ASSERT_TRUE(host.Download(image, false));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), peer.Firmware().begin()));
    // FwBegin and one erase, each answered; then four data frames before the first answer.
    EXPECT_EQ(line.events.substr(0, 8), "WRWRWWWW");
    EXPECT_TRUE(progress.bar.ok);
    EXPECT_TRUE(progress.bar.Full());
    EXPECT_EQ(progress.bar.maximum, 20);
}

TEST_F(Window, OnlyTheFrameWhoseAnswerIsMissingGoesAgain) {
    const std::vector<std::uint8_t> image = Pattern(20 * 1024, 12);
    const int writes0 = line.Writes();
    // Host writes are counted from the session's start; FwBegin and the erase come
    // first. A data frame lost, an answer damaged, an answer lost.
    line.drop = {writes0 + 4};
    line.corruptReply = {writes0 + 7};
    line.dropReply = {writes0 + 12};
    ASSERT_TRUE(host.Download(image, false));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), peer.Firmware().begin()));
    // FwBegin, erase, 20 data frames, FwEnd, and exactly three frames sent again.
    EXPECT_EQ(line.Writes() - writes0, 1 + 1 + 20 + 1 + 3);
    EXPECT_TRUE(progress.bar.ok);
    EXPECT_TRUE(progress.bar.Full());
}

TEST_F(Window, ModemThatFellBackTo9600IsFoundAndTheTransferGoesOn) {
    const std::vector<std::uint8_t> data = Pattern(12 * 1024, 13);
    ASSERT_TRUE(host.FlashErase(16, 16));
    line.fallBackAtWrite = line.Writes() + 5; // in the middle of the data frames
    ASSERT_TRUE(host.FlashProgram(data, kJavaArea));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), peer.Flash().begin() + kJavaArea));
    EXPECT_EQ(host.Rate(), 115200u);
    EXPECT_EQ(peer.Rate(), 115200u);
    EXPECT_TRUE(progress.bar.ok);
    EXPECT_TRUE(progress.bar.Full());

    // A modem that stays silent ends the transfer with false in bounded time.
    line.silent = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(host.FlashProgram(data, kJavaArea));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
