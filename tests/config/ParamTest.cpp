/*
 * Checks the single parameters of a configuration: values kept in a line or a small file of a
 * FileSys, most of them also tried as a versioned record in a CfgFileStream. A line parameter
 * rewrites its own line and keeps the rest of the file. MX17 is a small table in which the order
 * of the lines carries the default mode. Most cases load and store free parameters by explicit
 * calls, where 0 is success and 1 is failure. The last case binds them to a ModemRPxCfg, which
 * fills them when they are made and takes them back when they are destroyed.
 */
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

#include <gtest/gtest.h>

using cfgtest::FileText;
using cfgtest::HasFile;
using cfgtest::PutFile;

namespace {
// One call of StoreLineText: the file before it, the line to replace counted from 1, the new text,
// and the file expected afterwards.
struct StoreLineCase {
    const char* label;
    const char* file;
    const char* before; // nullptr: no such file
    int line;
    const char* value;
    const char* after;
};

const StoreLineCase kStoreLineCases[] = {
    {"missing MX7 gets its defaults", "MX7", nullptr, 11, "5", "0\n0\n1\n0\n0\n4\n2\n2\n20\n4\n5\n"},
    {"missing MX2 gets its defaults", "MX2", nullptr, 2, "9", "1\n9\n"},
    {"missing MX8 gets its defaults", "MX8", nullptr, 5, "0", "30\n30\n60\n14\n0\n"},
    {"other names default to 0", "SN11", nullptr, 3, "4", "0\n0\n4\n"},
    {"short file is extended", "MX7", "9\n", 3, "5", "9\n0\n5\n"},
    {"file of n-1 lines", "MX2", "3\n", 2, "5", "3\n5\n"},
    {"only the line is replaced", "MX12", "1\r\n2\n3\n4\n5", 1, "7", "7\n2\n3\n4\n5"},
    {"middle line of a file", "MX8", "1\n2\n3\n4\n5\n", 4, "99", "1\n2\n3\n99\n5\n"},
};
} // namespace

TEST(StoreLine, ReplacesOneLineAndCreatesDefaults) {
    for (const auto& c : kStoreLineCases) {
        SCOPED_TRACE(c.label);
        MemFileSys fs;
        if (c.before) PutFile(fs, c.file, c.before);
        ErrorMgr mgr;
        EXPECT_EQ(cfgline::StoreLineText(fs, c.file, c.line, c.value), 0);
        EXPECT_EQ(FileText(fs, c.file), c.after);
        // TM01 must not stay behind, as it would become one more file of the configuration.
        EXPECT_FALSE(HasFile(fs, "TM01"));
        EXPECT_EQ(mgr.Error(), 0);
    }
}

TEST(IntParam, LineParamsLoadStoreAndRange) {
    MemFileSys fs;
    PutFile(fs, "MX7", "0\n0\n1\n0\n0\n4\n2\n2\n20\n4\n3\n0\n4\n");
    ChannelClassParam channel; // line 14 of a 13-line file
    EXPECT_EQ(channel.Value(), 4);
    // A missing line makes the load fail and leaves the initial 4 in place.
    EXPECT_EQ(channel.LoadFromFiles(fs), 1);
    EXPECT_EQ(channel.Value(), 4);

    PriorityParam priority;
    EXPECT_EQ(priority.LoadFromFiles(fs), 0);
    EXPECT_EQ(priority.Value(), 3);
    EXPECT_EQ(priority.Set(5), 1);
    EXPECT_EQ(priority.Value(), 3);
    EXPECT_EQ(priority.Set(4), 0);
    EXPECT_EQ(priority.StoreToFiles(fs), 0);
    EXPECT_EQ(FileText(fs, "MX7"), "0\n0\n1\n0\n0\n4\n2\n2\n20\n4\n4\n0\n4\n");

    // A value out of range in a file is taken as it is.
    PutFile(fs, "MX12", "  -77xyz\n");
    TxDelayParam delay;
    EXPECT_EQ(delay.LoadFromFiles(fs), 0);
    // The leading blanks are skipped and the number ends at the first character that is not a
    // digit. Set's range is not applied to what a file holds.
    EXPECT_EQ(delay.Value(), -77);

    MX8Tim5Param tim5;
    EXPECT_EQ(tim5.LoadFromFiles(fs), 1);
    EXPECT_EQ(tim5.StoreToFiles(fs), 0);
    EXPECT_EQ(FileText(fs, "MX8"), "30\n30\n60\n14\n0\n");
}

