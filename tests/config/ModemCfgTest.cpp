/*
 * Checks whole modem configurations. A ModemRPxCfg keeps its settings as small files in a FileSys
 * and turns them into a binary record; a CompoundCfg holds several of them, keyed by model and
 * family, and reads or writes them as one data file. A hex fixture written by hand gives the
 * expected bytes, and further cases cut it short, damage it or load it over a configuration that
 * already has contents. WriteCompound and ReadCompound do the conversion for most cases, and the
 * result is then checked through the text of the files.
 */
#include "config/ModemCfg.h"
#include "config/CfgFileStream.h"
#include "config/NetIDListParam.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using cfgtest::Bytes;
using cfgtest::FileText;
using cfgtest::HasFile;
using cfgtest::Hex;
using cfgtest::LoadHexFixture;
using cfgtest::PutFile;

namespace {
// The configuration the fixture describes, as files.
void FillKnownConfig(FileSys& fs) {
    // These contents and record_rkx50.hex describe the same configuration, so a change to one
    // needs the matching change to the other.
    PutFile(fs, "CF01", "Test\n2\nff\n");
    PutFile(fs, "MX13", "0001,0001,Net1,1000\n");
    PutFile(fs, "MX31", "10,20\n");
    PutFile(fs, "MX61", "3\n3\n0\n");
    PutFile(fs, "MX2", "4\n9\n");
    PutFile(fs, "MX7", "0\n0\n1\n0\n0\n5\n1\n3\n21\n4\n2\n0\n4\n5\n");
    PutFile(fs, "MX8", "31\n32\n60\n15\n0\n");
    PutFile(fs, "MX12", "23\n");
    PutFile(fs, "MX17", "11\n0,1500\n1,300\n");
    PutFile(fs, "MX19", "26\n");
    PutFile(fs, "MX14", Bytes({1, 2, 3, 4, 5, 6, 7, 8, 1}));
    PutFile(fs, "KM0", "T 1\n");
    PutFile(fs, "RD01", "0\n");
}

std::string WriteCompound(CompoundCfg& c) {
    CfgFileStream w;
    c.WriteTo(w);
    return w.Bytes();
}

// Reads a data file; returns the first error reported.
int ReadCompound(CompoundCfg& c, const std::string& bytes) {
    // A manager made for this one read, so that an error from an earlier call cannot appear in the
    // result.
    ErrorMgr mgr;
    CfgFileStream r(bytes);
    c.ReadFrom(r);
    return mgr.Error();
}
} // namespace

TEST(CompoundCfg, EmptyFile) {
    CompoundCfg c;
    // Version 3 in two bytes, then a count of zero in four.
    EXPECT_EQ(Hex(WriteCompound(c)), "00 03 00 00 00 00");
    EXPECT_EQ(ReadCompound(c, Bytes({0, 3, 0, 0, 0, 0})), 0);
    EXPECT_EQ(c.Count(), 0u);
    ErrorMgr mgr;
    ModemRPxCfg out;
    c.Select(out, 50, 1);
    // Error 24 means that the wanted model and family are not there; SelectAndPut gets it again
    // for model 70.
    EXPECT_EQ(mgr.Error(), 24);
}

TEST(CompoundCfg, WriteToAFullDeviceIsAWriteError) {
    // On Linux this device opens normally and fails on writing, so the error has to come out of
    // WriteTo, and by the time it returns, since the stream is still open at the check.
    CfgFileStream full("/dev/full", CfgFileStream::ForWriting);
    if (!full.good()) GTEST_SKIP() << "no /dev/full here";
    ErrorMgr mgr;
    CompoundCfg c;
    c.WriteTo(full);
    EXPECT_EQ(mgr.Error(), 5);
}

TEST(CompoundCfg, HeaderChecks) {
    CompoundCfg c;
    // Error 6 is a wrong format and 3 a failed read. Version 2, a count of 101 and a count of
    // 0xFFFFFFFF are format errors that leave the set empty, while a header that ends inside the
    // count is a read failure.
    EXPECT_EQ(ReadCompound(c, Bytes({0, 2, 0, 0, 0, 0})), 6);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(ReadCompound(c, Bytes({0, 3, 0, 0, 0, 101})), 6);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(ReadCompound(c, Bytes({0, 3, 0xFF, 0xFF, 0xFF, 0xFF})), 6);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(ReadCompound(c, Bytes({0, 3, 0, 0})), 3); // count cut short

    ErrorMgr mgr;
    CfgFileStream missing((testing::TempDir() + "no_such_file.rcf").c_str(), CfgFileStream::ForReading);
    c.ReadFrom(missing);
    EXPECT_EQ(mgr.Error(), 3);
}

