/*
 * Checks NetID, one network entry, and NetIDListParam, the list of them, in both stored forms. As
 * files, MX13 has one line for each network, and entry n has its pairs in MX3n and MX4n, its order
 * in MX5n and its levels in MX6n. As a record, the list is one run of bytes with a version and a
 * count in front. Cases store a list, compare the text or bytes, and load them into a fresh list.
 * Calls return 0 when they succeed and 1 when a value is refused or something could not be read.
 */
#include "config/CfgFileStream.h"
#include "config/NetIDListParam.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>

using cfgtest::FileText;
using cfgtest::HasFile;
using cfgtest::PutFile;

namespace {
// Checks the result of Set itself, so a test that passes a name or number over the limit fails at
// once and does not go on with an empty entry.
NetID Entry(const char* name, long number, const char* extra = nullptr) {
    NetID id;
    EXPECT_EQ(id.Set(name, number, extra), 0);
    return id;
}
} // namespace

TEST(NetID, SetChecksLimits) {
    NetID id;
    // Numbers go up to 65535 and names up to 54 characters. Both calls are refused and change
    // nothing, so the number is still 0.
    EXPECT_EQ(id.Set("x", 65536), 1);
    EXPECT_EQ(id.Set(std::string(55, 'n').c_str(), 1), 1);
    EXPECT_EQ(id.Number(), 0);
    EXPECT_EQ(id.Set(std::string(54, 'n').c_str(), 65535, "e"), 0);
    EXPECT_EQ(id.Set("y", 3), 0);
    EXPECT_EQ(id.Extra(), "e"); // kept when none is given

    // 256 is refused as the first level and 51 as the third.
    EXPECT_EQ(id.SetLevels(256, 0, 0), 1);
    EXPECT_EQ(id.SetLevels(0, 0, 51), 1);
    EXPECT_EQ(id.SetLevels(255, 3, 0), 0);

    // Fills list A to its limit of 300. The next pair is refused, and index 300 is the first one
    // out of range.
    for (int i = 0; i < NetID::kMaxPairs; ++i)
        ASSERT_EQ(id.AddPairA(i, i), 0);
    EXPECT_EQ(id.AddPairA(1, 1), 1);
    EXPECT_EQ(id.CountA(), 300);
    EXPECT_EQ(id.AddPairB(70000, 1), 1);
    // The pair with 70000 was refused, so list B is still empty and even index 0 throws.
    EXPECT_THROW(id.PairB(0), std::out_of_range);
    try {
        id.PairA(300);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Array index bounds error");
    }

    NetID::OrderTable t{};
    for (int i = 0; i < 30; ++i)
        t[i] = static_cast<short>(29 - i);
    EXPECT_EQ(id.SetOrder(t), 0);
    // Now 28 stands twice and 29 is missing. The table must hold each number from 0 to 29 once, so
    // it is refused and the order set before stays.
    t[0] = t[1];
    EXPECT_EQ(id.SetOrder(t), 1);
    EXPECT_EQ(id.Order()[0], 29);
}

TEST(NetIDList, MX13Lines) {
    // line is the exact text expected in MX13. A null extra text is written as 1000 after a name,
    // but when the name is empty too the line ends after the two numbers and loads as two empty
    // texts.
    struct Case {
        const char* name;
        const char* extra;
        const char* line;
        const char* loadedName;
        const char* loadedExtra;
    } cases[] = {
        {"Home", nullptr, "1a2b,1a2b,Home,1000\n", "Home", "1000"},
        {"", "7", "1a2b,1a2b,,7\n", "", "7"},
        {"Net", "ab", "1a2b,1a2b,Net,ab\n", "Net", "ab"},
        {"", nullptr, "1a2b,1a2b\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        MemFileSys fs;
        NetIDListParam list;
        list.Add(Entry(c.name, 0x1A2B, c.extra));
        EXPECT_EQ(list.StoreToFiles(fs), 0);
        // The number is written twice, in lower-case hex.
        EXPECT_EQ(FileText(fs, "MX13"), c.line);
        NetIDListParam back;
        back.LoadFromFiles(fs);
        ASSERT_EQ(back.Count(), 1);
        EXPECT_EQ(back.Item(0).Number(), 0x1A2B);
        EXPECT_EQ(back.Item(0).Name(), c.loadedName);
        EXPECT_EQ(back.Item(0).Extra(), c.loadedExtra);
    }
    MemFileSys fs;
    // 10000 is read as hex, which is 65536 and one above the limit. The line still counts as an
    // entry.
    PutFile(fs, "MX13", "0005,0005,A\n10000,0,B,c\n");
    NetIDListParam list;
    list.LoadFromFiles(fs);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Item(0).Name(), "A");
    EXPECT_EQ(list.Item(0).Extra(), "");
    EXPECT_EQ(list.Item(1).Number(), 0); // refused by Set: the initial values
    EXPECT_EQ(list.Item(1).Name(), "");
    EXPECT_THROW(list.Item(2), std::out_of_range);
}