TEST(IntParam, DataFileRecordAndVersionCheck) {
    TxAdjParam p;
    CfgFileStream w;
    EXPECT_EQ(p.WriteTo(w), 0);
    // Version 1 in two bytes, then the initial value 25, 0x19, in four.
    EXPECT_EQ(cfgtest::Hex(w.Bytes()), "00 01 00 00 00 19");

    ErrorMgr mgr;
    // Version 2 is refused with format error 6 and the 9 behind it is not taken, so the value
    // stays 25.
    CfgFileStream r(cfgtest::Bytes({0, 2, 0, 0, 0, 9}));
    EXPECT_EQ(p.ReadFrom(r), 1);
    EXPECT_EQ(mgr.Error(), 6);
    EXPECT_EQ(p.Value(), 25);
}

TEST(BoolParam, StartValuesAndRecords) {
    BoolParam free;
    EXPECT_EQ(free.Raw(), -1);
    EXPECT_EQ(free.Value(), -1);

    // The byte 2 is neither false nor true. The read succeeds, Raw becomes 1 and Value stays at
    // -1, and the record written afterwards holds 1, not 2.
    CfgFileStream r(cfgtest::Bytes({0, 1, 2}));
    EXPECT_EQ(free.ReadFrom(r), 0);
    EXPECT_EQ(free.Raw(), 1);
    EXPECT_EQ(free.Value(), -1);
    CfgFileStream w;
    free.WriteTo(w);
    EXPECT_EQ(cfgtest::Hex(w.Bytes()), "00 01 01");
    free.SetFalse();
    EXPECT_EQ(free.Value(), 0);
}

TEST(OutPower, EntriesAndDefaultModeSwap) {
    MemFileSys fs;
    PutFile(fs, "MX7", "0\n0\n1\n0\n0\n4\n2\n2\n20\n4\n1\n0\n4\n4\n");
    OutPowerPwsParam pws;
    ASSERT_EQ(pws.Set(400), 0);
    EXPECT_EQ(pws.StoreToFiles(fs), 0);
    // MX17 did not exist, so the store creates it. The entry with flag 1 gets the 400 that was set
    // and the one with flag 0 the default 1000.
    EXPECT_EQ(FileText(fs, "MX17"), "10\n0,1000\n1,400\n");

    OutPowerExprParam expr;
    ASSERT_EQ(expr.Set(1500), 0);
    EXPECT_EQ(expr.StoreToFiles(fs), 0);
    EXPECT_EQ(FileText(fs, "MX17"), "10\n0,1500\n1,400\n");

    DefOpModeParam mode;
    ASSERT_EQ(mode.Set(1), 0);
    EXPECT_EQ(mode.StoreToFiles(fs), 0);
    EXPECT_EQ(FileText(fs, "MX17"), "10\n1,400\n0,1500\n");
    EXPECT_EQ(FileText(fs, "MX7"), "0\n0\n1\n0\n0\n4\n2\n2\n20\n4\n1\n1\n4\n4\n");
    EXPECT_FALSE(HasFile(fs, "TM01"));

    DefOpModeParam loaded;
    EXPECT_EQ(loaded.LoadFromFiles(fs), 0);
    EXPECT_EQ(loaded.Mode(), 1);
    OutPowerExprParam expr2;
    OutPowerPwsParam pws2;
    // The powers are found by flag and not by place, so the swapped table still gives 1500 for
    // flag 0 and 400 for flag 1.
    EXPECT_EQ(expr2.LoadFromFiles(fs), 0);
    EXPECT_EQ(pws2.LoadFromFiles(fs), 0);
    EXPECT_EQ(expr2.Value(), 1500);
    EXPECT_EQ(pws2.Value(), 400);

    // Back to mode 0 swaps again; storing a power value keeps the order.
    mode.Set(0);
    mode.StoreToFiles(fs);
    EXPECT_EQ(FileText(fs, "MX17"), "10\n0,1500\n1,400\n");
    pws.Set(2000);
    pws.StoreToFiles(fs);
    EXPECT_EQ(FileText(fs, "MX17"), "10\n0,1500\n1,2000\n");
}

