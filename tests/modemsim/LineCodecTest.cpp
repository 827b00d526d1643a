#include <gtest/gtest.h>

#include "LineCodec.h"

using modemsim::Bytes;
using modemsim::ServicePacketParser;

TEST(LineCodec, ServicePacketIsFramedByteForByte) {
    EXPECT_EQ(modemsim::EncodeServicePacket("CS:"),
              (Bytes{0x5E, 0x00, 0x00, 0x0A, 0x54, 0x43, 0x53, 0x3A, 0x2A, 0x0D}));
    EXPECT_EQ(modemsim::EncodeServicePacket(""), (Bytes{0x5E, 0x00, 0x00, 0x07, 0x59, 0x00, 0x0D}));
}

TEST(LineCodec, SameBaudPassesBytesUnchanged) {
    const Bytes b{0x00, 0xFE, 0xFB, 0x55, 0xFF};
    EXPECT_EQ(modemsim::GarbleForBaud(b, 19200, 19200), b);
}

TEST(LineCodec, WrongBaudGarblesLikeAUart) {
    struct Case {
        int tx, rx;
        Bytes sent, received;
    };
    const Case cases[] = {
        // Twice as fast: the receiver samples every other bit; two bytes merge into one.
        {38400, 19200, {0xFE, 0xFB}, {0xDF}},
        // Half as fast: every bit is seen twice; two bytes become two different ones.
        {19200, 38400, {0xFE, 0xFB}, {0xF8, 0x9E}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modemsim::GarbleForBaud(c.sent, c.tx, c.rx), c.received) << c.tx << " -> " << c.rx;
    }
    // No boot acknowledgement or service start byte ever survives a sync or a
    // service frame sent at the wrong rate.
    for (int tx : {9600, 19200, 38400}) {
        for (int rx : {9600, 19200, 38400}) {
            if (tx == rx) continue;
            const Bytes g = modemsim::GarbleForBaud({0xFE, 0xFB}, tx, rx);
            EXPECT_FALSE(g.size() >= 2 && g[0] == 0xFE) << tx << " -> " << rx;
        }
    }
}

TEST(LineCodec, ParserFindsPacketsAmongJunkAndAcrossFeeds) {
    ServicePacketParser p;
    Bytes stream{0x00, 0x13, '^', 0x55}; // junk, and a '^' that starts no packet
    const Bytes one = modemsim::EncodeServicePacket("RM20400,0010:");
    const Bytes two = modemsim::EncodeServicePacket("QRMH:");
    stream.insert(stream.end(), one.begin(), one.end());
    stream.insert(stream.end(), two.begin(), two.end());
    std::string text;
    // Byte by byte: nothing until each packet is complete.
    std::vector<std::string> frames;
    for (auto b : stream) {
        p.Feed(&b, 1);
        while (p.Next(text) == ServicePacketParser::Result::Frame)
            frames.push_back(text);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"RM20400,0010:", "QRMH:"}));
    EXPECT_TRUE(p.Empty());
}

TEST(LineCodec, ParserReportsBadCheckByteAndSkipsImpossibleHeaders) {
    ServicePacketParser p;
    Bytes bad = modemsim::EncodeServicePacket("CS:");
    bad[8] ^= 0x01;
    p.Feed(bad.data(), bad.size());
    std::string text;
    EXPECT_EQ(p.Next(text), ServicePacketParser::Result::BadChecksum);
    // A header announcing more than a packet can hold is not waited for.
    Bytes huge{'^', 0x00, 0xFF, 0xFF, static_cast<std::uint8_t>('^' ^ 0xFF ^ 0xFF)};
    const Bytes good = modemsim::EncodeServicePacket("CS:");
    huge.insert(huge.end(), good.begin(), good.end());
    p.Feed(huge.data(), huge.size());
    EXPECT_EQ(p.Next(text), ServicePacketParser::Result::Frame);
    EXPECT_EQ(text, "CS:");
}

TEST(LineCodec, ParserBufferStaysBoundedUnderAFlood) {
    ServicePacketParser p;
    // A header that claims 600 bytes, followed by endless bytes that never end it.
    Bytes flood{'^', 0x00, 0x02, 0x58, static_cast<std::uint8_t>('^' ^ 0x02 ^ 0x58)};
    flood.resize(100000, 'x');
    p.Feed(flood.data(), flood.size());
    std::string text;
    EXPECT_EQ(p.Next(text), ServicePacketParser::Result::None);
    const Bytes good = modemsim::EncodeServicePacket("CS:");
    p.Feed(good.data(), good.size());
    EXPECT_EQ(p.Next(text), ServicePacketParser::Result::Frame);
    EXPECT_EQ(text, "CS:");
}
