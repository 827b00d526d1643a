/*
 * Checks the frame layer without a modem: checksums, the bytes EncodeFrame lays out, and how
 * FrameParser turns a byte stream back into frames. The stream tests join encoded frames, some
 * damaged on purpose, and push them through ParseInPieces, which returns the frames and the
 * leftover bytes apart. Parser state has to survive from one Feed to the next, because a frame may
 * be split at any byte.
 */
#include "binprotocol/BinFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

using namespace binprotocol;

namespace {
// The view of a literal ends at its first zero byte, so text passed here must not contain one.
std::vector<std::uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

struct Parsed {
    std::vector<Frame> frames;
    std::vector<std::uint8_t> noise;
};

// One parser serves the whole stream, and the last piece may be shorter: 10 bytes in pieces of 7
// go in as 7 and 3. A piece of 0 would loop forever.
Parsed ParseInPieces(const std::vector<std::uint8_t>& stream, std::size_t piece) {
    FrameParser p;
    Parsed r;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        p.Feed(std::span<const std::uint8_t>(stream).subspan(at, n), &r.frames, &r.noise);
    }
    return r;
}
} // namespace

TEST(BinFrames, ChecksumsMatchTheirStandardCheckValues) {
    const auto check = Bytes("123456789");
    EXPECT_EQ(Crc16(check), 0x29B1);
    EXPECT_EQ(Crc32(check), 0xCBF43926u);
    // Running checksums over pieces give the same result.
    EXPECT_EQ(Crc32(std::span<const std::uint8_t>(check).subspan(4),
                    Crc32(std::span<const std::uint8_t>(check).first(4))),
              0xCBF43926u);
}

TEST(BinFrames, EncodesSyncHeaderPayloadAndCrcByteExact) {
    const std::uint8_t payload[] = {0x00, 0xA5, 0x7F};
    const auto f = EncodeFrame(0x04, 0x21, payload);
    const std::vector<std::uint8_t> head = {0xA5, 0x04, 0x21, 0x03, 0x00, 0x00, 0xA5, 0x7F};
    ASSERT_EQ(f.size(), head.size() + 2);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), f.begin()));
    // The CRC leaves out the sync byte and covers command, sequence, two length bytes and three
    // payload bytes, 7 in all. It is stored high byte first, while the length before it goes low
    // byte first.
    const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(f).subspan(1, 7));
    EXPECT_EQ(f[8], crc >> 8);
    EXPECT_EQ(f[9], crc & 0xFF);
}

TEST(BinFrames, FramesArriveWhateverTheSplit) {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> big(kMaxPayload);
    // The product is cut to eight bits: i = 243 gives 1701, which becomes 0xA5. A parser that
    // restarted at a sync byte inside a payload would lose this frame.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7); // sync bytes inside too
    for (const auto& f :
         {EncodeFrame(1, 1, {}), EncodeFrame(0x0F, 2, big), EncodeFrame(0x85, 3, Bytes("xyz"))})
        stream.insert(stream.end(), f.begin(), f.end());
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
        SCOPED_TRACE(piece);
        Parsed r = ParseInPieces(stream, piece);
        ASSERT_EQ(r.frames.size(), 3u);
        EXPECT_TRUE(r.noise.empty());
        EXPECT_EQ(r.frames[0].command, 1);
        EXPECT_TRUE(r.frames[0].payload.empty());
        EXPECT_EQ(r.frames[1].payload, big);
        EXPECT_EQ(r.frames[2].command, 0x85);
        EXPECT_EQ(r.frames[2].seq, 3);
        EXPECT_EQ(r.frames[2].payload, Bytes("xyz"));
    }
}

TEST(BinFrames, DamagedInputCostsOnlyTheDamagedFrame) {
    const auto good = EncodeFrame(0x02, 9, Bytes("ok"));
    auto badCrc = EncodeFrame(0x02, 8, Bytes("no"));
    badCrc.back() ^= 0x01;
    // A header claiming more than the largest payload.
    std::vector<std::uint8_t> tooLong = {kSync, 0x08, 1, 0xFF, 0xFF};
    // A frame cut short: its length swallows the start of the good frame, whose
    // own sync byte is found again once the damaged frame fails its check.
    auto cut = EncodeFrame(0x08, 5, std::vector<std::uint8_t>(40, 0x11));
    // The whole frame is 5 + 40 + 2 = 47 bytes; the 12 kept are the header and 7 bytes of payload.
    cut.resize(12);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> before;
    };
    const Case cases[] = {
        {"garbage", Bytes("^0010B 47E,0:5D\r\x01\x02")},
        {"bad crc", badCrc},
        {"too long", tooLong},
        {"cut frame", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> stream = c.before;
        stream.insert(stream.end(), good.begin(), good.end());
        // The damaged cut frame needs its full claimed length before it fails: pad.
        std::vector<std::uint8_t> pad(64, 0x00);
        // The cut frame still lacks 35 bytes. The good frame supplies 9 of them and the zeros the
        // other 26, so 64 are enough.
        stream.insert(stream.end(), pad.begin(), pad.end());
        stream.insert(stream.end(), good.begin(), good.end());
        Parsed r = ParseInPieces(stream, 3);
        // The damaged frames carry other sequence numbers, so one that slipped through would show
        // up here.
        for (const Frame& f : r.frames) {
            EXPECT_EQ(f.seq, 9);
            EXPECT_EQ(f.payload, Bytes("ok"));
        }
        // Both good frames survive, even the one the cut frame's length swallowed.
        EXPECT_EQ(r.frames.size(), 2u);
    }
}

TEST(BinFrames, ParserNeverHoldsMoreThanOneFrame) {
    FrameParser p;
    // Read as a header, this run claims 0xA5A5 = 42405 payload bytes, more than the 10000 fed, so
    // no frame can complete.
    std::vector<std::uint8_t> junk(10000, kSync);
    std::vector<Frame> frames;
    p.Feed(junk, &frames, nullptr);
    EXPECT_TRUE(frames.empty());
    EXPECT_LE(p.Pending(), kMaxFrame);
}

TEST(BinFrames, RateCodes) {
    EXPECT_EQ(RateForCode(7), 115200u);
    EXPECT_EQ(RateForCode(0), 9600u);
    // Zero is the answer for a code that has no rate, negative codes included.
    EXPECT_EQ(RateForCode(1), 0u);
    EXPECT_EQ(RateForCode(-7), 0u);
}