TEST(ModemRPxCfg, ValuesTooLargeForTheModemAreRefusedWithoutTheOutOfMemoryPath) {
    // A configuration name and a pair list that no configuration file can hold.
    NetID id;
    // The extra text is given as 1000 because an empty one is stored in MX13 as 1000. The record
    // made from the files would then differ from the bytes of id that are searched for below.
    id.Set("Big", 1, "1000");
    ModemRPxCfg cfg;
    {
        NetIDListParam list;
        list.Add(id);
        cfg.StoreParam(list);
    }
    CompoundCfg c;
    c.Put(cfg, 50, 1);
    std::string bytes = WriteCompound(c);

    // Give the network entry 4000 pairs: lines of 12 characters make 48000 bytes.
    CfgFileStream rec;
    id.WriteTo(rec);
    std::string withPairs = rec.Bytes();
    // An entry ends with two counts of two bytes and thirty order numbers of two bytes. As both
    // pair lists are empty, count A starts 64 bytes before the end.
    const std::size_t countA = withPairs.size() - 60 - 4; // count A, count B, order table
    std::string pairs;
    for (int i = 0; i < 4000; ++i)
        pairs += Bytes({0x99, 0x99, 0x99, 0x99});
    // 0x0FA0 is 4000, the new count A. The pairs go in right after it, ahead of count B and the
    // order table.
    withPairs = withPairs.substr(0, countA) + Bytes({0x0F, 0xA0}) + pairs + withPairs.substr(countA + 2);
    auto at = bytes.find(rec.Bytes());
    ASSERT_NE(at, std::string::npos);
    // The entry is replaced before the name. Putting the name in first would push everything after
    // it back by 40000 bytes, and the position found above would be wrong.
    bytes.replace(at, rec.Bytes().size(), withPairs);
    // And a name of 40000 characters (its length sits at offset 11).
    bytes.replace(11, 4, Bytes({0, 0, 0x9C, 0x40}) + std::string(40000, 'n'));

    CompoundCfg read;
    EXPECT_EQ(ReadCompound(read, bytes), 20);
    ASSERT_EQ(read.Count(), 1u);
    // A refused value does not end the read: CF01 and MX31 are missing, but MX13 was written and
    // the configuration stays in the set.
    EXPECT_FALSE(HasFile(*read.Entry(0).Files(), "CF01"));
    EXPECT_FALSE(HasFile(*read.Entry(0).Files(), "MX31"));
    EXPECT_TRUE(HasFile(*read.Entry(0).Files(), "MX13"));
}

TEST(ModemRPxCfg, RecordMatchesHandWrittenBytes) {
    const std::string fixture = LoadHexFixture("record_rkx50.hex");
    // A fixture that cannot be opened loads as an empty string, so this stops the case before it
    // compares against nothing.
    ASSERT_GT(fixture.size(), 300u);

    ModemRPxCfg cfg;
    FillKnownConfig(*cfg.Files());
    cfg.SetModel(50);
    cfg.SetFamily(1);
    CompoundCfg c;
    // Without a key of its own, Put takes the model and family set on cfg, which come back below
    // as 50 and 1.
    c.Put(cfg);
    EXPECT_EQ(Hex(WriteCompound(c)), Hex(fixture));

    // Read back into files and written again: the same bytes.
    CompoundCfg back;
    ASSERT_EQ(ReadCompound(back, fixture), 0);
    ASSERT_EQ(back.Count(), 1u);
    EXPECT_EQ(back.KeyModel(0), 50);
    EXPECT_EQ(back.KeyFamily(0), 1);
    // Line 13 is no parameter's: a file made anew gets its default.
    EXPECT_EQ(FileText(*back.Entry(0).Files(), "MX7"), "0\n0\n1\n0\n0\n5\n1\n3\n21\n4\n2\n0\n0\n5\n");
    EXPECT_EQ(FileText(*back.Entry(0).Files(), "MX14"), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 1}));
    EXPECT_EQ(FileText(*back.Entry(0).Files(), "MX13"), "0001,0001,Net1,1000\n");
    EXPECT_EQ(Hex(WriteCompound(back)), Hex(fixture));
}

