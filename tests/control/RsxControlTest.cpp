// The RSx operations of the serial control, through the binary-protocol library
// against its modem-side peer on a pseudo-terminal.
#include "ControlFixture.h"
#include "PtyPeer.h"

#include "config/CfgFileStream.h"
#include "config/VolumeA.h"
#include "diskfs/MemFileSys.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace controltest {
namespace {

// Only the zeros at the end are cut. The result is the index of the last non-zero byte plus one,
// so a byte at 611 gives 612 with all the zeros before it counted, and an empty block gives 0.
TEST(RsxPackedLength, TrailingZeroBytesAreNotSent) {
    std::vector<std::uint8_t> block(4096, 0);
    EXPECT_EQ(ModemRKxControl::PackedLength(block.data(), 4096), 0);
    block[611] = 0x41;
    EXPECT_EQ(ModemRKxControl::PackedLength(block.data(), 4096), 612);
    block[100] = 0;
    block[4095] = 1;
    EXPECT_EQ(ModemRKxControl::PackedLength(block.data(), 4096), 4096);
}

// The peer's constructor and SetPortNumber must name the same port, here 2, or the control would
// talk past its peer. The peer is declared first, so it is destroyed after the control that uses
// it.
class RsxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProtocolStateForTesting();
        errors::ResetForTesting();
        ASSERT_TRUE(peer.Ready());
        control.SetPortNumber(2);
    }
    bptest::PtyPeer peer{2};
    ModemRKxControl control{DataDir()};
};

TEST_F(RsxTest, ConfigurationGoesOutAsThePackedVolumeA) {
    ModemRPxCfg cfg;
    cfg.SetModel(70);
    cfg.SetFamily(kFamilyRSx);
    {
        CfgFileStream s((DataDir() + "/sample.rcf").c_str(), CfgFileStream::ForReading);
        ASSERT_TRUE(s.IsOpen());
        ErrorMgr em;
        cfg.ReplaceFromDataFile(s);
        ASSERT_EQ(em.Error(), 0);
    }
    ErrorMgr em;
    ASSERT_EQ(control.WriteConfigBinary(&cfg, 0), 0);
    EXPECT_EQ(em.Error(), 0);

    const std::uint8_t* image = BuildVolumeA(*cfg.Files(), 0);
    ASSERT_NE(image, nullptr);
    // The expected image is built from the same file set the control was given and compared over
    // its full size. The bounds on the packed length make sure the sample has both content and a
    // zero tail, so the comparison also covers bytes that packing leaves out.
    const Bytes expected(image, image + kVolumeASizeBytes);
    const long length = ModemRKxControl::PackedLength(image, kVolumeASizeBytes);
    EXPECT_GT(length, 0);
    EXPECT_LT(length, 4096);
    peer.With([&](binprotocol::BinPeer& p) {
        EXPECT_EQ(p.ConfigStores(), 1u);
        EXPECT_EQ(Bytes(p.VolumeA().begin(), p.VolumeA().end()), expected);
    });
    const auto files = FilesOf(*cfg.Files());
    EXPECT_EQ(LineOf(files.at("MX8"), 5), "0");
}

TEST_F(RsxTest, ModelFromTheSoftwareInformation) {
    struct Case {
        const char* info;
        std::uint16_t code;
        int error;
    };
    // The model is read from the last field between semicolons, or from the whole text if there is
    // none. It goes into the high byte: RSM70 gives 70 * 256 + 3 = 17923. Another prefix, a single
    // digit or an empty last field gives 11 with error 13.
    const Case cases[] = {{"RSx radio modem;3.10;RSM70", 70 * 256 + 3, 0},
                          {"RSM50", 50 * 256 + 3, 0},
                          {"RSx;3.10;RKM70", 11, 13},
                          {"RSx;3.10;RSM7", 11, 13},
                          {"RSx;3.10;", 11, 13}};
    for (const Case& c : cases) {
        // A failed ASSERT_TRUE leaves only the lambda, so the loop would go on with the text set
        // before.
        peer.With([&](binprotocol::BinPeer& p) { ASSERT_TRUE(p.SetSwInfo(c.info)); });
        ErrorMgr em;
        EXPECT_EQ(control.GetModemTypeBinary(), c.code) << c.info;
        EXPECT_EQ(em.Error(), c.error) << c.info;
    }
}

TEST_F(RsxTest, LibraryThatCannotOpenItsPortReports31) {
    ModemRKxControl elsewhere(DataDir());
    ::setenv("QUARNEL_COM3", "/nonexistent/quarnel-port", 1);
    elsewhere.SetPortNumber(3);
    ModemRPxCfg cfg;
    {
        ErrorMgr em;
        // The return value 11 is the same as for an unreadable model text; only the error number,
        // 31 against 13, tells the two failures apart.
        EXPECT_EQ(elsewhere.GetModemTypeBinary(), 11);
        EXPECT_EQ(em.Error(), 31);
    }
    {
        ErrorMgr em;
        EXPECT_EQ(elsewhere.WriteConfigBinary(&cfg, 0), 1);
        EXPECT_EQ(em.Error(), 31);
    }
    ::unsetenv("QUARNEL_COM3");
}

TEST_F(RsxTest, FirmwareFileCheckReadsTheWholeFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("quarnel-control-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "BAD.FLA") << ":0400000001020304F2\r\nnot a record\r\n:00000001FF\r\n"; }
    EXPECT_EQ(control.CheckFirmwareFile(DataDir() + "/FIRMWARE.FLA", 0), 0);
    EXPECT_EQ(control.CheckFirmwareFile("FIRMWARE.FLA", 0), 0); // from the installation folder
    // The first record of BAD.FLA is sound (its bytes sum to 0E, and 0E + F2 = 100 hex) and so is
    // the end record. Only a check that reads past the first record meets the bad line between
    // them.
    EXPECT_NE(control.CheckFirmwareFile((dir / "BAD.FLA").string(), 0), 0);
    EXPECT_NE(control.CheckFirmwareFile((dir / "MISSING.FLA").string(), 0), 0);
    EXPECT_FALSE(control.InServiceMode());
    // Zero frames at the peer show that the check works on the file alone and leaves the modem
    // untouched.
    peer.With([](binprotocol::BinPeer& p) { EXPECT_EQ(p.FramesHandled(), 0u); });
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace controltest