TEST(OutPower, OddFilesAndMissingEntries) {
    // expr chooses which power stores the 5: flag 0 when true, flag 1 when false. Without two
    // usable entries the table is made anew, with 1000 for the other flag and the first line kept.
    // With both present their order stays, and the line after them is dropped.
    struct Case {
        const char* before;
        bool expr;
        const char* after;
    } cases[] = {
        {"10\nx\n", true, "10\n0,5\n1,1000\n"},
        {"10\nx\n", false, "10\n0,1000\n1,5\n"},
        {"12\n", true, "12\n0,5\n1,1000\n"},
        {"10\n1,7\n0,8\n9\n", true, "10\n1,7\n0,5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        MemFileSys fs;
        PutFile(fs, "MX17", c.before);
        if (c.expr) {
            OutPowerExprParam p;
            p.Set(5);
            EXPECT_EQ(p.StoreToFiles(fs), 0);
        } else {
            OutPowerPwsParam p;
            p.Set(5);
            EXPECT_EQ(p.StoreToFiles(fs), 0);
        }
        EXPECT_EQ(FileText(fs, "MX17"), c.after);
    }

    MemFileSys fs;
    PutFile(fs, "MX17", "10\n0,77\n");
    OutPowerPwsParam pws;
    EXPECT_EQ(pws.LoadFromFiles(fs), 1); // no line 3
    // Only flag 0 has an entry, so the parameter for flag 1 keeps its initial 400 and does not
    // take the 77.
    EXPECT_EQ(pws.Value(), 400);
    PutFile(fs, "MX17", "10\n0;77\n1,5\n");
    OutPowerExprParam expr;
    EXPECT_EQ(expr.LoadFromFiles(fs), 1); // no comma after the flag
    DefOpModeParam mode;
    PutFile(fs, "MX17", "10\nq\n");
    EXPECT_EQ(mode.LoadFromFiles(fs), 1);
}

TEST(OwnRAD, SerialFileShapes) {
    // A good file has F, then a blank or a tab, then the number. Another shape fails and leaves
    // the initial 100000. The last case loads 99 although Set refuses even 99999, because the
    // range is not applied to a file.
    struct Case {
        const char* text;
        int result;
        long value;
    } cases[] = {
        {"F 123456\n", 0, 123456}, {"F\t654321", 0, 654321}, {"F123456\n", 1, 100000},
        {"G 123456\n", 1, 100000}, {"", 1, 100000},          {"F 99\n", 0, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MemFileSys fs;
        PutFile(fs, "SN10", c.text);
        OwnRADParam p;
        EXPECT_EQ(p.LoadFromFiles(fs), c.result);
        EXPECT_EQ(p.Value(), c.value);
    }
    OwnRADParam p;
    // 16777216 is 2 to the power 24, so the largest number accepted, 16777215, just fits in three
    // bytes.
    EXPECT_EQ(p.Set(16777216), 1);
    EXPECT_EQ(p.Set(99999), 1);
    EXPECT_EQ(p.Set(16777215), 0);
    MemFileSys fs;
    EXPECT_EQ(p.StoreToFiles(fs), 0);
    EXPECT_EQ(FileText(fs, "SN10"), "F 16777215\n");
}

TEST(FlagFiles, PaEnableAndTxBlock) {
    // "T 7" has the right shape, so the load succeeds, but 7 is neither 0 nor 1 and the value is
    // -1. "T1" lacks the blank and "X 1" has the wrong letter, so those loads fail.
    struct Case {
        const char* text;
        int result;
        int value;
    } cases[] = {{"T 0\n", 0, 0}, {"T 7\n", 0, -1}, {"T1\n", 1, -1}, {"X 1\n", 1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MemFileSys fs;
        PutFile(fs, "KM0", c.text);
        PaEnableParam p;
        EXPECT_EQ(p.LoadFromFiles(fs), c.result);
        EXPECT_EQ(p.Value(), c.value);
    }
    MemFileSys fs;
    PaEnableParam pa;
    pa.SetFalse();
    pa.StoreToFiles(fs);
    EXPECT_EQ(FileText(fs, "KM0"), "T 0\n");
    TxBlockParam tb;
    tb.SetTrue();
    tb.StoreToFiles(fs);
    // RD01 holds the bare digit, without the letter that KM0 has in front.
    EXPECT_EQ(FileText(fs, "RD01"), "1\n");
    PutFile(fs, "RD01", "0\n");
    EXPECT_EQ(tb.LoadFromFiles(fs), 0);
    EXPECT_EQ(tb.Value(), 0);
}

TEST(WorkMethod, LineSevenOfMX7) {
    MemFileSys fs;
    WorkMethodParam m;
    // Without an MX7 the load fails and the method keeps its initial 2.
    EXPECT_EQ(m.LoadFromFiles(fs), 1);
    EXPECT_EQ(m.Method(), 2);
    EXPECT_EQ(m.Set(3), 1);
    EXPECT_EQ(m.Set(1), 0);
    EXPECT_EQ(m.StoreToFiles(fs), 0);
    EXPECT_EQ(FileText(fs, "MX7"), "0\n0\n1\n0\n0\n4\n1\n");
    WorkMethodParam back;
    EXPECT_EQ(back.LoadFromFiles(fs), 0);
    EXPECT_EQ(back.Method(), 1);

    // 7 is no valid method. The record is still read with result 0, and the method stays 1.
    CfgFileStream r(cfgtest::Bytes({0, 1, 7}));
    EXPECT_EQ(back.ReadFrom(r), 0);
    EXPECT_EQ(back.Method(), 1);
    CfgFileStream w;
    back.Set(2);
    back.WriteTo(w);
    EXPECT_EQ(cfgtest::Hex(w.Bytes()), "00 01 02");
}

TEST(AreaIDList, FileAndRecord) {
    MemFileSys fs;
    AreaIDListParam none;
    EXPECT_EQ(none.LoadFromFiles(fs), 1);
    EXPECT_FALSE(none.Present());
    EXPECT_EQ(none.StoreToFiles(fs), 0);
    EXPECT_FALSE(HasFile(fs, "MX14"));
    PutFile(fs, "MX14", "abc"); // too short: not a valid list
    EXPECT_EQ(none.LoadFromFiles(fs), 1);
    // Storing a list that is not present also removes the file, so the three bad bytes do not stay
    // behind.
    EXPECT_EQ(none.StoreToFiles(fs), 0);
    EXPECT_FALSE(HasFile(fs, "MX14"));

    // Eight area bytes, then the flag, here 0.
    PutFile(fs, "MX14", cfgtest::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0}));
    AreaIDListParam a;
    EXPECT_EQ(a.LoadFromFiles(fs), 0);
    EXPECT_TRUE(a.Present());
    EXPECT_EQ(a.Flag(), 0);
    CfgFileStream w;
    a.WriteTo(w);
    // Two version bytes, the eight areas, two bytes of 1 and 54 zeros make the fixed 66 bytes.
    std::string expect = cfgtest::Bytes({0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1}) + std::string(54, '\0');
    EXPECT_EQ(w.Bytes(), expect);
    EXPECT_EQ(w.Bytes().size(), 66u);

    AreaIDListParam b;
    CfgFileStream r(w.Bytes());
    EXPECT_EQ(b.ReadFrom(r), 0);
    EXPECT_EQ(b.Areas(), a.Areas());
    EXPECT_EQ(b.Flag(), 0);
    EXPECT_TRUE(b.Present());
    MemFileSys out;
    b.StoreToFiles(out);
    EXPECT_EQ(FileText(out, "MX14"), cfgtest::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

TEST(ConfName, FileAndRecord) {
    MemFileSys fs;
    ConfNameParam c;
    c.Set("A name of more than sixteen characters");
    c.SetIdentifier(0xBEEF12u);
    EXPECT_EQ(c.StoreToFiles(fs), 0);
    // The revision was never set and is written as its initial 1. The identifier is in lower-case
    // hex without leading zeros.
    EXPECT_EQ(FileText(fs, "CF01"), "A name of more than sixteen characters\n1\nbeef12\n");

    ConfNameParam back;
    EXPECT_EQ(back.LoadFromFiles(fs), 0);
    EXPECT_STREQ(back.Text(), "A name of more than sixteen characters");
    EXPECT_EQ(back.Revision(), 1);
    EXPECT_EQ(back.Identifier(), 0xBEEF12u);

    PutFile(fs, "CF01", "Only\n");
    ConfNameParam partial;
    // The load fails for want of the other two lines, but the name it did find is taken.
    EXPECT_EQ(partial.LoadFromFiles(fs), 1);
    EXPECT_STREQ(partial.Text(), "Only");

    CfgFileStream w;
    back.SetRevision(-3);
    back.Set("Net");
    back.WriteTo(w);
    // Two versions of 1, the length 3 and the text, then -3 as FF FF FF FD and the identifier in
    // four bytes.
    EXPECT_EQ(cfgtest::Hex(w.Bytes()), "00 01 00 01 00 00 00 03 4E 65 74 FF FF FF FD 00 BE EF 12");
    ConfNameParam r;
    CfgFileStream rs(w.Bytes());
    EXPECT_EQ(r.ReadFrom(rs), 0);
    EXPECT_STREQ(r.Text(), "Net");
    EXPECT_EQ(r.Revision(), -3);
    EXPECT_EQ(r.Identifier(), 0xBEEF12u);
}

TEST(Binding, BoundParameterIsAViewOfItsOwner) {
    ModemRPxCfg cfg;
    PutFile(*cfg.Files(), "MX12", "40\n");
    {
        // The braces matter: the value goes back to the owner when the parameter is destroyed, so
        // the check inside still sees 40 and the one after the block sees 12.
        TxDelayParam delay(&cfg);
        EXPECT_EQ(delay.Value(), 40);
        delay.Set(12);
        EXPECT_EQ(FileText(*cfg.Files(), "MX12"), "40\n"); // not yet given back
    }
    EXPECT_EQ(FileText(*cfg.Files(), "MX12"), "12\n");

    {
        TxAdjParam adj(&cfg); // no MX19: the initial value
        EXPECT_EQ(adj.Value(), 25);
    }
    // A bound parameter is stored even when it was only looked at, so this file now exists with
    // the initial 25.
    EXPECT_EQ(FileText(*cfg.Files(), "MX19"), "25\n");

    {
        // There is no KM0 to load, so Raw still shows the start value 1, where a free BoolParam
        // has -1.
        PaEnableParam pa(&cfg); // bound flags start at 1 before the owner fills them
        EXPECT_EQ(pa.Raw(), 1);
    }
}