TEST(ModemRPxCfg, RecordSizes) {
    struct Case {
        const char* label;
        std::unique_ptr<ModemParam> p;
        std::size_t size;
    };
    auto name = std::make_unique<ConfNameParam>();
    name->Set("abc");
    auto text = std::make_unique<StringParam>();
    text->Set("abcde");
    auto list = std::make_unique<NetIDListParam>();
    // Every size includes a two-byte version. An integer adds four bytes, a flag one and a text a
    // four-byte length plus its characters. The name record is 2 + 2 + 4 for versions and length,
    // the text, then 4 + 4 for revision and identifier, so "abc" gives 19.
    Case cases[] = {
        {"integer", std::make_unique<ScanTimeParam>(), 6},
        {"flag", std::make_unique<PaEnableParam>(), 3},
        {"work method", std::make_unique<WorkMethodParam>(), 3},
        {"default mode", std::make_unique<DefOpModeParam>(), 3},
        {"area list", std::make_unique<AreaIDListParam>(), 66},
        {"text", std::move(text), 6 + 5},
        {"configuration name", std::move(name), 16 + 3},
        {"empty network list", std::move(list), 6},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        CfgFileStream w;
        EXPECT_EQ(c.p->WriteTo(w), 0);
        EXPECT_EQ(w.Bytes().size(), c.size);
    }
}

TEST(ModemRPxCfg, EmptyConfigurationWritesInitialValues) {
    ModemRPxCfg cfg;
    cfg.SetFileFamily(3);
    CfgFileStream w;
    EXPECT_EQ(cfg.WriteTo(w), 0);
    const std::string b = w.Bytes();
    // name record (16), empty list (6), "RSx" (7), then 6-byte integer records.
    std::size_t at = 16 + 6;
    // The family is stored as counted text. Family 3 gives RSx; elsewhere in these cases RKx is
    // family 1 and RPx is family 0.
    EXPECT_EQ(Hex(b.substr(at, 7)), "00 00 00 03 52 53 78");
    at += 7;
    // Fifteen records of six bytes move the offset from 29 to 119, and the area list then takes it
    // to 185. The order of the values is the order of the records in the file.
    const long expect[] = {1, 1, 30, 30, 10, 14, 4, 0, 1000, 400, 20, 4, 25, 22, 2};
    for (long v : expect) {
        CfgFileStream r(b.substr(at, 6));
        IntParam p;
        ASSERT_EQ(p.ReadFrom(r), 0);
        EXPECT_EQ(p.Value(), v) << "at " << at;
        at += 6;
    }
    at += 66; // area list
    // Five records of version 1 with one value byte each, then the closing bytes 00 00 07.
    EXPECT_EQ(Hex(b.substr(at)), "00 01 02 00 01 00 00 01 01 00 01 01 00 01 00 00 00 07");
}

TEST(ModemRPxCfg, UnknownFamilyStringIsAFormatError) {
    std::string fixture = LoadHexFixture("record_rkx50.hex");
    auto pos = fixture.find("RKx");
    ASSERT_NE(pos, std::string::npos);
    // Only the middle letter changes. RXx names no family and gives error 6, while RPx below is
    // read as family 0.
    fixture[pos + 1] = 'X';
    CompoundCfg c;
    EXPECT_EQ(ReadCompound(c, fixture), 6);

    fixture[pos + 1] = 'P';
    CompoundCfg rpx;
    EXPECT_EQ(ReadCompound(rpx, fixture), 0);
    EXPECT_EQ(rpx.KeyFamily(0), 0);
}

TEST(ModemRPxCfg, AreaListSurvivesANewHomeNetwork) {
    // The fixture's home network is 1; the configuration it is read into has none. The
    // network list is stored before the area list, so MX14 from the file stays.
    CompoundCfg c;
    ASSERT_EQ(ReadCompound(c, LoadHexFixture("record_rkx50.hex")), 0);
    // In the other order, network 1 arriving where there was none would count as a new home
    // network, and storing the list would remove the MX14 just written.
    EXPECT_TRUE(HasFile(*c.Entry(0).Files(), "MX14"));
}

