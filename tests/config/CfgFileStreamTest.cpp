/*
 * Checks the byte layout and the failure behaviour of CfgFileStream, which carries the binary
 * records of the configuration. Numbers go out through << and come back through >>, high byte
 * first, with long taking four bytes; counted text goes through WriteString and ReadString. The
 * cases work on bytes in memory, except the last, which uses a real file. An ErrorMgr has to be
 * alive while the stream works for a case to see which error was reported, or that none was.
 */
#include "config/CfgFileStream.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <streambuf>

using cfgtest::Bytes;

TEST(CfgFileStream, WritesNumbersBigEndian) {
    CfgFileStream s;
    s << static_cast<short>(3);
    s << 100000L;
    s << static_cast<unsigned char>(0xAB);
    s << static_cast<signed char>(-1);
    s << static_cast<unsigned short>(0xFFFE);
    s << -2;
    s << 0x01020304u;
    s << 7UL;
    EXPECT_EQ(cfgtest::Hex(s.Bytes()), "00 03 00 01 86 A0 AB FF FF FE FF FF FF FE 01 02 03 04 00 00 00 07");
}

TEST(CfgFileStream, ReadsNumbersBackWithSignAndZeroExtension) {
    CfgFileStream s(Bytes({0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x01, 0x9C}));
    short v16 = 0;
    long l = 0;
    unsigned long ul = 0;
    unsigned short u16 = 0;
    signed char sc = 0;
    s >> v16 >> l >> ul >> u16 >> sc;
    EXPECT_EQ(v16, 3);
    EXPECT_EQ(l, -2);
    // Where long has 64 bits, the same four bytes must widen to -2 as long but to 4294967294 as
    // unsigned long, so sign extension on the unsigned path would show here.
    EXPECT_EQ(ul, 0xFFFFFFFEul);
    EXPECT_EQ(u16, 0x8001);
    EXPECT_EQ(sc, -100);
    EXPECT_TRUE(s.good());
}

TEST(CfgFileStream, ReadPastEndGivesZeroWithoutReport) {
    ErrorMgr mgr;
    CfgFileStream s(Bytes({0x12, 0x34, 0x56}));
    long v = 99;
    s >> v; // only three bytes there
    // A read that runs short stores 0, not a part value such as 0x123456. The stream stays failed,
    // so the next read gives 0 too.
    EXPECT_EQ(v, 0);
    short after = 5;
    s >> after;
    EXPECT_EQ(after, 0);
    EXPECT_FALSE(s.good());
    EXPECT_EQ(mgr.Error(), 0);
}

TEST(CfgFileStream, CountedStrings) {
    CfgFileStream w;
    WriteString(w, "");
    WriteString(w, "RKx");
    EXPECT_EQ(cfgtest::Hex(w.Bytes()), "00 00 00 00 00 00 00 03 52 4B 78");

    CfgFileStream r(w.Bytes());
    std::string a = "old", b;
    ReadString(r, a);
    ReadString(r, b);
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "RKx");
    EXPECT_TRUE(r.good());
}

TEST(CfgFileStream, HugeStringLengthCostsOnlyWhatTheFileHolds) {
    ErrorMgr mgr;
    // The length claims 4294967280 characters and two follow. Those two are kept and the stream
    // fails.
    CfgFileStream r(Bytes({0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b'}));
    std::string t;
    ReadString(r, t);
    EXPECT_EQ(t, "ab");
    EXPECT_FALSE(r.good());
    EXPECT_EQ(mgr.Error(), 0); // the reader of the whole file reports the failed stream
}

namespace {
// A stream buffer whose every transfer raises, as a failing device would.
struct RaisingBuf : std::streambuf {
    int overflow(int) override { throw std::runtime_error("device gone"); }
    int underflow() override { throw std::runtime_error("device gone"); }
};
} // namespace

TEST(CfgFileStream, FailingUnderlyingStreamReportsWriteAndReadErrors) {
    // Declared outside both blocks because the streams inside them hold a pointer to it and must
    // go first.
    RaisingBuf raising;
    {
        ErrorMgr mgr;
        CfgFileStream s;
        s.Stream().rdbuf(&raising); // every byte written now fails with an exception
        s << static_cast<short>(1);
        EXPECT_EQ(mgr.Error(), 5);
    }
    {
        ErrorMgr mgr;
        CfgFileStream s(Bytes({1, 2, 3, 4}));
        s.Stream().rdbuf(&raising);
        long v = 7;
        s >> v;
        EXPECT_EQ(v, 0);
        EXPECT_EQ(mgr.Error(), 3);
    }
}

TEST(CfgFileStream, FileRoundTrip) {
    std::string path = testing::TempDir() + "cfgstream_roundtrip.bin";
    {
        // The block destroys the writer before the reader opens the same path.
        CfgFileStream w(path.c_str(), CfgFileStream::ForWriting);
        ASSERT_TRUE(w.good());
        w << static_cast<short>(3) << 0UL;
    }
    CfgFileStream r(path.c_str(), CfgFileStream::ForReading);
    short v = 0;
    unsigned long n = 9;
    r >> v >> n;
    EXPECT_EQ(v, 3);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(r.good());
    std::remove(path.c_str());

    CfgFileStream missing((path + ".none").c_str(), CfgFileStream::ForReading);
    EXPECT_FALSE(missing.good());
}