TEST(NetIDList, EntryFilesRoundTrip) {
    MemFileSys fs;
    NetIDListParam list;
    NetID home = Entry("Home", 5);
    home.AddPairA(1, 2);
    home.AddPairA(65535, 0);
    home.AddPairB(300, 301);
    home.SetLevels(255, 3, 0);
    NetID::OrderTable t{};
    // A rotation by ten: place 0 gets 10, place 19 gets 29 and place 20 wraps round to 0.
    for (int i = 0; i < 30; ++i)
        t[i] = static_cast<short>((i + 10) % 30);
    home.SetOrder(t);
    list.Add(home);
    list.Add(Entry("Other", 6));
    ASSERT_EQ(list.StoreToFiles(fs), 0);

    EXPECT_EQ(FileText(fs, "MX31"), "1,2\n65535,0\n");
    EXPECT_EQ(FileText(fs, "MX41"), "300,301\n");
    EXPECT_EQ(FileText(fs, "MX61"), "255\n3\n0\n");
    EXPECT_EQ(FileText(fs, "MX51"),
              "10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,0,1,2,3,4,5,6,7,8,9");
    // An empty pair list makes no file, but the order file is written even for an entry whose
    // order was never set.
    EXPECT_FALSE(HasFile(fs, "MX32"));
    EXPECT_FALSE(HasFile(fs, "MX42"));
    EXPECT_EQ(FileText(fs, "MX52"),
              "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29");

    NetIDListParam back;
    EXPECT_EQ(back.LoadFromFiles(fs), 1); // entry 2 has no MX32
    // Both entries are loaded in spite of the result 1: a missing pair file is reported but does
    // not end the load.
    ASSERT_EQ(back.Count(), 2);
    const NetID& h = back.Item(0);
    EXPECT_EQ(h.Extra(), "1000"); // an empty extra text is written as 1000
    ASSERT_EQ(h.CountA(), 2);
    EXPECT_EQ(h.PairA(1), (NetPair{65535, 0}));
    ASSERT_EQ(h.CountB(), 1);
    EXPECT_EQ(h.PairB(0), (NetPair{300, 301}));
    EXPECT_EQ(h.Order(), t);
    EXPECT_EQ(back.Item(0).Level1(), 255);
    EXPECT_EQ(back.Item(0).Level2(), 3);
    EXPECT_EQ(back.Item(0).Level3(), 0);
    EXPECT_EQ(back.Item(1).Name(), "Other");

    // An order table that repeats a number keeps the previous order.
    PutFile(fs, "MX51", "0,0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29");
    NetIDListParam again;
    again.LoadFromFiles(fs);
    // The list is new, so the order it keeps is the initial one, with 0 and 1 in the first two
    // places and not the 0 and 0 of the file.
    EXPECT_EQ(again.Item(0).Order()[0], 0);
    EXPECT_EQ(again.Item(0).Order()[1], 1);
}

TEST(NetIDList, StaleFilesAndHomeChange) {
    MemFileSys fs;
    NetIDListParam five;
    // The entries get a pair each, so that MX31 to MX35 exist and can become stale.
    for (int i = 0; i < 5; ++i) {
        NetID id = Entry("N", 7);
        id.AddPairA(i, i);
        five.Add(id);
    }
    five.StoreToFiles(fs);
    PutFile(fs, "MX14", "123456789");
    PutFile(fs, "BZ05", "b\n");
    PutFile(fs, "MX2", "1\n7\n");
    ASSERT_TRUE(HasFile(fs, "MX65"));

    NetIDListParam two; // same home network: volume-B files stay
    two.Add(Entry("N", 7));
    two.Add(Entry("M", 8));
    two.StoreToFiles(fs);
    // Entries 3 to 5 are no longer in the list, so their files go. MX31 goes for another reason:
    // entry 1 is still there but has no pairs now.
    for (const char* gone : {"MX33", "MX43", "MX53", "MX63", "MX35", "MX55", "MX65", "MX31"})
        EXPECT_FALSE(HasFile(fs, gone)) << gone;
    EXPECT_TRUE(HasFile(fs, "MX52"));
    EXPECT_TRUE(HasFile(fs, "MX14"));
    EXPECT_TRUE(HasFile(fs, "BZ05"));

    NetIDListParam moved; // another home network: every volume-B file goes
    // The first entry is the home network, and its number changes from 7 to 9 here.
    moved.Add(Entry("H", 9));
    moved.StoreToFiles(fs);
    EXPECT_FALSE(HasFile(fs, "MX14"));
    EXPECT_FALSE(HasFile(fs, "BZ05"));
    EXPECT_TRUE(HasFile(fs, "MX2"));
    EXPECT_EQ(FileText(fs, "MX13"), "0009,0009,H,1000\n");

    NetIDListParam empty;
    PutFile(fs, "MX14", "123456789");
    // With no entries there is no home network any more, so MX14 goes just as it does after a
    // change of number. MX2 stays in both cases.
    empty.StoreToFiles(fs);
    EXPECT_FALSE(HasFile(fs, "MX13"));
    EXPECT_FALSE(HasFile(fs, "MX14"));
    EXPECT_FALSE(HasFile(fs, "MX51"));
    EXPECT_TRUE(HasFile(fs, "MX2"));
}

