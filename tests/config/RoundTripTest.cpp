// Data file -> configuration -> volume images (A packed flat, B by the C7 engine) ->
// mounted again -> configuration -> data file: the bytes survive unchanged.
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/VolumeA.h"
#include "diskfs/C7FileSys.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

using cfgtest::LoadHexFixture;
using cfgtest::PutFile;

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

TEST(RoundTrip, DataFileThroughModemVolumes) {
    volumea::ResetForTesting();
    const std::string fixture = LoadHexFixture("record_rkx50.hex");
    ErrorMgr mgr;

    CompoundCfg file;
    CfgFileStream in(fixture);
    file.ReadFrom(in);
    ModemRPxCfg cfg;
    file.Select(cfg, 50, 1);
    ASSERT_EQ(mgr.Error(), 0);
    // The modem also holds its own RAD number; it travels on volume A but not in the file.
    PutFile(*cfg.Files(), "SN10", "F 123456\n");

    std::array<std::uint8_t, kVolumeASize> imageA{};
    const std::uint8_t* a = BuildVolumeA(*cfg.Files());
    ASSERT_NE(a, nullptr);
    std::copy(a, a + kVolumeASize, imageA.begin());
    std::array<std::uint8_t, C7FileSys::SizeB> imageB{};
    {
        ErrorMgr quiet;
        C7FileSys built(*cfg.Files());
        const std::uint8_t* b = built.ImageB();
        ASSERT_NE(b, nullptr);
        std::copy(b, b + C7FileSys::SizeB, imageB.begin());
    }

    C7FileSys mounted(imageA.data(), imageB.data());
    ASSERT_EQ(mgr.Error(), 0);
    ModemRPxCfg back(mounted);
    EXPECT_EQ(cfgtest::FileNames(*back.Files()), cfgtest::FileNames(*cfg.Files()));
    // Volume A stores every line with a line feed, so the order table (one line without
    // one) comes back with it; everything else is unchanged.
    auto trimmed = [](std::string t) {
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    };
    for (const std::string& n : cfgtest::FileNames(*cfg.Files()))
        EXPECT_EQ(trimmed(cfgtest::FileText(*back.Files(), n.c_str())),
                  trimmed(cfgtest::FileText(*cfg.Files(), n.c_str())))
            << n;

    CompoundCfg again;
    again.Put(back, 50, 1);
    CfgFileStream out;
    again.WriteTo(out);
    EXPECT_EQ(mgr.Error(), 0);
    EXPECT_EQ(cfgtest::Hex(out.Bytes()), cfgtest::Hex(fixture));
}
