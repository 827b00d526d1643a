// The sample data generated at build time: the data file reads cleanly and writes back
// byte for byte, and the sample volumes mount as the RKx 50 configuration.
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/NetIDListParam.h"
#include "config/Params.h"
#include "diskfs/C7FileSys.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace {
// A file that cannot be opened gives an empty string, not an error; the first two tests stop on
// that before parsing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
const std::string kDataDir = QUARNEL_SAMPLE_DATA;
} // namespace

TEST(SampleData, DataFileHoldsEveryModelAndFamilyAndRoundTrips) {
    const std::string bytes = ReadAll(kDataDir + "/sample.rcf");
    ASSERT_FALSE(bytes.empty());
    ErrorMgr mgr;
    CompoundCfg c;
    CfgFileStream in(bytes);
    c.ReadFrom(in);
    ASSERT_EQ(mgr.Error(), 0);
    // Four models times five families is 20, so this count together with the key check below means
    // each pair occurs exactly once.
    ASSERT_EQ(c.Count(), 20u);
    std::set<std::pair<int, int>> keys;
    for (std::uint32_t i = 0; i < c.Count(); ++i)
        keys.insert({c.KeyModel(i), c.KeyFamily(i)});
    for (int model : {50, 60, 70, 90})
        for (int family = 0; family <= 4; ++family)
            EXPECT_TRUE(keys.count({model, family})) << model << "/" << family;

    ModemRPxCfg rsx90;
    c.Select(rsx90, 90, kFamilyRSx);
    EXPECT_EQ(mgr.Error(), 0);
    NetIDListParam nets(&rsx90);
    EXPECT_EQ(nets.Count(), 3);
    EXPECT_EQ(nets.Item(0).Name(), "Norvane Home");

    CfgFileStream out;
    c.WriteTo(out);
    // The set is written after Select, so this also shows that selecting a configuration leaves
    // the stored entries unchanged.
    EXPECT_EQ(out.Bytes(), bytes);
}

TEST(SampleData, VolumesMountAsTheSampleConfiguration) {
    const std::string a = ReadAll(kDataDir + "/sample_volA.bin");
    const std::string b = ReadAll(kDataDir + "/sample_volB.bin");
    // C7FileSys takes bare pointers without lengths, so both sizes must be right before it is
    // built.
    ASSERT_EQ(a.size(), 4096u);
    ASSERT_EQ(b.size(), 3072u);
    ErrorMgr mgr;
    C7FileSys volumes(reinterpret_cast<const std::uint8_t*>(a.data()),
                      reinterpret_cast<const std::uint8_t*>(b.data()));
    ModemRPxCfg modem(volumes);
    EXPECT_EQ(mgr.Error(), 0);
    EXPECT_EQ(cfgtest::FileText(*modem.Files(), "SN10"), "F 1234567\n");
    EXPECT_EQ(cfgtest::FileText(*modem.Files(), "MX2"), "2\n7\n");
    EXPECT_TRUE(cfgtest::HasFile(*modem.Files(), "MX14"));
    EXPECT_EQ(cfgtest::FileText(*modem.Files(), "MX13"),
              "1a21,1a21,Norvane Home,1000\n2b40,2b40,Norvane Roam,1000\n");
    // Given a configuration, the parameter loads its text on construction; the next test builds it
    // empty and fills it through LoadParam.
    ConfNameParam name(&modem);
    EXPECT_STREQ(name.Text(), "Norvane RKx 50 standard");
}

// An entry is taken only for its model and its family: another family's entry of the
// same model is never given instead, even when it is the only one of that model.
TEST(SampleData, SelectionMatchesModelAndFamily) {
    ErrorMgr mgr;
    CompoundCfg c;
    CfgFileStream in(ReadAll(kDataDir + "/sample.rcf"));
    c.ReadFrom(in);
    ASSERT_EQ(mgr.Error(), 0);
    // Indexed by family number, so the order matters: model 60 with family 1 must give "Norvane
    // RKx 60 standard".
    const char* const families[] = {"RPx", "RKx", "RLx", "RSx", "RWx"};
    for (int model : {50, 60, 70, 90})
        for (std::uint8_t family = 0; family <= 4; ++family) {
            // A new configuration on each pass keeps a name left by the previous selection from
            // satisfying the check.
            ModemRPxCfg cfg;
            c.Select(cfg, static_cast<std::uint8_t>(model), family);
            ConfNameParam name;
            cfg.LoadParam(name);
            EXPECT_EQ(std::string(name.Text()),
                      "Norvane " + std::string(families[family]) + " " + std::to_string(model) + " standard");
        }
    ASSERT_EQ(mgr.Error(), 0);

    CompoundCfg onlyRwx;
    ModemRPxCfg rwx;
    c.Select(rwx, 60, kFamilyRWx);
    // The new set holds a single entry, model 60 as RWx, so asking it for model 60 as RKx matches
    // the model but not the family.
    onlyRwx.Put(rwx, 60, kFamilyRWx);
    ModemRPxCfg rkx;
    onlyRwx.Select(rkx, 60, kFamilyRKx);
    EXPECT_EQ(mgr.Error(), 24);
    ConfNameParam name;
    rkx.LoadParam(name);
    // The failed selection reports error 24 and puts no name into the configuration, so the RWx
    // name must not appear here.
    EXPECT_STREQ(name.Text(), "");
}