TEST(NetIDList, DataFileRecord) {
    NetIDListParam list;
    NetID id = Entry("Ab", 0x102, "x");
    id.AddPairA(12345, 42);
    id.SetLevels(1, 2, 3);
    list.Add(id);
    CfgFileStream w;
    EXPECT_EQ(list.WriteTo(w), 0);
    // The order table as it is stored: thirty two-byte numbers from 0 to 29, 60 bytes in all.
    std::string order;
    for (int i = 0; i < 30; ++i)
        order += cfgtest::Bytes({0, i});
    std::string expect = cfgtest::Bytes({0, 1, 0,    0,    0,    1,              // list version, count
                                         0, 2, 0,    0,    1,    2,              // entry version, number
                                         0, 0, 0,    4,    'A',  'b',  ',', 'x', // name,extra
                                         0, 0, 0,    1,    0,    0,    0,   2,   0, 0, 0, 3, // levels
                                         0, 1, 0x23, 0x45, 0x00, 0x42, // list A, 12345 packed as 2345
                                         0, 0}) +                      // list B
                         order;
    EXPECT_EQ(cfgtest::Hex(w.Bytes()), cfgtest::Hex(expect));

    NetIDListParam back;
    CfgFileStream r(w.Bytes());
    EXPECT_EQ(back.ReadFrom(r), 0);
    ASSERT_EQ(back.Count(), 1);
    // A pair number is packed as two decimal digits to a byte in two bytes, so only the last four
    // digits fit. 42 becomes 00 42 and comes back whole.
    EXPECT_EQ(back.Item(0).PairA(0).a, 2345);
    EXPECT_EQ(back.Item(0).PairA(0).b, 42);
    EXPECT_EQ(back.Item(0).Name(), "Ab");
    EXPECT_EQ(back.Item(0).Extra(), "x");
    EXPECT_EQ(back.Item(0).Level3(), 3);
}

TEST(NetIDList, RecordVersionsAndBadCounts) {
    // Thirty order numbers, all 0. That is no full order, yet the record below is still read with
    // result 0.
    std::string order(60, '\0');
    // A version-1 entry has no levels.
    std::string v1 = cfgtest::Bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'N', 0, 0, 0, 0}) + order;
    NetID id;
    CfgFileStream r1(v1);
    EXPECT_EQ(id.ReadFrom(r1), 0);
    // Levels that the record does not carry come out as 3, 3 and 0.
    EXPECT_EQ(id.Level1(), 3);
    EXPECT_EQ(id.Level2(), 3);
    EXPECT_EQ(id.Level3(), 0);
    EXPECT_EQ(id.Name(), "N");

    {
        ErrorMgr mgr; // a pair count above 4000
        // 0x0FA1 is 4001. The limit for a record is separate from the 300 that AddPairA allows,
        // and going over it is format error 6.
        CfgFileStream r(cfgtest::Bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x0F, 0xA1}));
        NetID bad;
        EXPECT_EQ(bad.ReadFrom(r), 1);
        EXPECT_EQ(mgr.Error(), 6);
    }
    {
        ErrorMgr mgr; // list version 2
        NetIDListParam list;
        CfgFileStream r(cfgtest::Bytes({0, 2, 0, 0, 0, 0}));
        EXPECT_EQ(list.ReadFrom(r), 1);
        EXPECT_EQ(mgr.Error(), 6);
    }
    {
        ErrorMgr mgr; // a count far beyond the file: entries end with the file
        NetIDListParam list;
        // The header promises 4294967295 entries and one follows. That one is kept, and the
        // failure comes from the second.
        CfgFileStream r(cfgtest::Bytes({0, 1, 0xFF, 0xFF, 0xFF, 0xFF}) + v1);
        EXPECT_EQ(list.ReadFrom(r), 1);
        EXPECT_EQ(list.Count(), 1);
    }
}