TEST(ModemRPxCfg, TruncatedAndCorruptFilesFailCleanly) {
    const std::string fixture = LoadHexFixture("record_rkx50.hex");
    // Tries every length from empty to one byte short of the whole, so the cut falls inside each
    // field once. Whether 6 or 3 comes back depends on the place.
    for (std::size_t len = 0; len < fixture.size(); ++len) {
        CompoundCfg c;
        int err = ReadCompound(c, fixture.substr(0, len));
        EXPECT_TRUE(err == 6 || err == 3) << "length " << len << " gave " << err;
    }
    // A huge name length and a huge network count.
    std::string hugeName = fixture;
    // The length becomes 0x7F000004, more than two thousand million characters, with "Test" still
    // the only text there.
    hugeName[11] = '\x7F';
    CompoundCfg c1;
    EXPECT_NE(ReadCompound(c1, hugeName), 0);
    std::string hugeList = fixture;
    // The name record starts at offset 7 and takes 16 bytes plus the four of "Test", so the
    // network list starts at 27. Its count follows two version bytes, at 29.
    hugeList[29] = '\x7F';
    CompoundCfg c2;
    EXPECT_NE(ReadCompound(c2, hugeList), 0);
}

TEST(CompoundCfg, SelectAndPut) {
    ModemRPxCfg a, b;
    // The two configurations differ only in MX12, so its text tells which one Select copied.
    PutFile(*a.Files(), "MX12", "1\n");
    PutFile(*b.Files(), "MX12", "2\n");
    CompoundCfg c;
    c.Put(a, 50, 1);
    c.Put(b, 60, 1);
    ASSERT_EQ(c.Count(), 2u);

    CompoundCfg read;
    ASSERT_EQ(ReadCompound(read, WriteCompound(c)), 0);
    ModemRPxCfg out;
    {
        ErrorMgr mgr;
        read.Select(out, 60, 1);
        EXPECT_EQ(mgr.Error(), 0);
    }
    EXPECT_EQ(out.Model(), 60);
    EXPECT_EQ(out.Family(), 1);
    EXPECT_EQ(FileText(*out.Files(), "MX12"), "2\n");
    {
        ErrorMgr mgr;
        read.Select(out, 70, 1);
        EXPECT_EQ(mgr.Error(), 24);
        // A failed Select leaves its target alone: out still has the key and files of the entry
        // chosen before.
        EXPECT_EQ(out.Model(), 60);
        EXPECT_EQ(FileText(*out.Files(), "MX12"), "2\n");
    }
    {
        ErrorMgr mgr;
        // The family in out is still 1 from the first Select, so changing the model alone makes
        // the key 50 and 1.
        out.SetModel(50);
        read.Select(out); // the model and family of out
        EXPECT_EQ(mgr.Error(), 0);
        EXPECT_EQ(FileText(*out.Files(), "MX12"), "1\n");
    }

    // Same model, other family: the entry's contents are replaced, its key stays.
    ModemRPxCfg other;
    PutFile(*other.Files(), "MX12", "9\n");
    other.SetModel(50);
    other.SetFamily(3);
    c.Put(other);
    EXPECT_EQ(c.Count(), 2u);
    EXPECT_EQ(c.KeyFamily(0), 1);
    EXPECT_EQ(FileText(*c.Entry(0).Files(), "MX12"), "9\n");
}

