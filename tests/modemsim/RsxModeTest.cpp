// The RSx modes through the binary-protocol library's C interface, over the
// simulator's pseudo-terminal.
#include "Simulator.h"
#include "binprotocol/BinFrames.h"
#include "binprotocol/binprotocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace modemsim;

namespace {

// This test program's own COM number.
constexpr int kPort = 6;

class RsxModeTest : public ::testing::Test {
protected:
    void Start(SimMode mode, SimOptions o = {}) {
        o.mode = mode;
        sim_ = std::make_unique<Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ::setenv("QUARNEL_COM6", sim_->SlavePath().c_str(), 1);
        ASSERT_TRUE(Open(kPort));
    }
    void TearDown() override {
        Close();
        ::unsetenv("QUARNEL_COM6");
        if (sim_) sim_->Stop();
        for (const auto& f : files_)
            std::filesystem::remove(f);
    }
    std::string TempFile(const std::string& name, const Bytes& content) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("quarnel-rsxmode-" + std::to_string(::getpid()) + "-" + name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        files_.push_back(path);
        return path.string();
    }
    static Bytes Pattern(std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
        return b;
    }

    std::unique_ptr<Simulator> sim_;
    std::vector<std::filesystem::path> files_;
};

} // namespace

TEST_F(RsxModeTest, ConfigurationModeAnswersIdentityAndStoresVolumeA) {
    SimOptions o;
    o.model = "RSM70";
    o.rad = 1234567;
    Start(SimMode::RsxConfig, o);
    std::uint8_t flag = 0xEE;
    ASSERT_TRUE(CheckModemMode(&flag));
    EXPECT_EQ(flag, 0);
    char rad[12] = {};
    ASSERT_TRUE(ReadRad(rad));
    EXPECT_STREQ(rad, "1234567");
    char info[100] = {};
    ASSERT_TRUE(ReadSwInfo(info));
    const std::string text = info;
    EXPECT_EQ(text.substr(text.rfind(';') + 1), "RSM70");

    const Bytes volume = Pattern(3000, 3);
    ASSERT_TRUE(StoreBinConfig(static_cast<long>(volume.size()), volume.data()));
    Bytes expected = volume;
    expected.resize(binprotocol::kVolumeASize, 0);
    EXPECT_EQ(sim_->RsxVolumeA(), expected);
    EXPECT_EQ(sim_->RsxConfigStores(), 1u);
    // Flash work needs the firmware download mode.
    EXPECT_FALSE(FlashErase(16, 16));
}

TEST_F(RsxModeTest, FirmwareModeDownloadsAndProgramsTheJavaAreaAtTheFlashRate) {
    Start(SimMode::RsxFirmware);
    ASSERT_TRUE(ChangeBaudFlash(7));
    EXPECT_EQ(sim_->RsxRate(), 115200); // the modem listens at the host's new rate

    const Bytes firmware = Pattern(150000, 9);
    ASSERT_TRUE(Download(static_cast<long>(firmware.size()), firmware.data(), false));
    EXPECT_EQ(sim_->RsxFirmware(), firmware);

    const Bytes jar = Pattern(0x18000, 21); // one and a half sectors
    // The header sector names the first and last byte of the Java code (24 bits each).
    const std::uint32_t last = binprotocol::kJavaArea + static_cast<std::uint32_t>(jar.size()) - 1;
    Bytes header{0x10,
                 0x00,
                 0x00,
                 static_cast<std::uint8_t>(last >> 16),
                 static_cast<std::uint8_t>(last >> 8),
                 static_cast<std::uint8_t>(last)};
    header.resize(64, 0);
    ASSERT_TRUE(FlashErase(16, 17));
    ASSERT_TRUE(FlashProgram(TempFile("jar", jar).c_str(), binprotocol::kJavaArea));
    ASSERT_TRUE(FlashErase(31, 31));
    ASSERT_TRUE(FlashProgram(TempFile("header", header).c_str(), binprotocol::kJavaHeader));
    EXPECT_EQ(sim_->RsxFlashRead(binprotocol::kJavaArea, jar.size()), jar);
    EXPECT_EQ(sim_->RsxFlashRead(binprotocol::kJavaHeader, header.size()), header);
    // Programming over unerased flash is refused.
    EXPECT_FALSE(FlashProgram(TempFile("again", Bytes(64, 0xFF)).c_str(), binprotocol::kJavaHeader));

    const std::string back =
        (std::filesystem::temp_directory_path() / ("quarnel-rsxmode-" + std::to_string(::getpid()) + "-back"))
            .string();
    files_.push_back(back);
    EXPECT_TRUE(FlashReadJar(back.c_str()));
    std::ifstream in(back, std::ios::binary);
    const Bytes read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, jar);
}