TEST(ModemRPxCfg, ReplaceFromDataFileKeepsRadNumbersAndSerial) {
    const std::string fixture = LoadHexFixture("record_rkx50.hex");
    ModemRPxCfg modem;
    PutFile(*modem.Files(), "MX2", "17\n18\n");
    PutFile(*modem.Files(), "SN10", "F 123456\n");
    PutFile(*modem.Files(), "OP03", "keep\n");
    // Nines on all fourteen lines show which of them the data file replaces.
    PutFile(*modem.Files(), "MX7", "9\n9\n9\n9\n9\n9\n9\n9\n9\n9\n9\n9\n9\n9\n");
    modem.SetModel(50);
    modem.SetFamily(1);
    {
        ESerialNumParam sn;
        sn.Set("SER-77");
        modem.StoreParam(sn);
    }
    ErrorMgr mgr;
    CfgFileStream r(fixture);
    modem.ReplaceFromDataFile(r);
    EXPECT_EQ(mgr.Error(), 0);
    EXPECT_EQ(FileText(*modem.Files(), "MX2"), "17\n18\n");
    EXPECT_EQ(FileText(*modem.Files(), "SN10"), "F 123456\n");
    EXPECT_EQ(FileText(*modem.Files(), "OP03"), "keep\n");
    EXPECT_STREQ(modem.SerialNumber(), "SER-77");
    EXPECT_EQ(FileText(*modem.Files(), "MX7"), "9\n9\n9\n9\n9\n5\n1\n3\n21\n4\n2\n0\n9\n5\n");
    EXPECT_EQ(FileText(*modem.Files(), "CF01"), "Test\n2\nff\n");
    EXPECT_EQ(FileText(*modem.Files(), "MX13"), "0001,0001,Net1,1000\n");
    EXPECT_EQ(FileText(*modem.Files(), "MX14"), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 1}));
    EXPECT_EQ(modem.Model(), 50);

    ModemRPxCfg wrong;
    wrong.SetModel(70);
    wrong.SetFamily(1);
    PutFile(*wrong.Files(), "MX12", "3\n");
    // The error is expected in this manager, the newest one, although mgr from the first half is
    // still alive.
    ErrorMgr outer;
    CfgFileStream r2(fixture);
    wrong.ReplaceFromDataFile(r2);
    EXPECT_EQ(outer.Error(), 24);
    // Model 70 is not in the fixture, so nothing is replaced and MX12 is still the only file.
    EXPECT_EQ(cfgtest::FileNames(*wrong.Files()), std::vector<std::string>{"MX12"});
}

TEST(ModemRPxCfg, MergeUpdatesMatchingEntriesOnly) {
    ModemRPxCfg modem;
    modem.SetModel(50);
    modem.SetFamily(1);
    // Network 1 has no name and network 2 is not in the fixture, which holds only network 1, named
    // Net1.
    PutFile(*modem.Files(), "MX13", "0001,0001,,1000\n0002,0002,Two,x\n");
    CfgFileStream r(LoadHexFixture("record_rkx50.hex"));
    modem.MergeFromDataFile(r);
    NetIDListParam list(&modem);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Item(0).Name(), "Net1"); // empty name matches
    // The 20 comes from the fixture's pair 10,20; modem had no pair file of its own before the
    // merge.
    EXPECT_EQ(list.Item(0).PairA(0).b, 20);
    EXPECT_EQ(list.Item(1).Name(), "Two");
}

TEST(ModemCfg, CopyAndAssignment) {
    ModemRPxCfg a;
    PutFile(*a.Files(), "MX12", "5\n");
    a.SetModel(90);
    a.SetFamily(4);
    ESerialNumParam sn;
    sn.Set("S1");
    a.StoreParam(sn);

    ModemRPxCfg b(a);
    EXPECT_EQ(FileText(*b.Files(), "MX12"), "5\n");
    EXPECT_EQ(b.Model(), 90);
    EXPECT_EQ(b.Family(), 4);
    EXPECT_STREQ(b.SerialNumber(), "S1");
    PutFile(*b.Files(), "MX12", "6\n");
    EXPECT_EQ(FileText(*a.Files(), "MX12"), "5\n"); // a deep copy

    ModemRPxCfg c;
    // A file that a does not have, to show that assignment replaces the whole set of files and
    // does not add to it.
    PutFile(*c.Files(), "KM0", "T 1\n");
    c = a;
    EXPECT_FALSE(HasFile(*c.Files(), "KM0"));
    EXPECT_EQ(FileText(*c.Files(), "MX12"), "5\n");
    EXPECT_STREQ(c.SerialNumber(), "S1");

    ModemCfg fromFiles(*a.Files());
    EXPECT_EQ(FileText(*fromFiles.Files(), "MX12"), "5\n");
    // Built from the files alone, the copy does not learn the model: a has 90 and this one starts
    // at 0.
    EXPECT_EQ(fromFiles.Model(), 0);
}