TEST_F(RsxModeTest, FactoryModeIsLeftAfterTheRefusalsIntoConfigurationMode) {
    SimOptions o;
    o.factoryExitRefusals = 2;
    Start(SimMode::RsxFactory, o);
    std::uint8_t flag = 0;
    ASSERT_TRUE(CheckModemMode(&flag));
    EXPECT_EQ(flag, 1);
    EXPECT_FALSE(ExitFactoryMode());
    EXPECT_FALSE(ExitFactoryMode());
    EXPECT_EQ(sim_->Mode(), SimMode::RsxFactory);
    EXPECT_TRUE(ExitFactoryMode());
    ASSERT_TRUE(CheckModemMode(&flag));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(sim_->Mode(), SimMode::RsxConfig);
    EXPECT_EQ(sim_->Record().modes, (std::vector<SimMode>{SimMode::RsxFactory, SimMode::RsxConfig}));
}

TEST_F(RsxModeTest, PacedTransfersTakeTheirLineTimeAtTheRateInForce) {
    SimOptions o;
    o.pace = true;
    o.rsxSectorEraseMs = 300;
    Start(SimMode::RsxFirmware, o);
    std::uint8_t mode = 0;
    ASSERT_TRUE(CheckModemMode(&mode));
    using Clock = std::chrono::steady_clock;
    // Line time of the host's bytes: the answers travel at the same time in the
    // other direction, so only one direction bounds the time from below.
    const auto lineSeconds = [&] {
        double t = 0;
        for (const auto& [baud, n] : sim_->Record().receivedAtBaud)
            if (baud > 0) t += static_cast<double>(n) * 10.0 / baud;
        return t;
    };

    // 6 KB of flash data at 115200 baud: about 0.55 s on the wire, plus one sector erase.
    ASSERT_TRUE(ChangeBaudFlash(7));
    const std::string file = TempFile("paced.bin", Pattern(6 * 1024, 3));
    const double wire0 = lineSeconds();
    auto t0 = Clock::now();
    ASSERT_TRUE(FlashErase(16, 16));
    ASSERT_TRUE(FlashProgram(file.c_str(), 0x100000));
    const double fast = std::chrono::duration<double>(Clock::now() - t0).count();
    const double fastWire = lineSeconds() - wire0;
    EXPECT_GT(fastWire, 6 * 1024 * 10.0 / 115200);
    EXPECT_LT(fastWire, 6 * 1024 * 10.0 / 115200 * 1.1);
    // No faster than the line and the erase allow; a loaded machine only adds.
    EXPECT_GE(fast, fastWire + 0.3 - 0.005);
    EXPECT_EQ(sim_->RsxFlashRead(0x100000, 6 * 1024), Pattern(6 * 1024, 3));

    // Back at 9600 baud the same bytes take twelve times as long on the wire.
    ASSERT_TRUE(ChangeBaudFlash(0));
    const std::string small = TempFile("paced-small.bin", Pattern(1024, 4));
    const double wire1 = lineSeconds();
    t0 = Clock::now();
    ASSERT_TRUE(FlashProgram(small.c_str(), 0x110000));
    const double slow = std::chrono::duration<double>(Clock::now() - t0).count();
    const double slowWire = lineSeconds() - wire1;
    EXPECT_GT(slowWire, 1024 * 10.0 / 9600);
    EXPECT_GE(slow, slowWire - 0.005);
}
