// The modem side on its own: bytes in, bytes out.
#include "binprotocol/peer/BinPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace binprotocol;

namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The single reply frame in the peer's output.
Frame Reply(const PeerOutput& out) {
    FrameParser p;
    std::vector<Frame> frames;
    p.Feed(out.bytes, &frames, nullptr);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. With no frame the test is marked failed and an empty Frame goes back, so callers
    // must check the payload size before indexing.
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Frame{} : frames.front();
}

PeerOutput Send(BinPeer& peer, BinCommand cmd, std::vector<std::uint8_t> payload = {}, std::uint8_t seq = 1) {
    return peer.Feed(EncodeFrame(static_cast<std::uint8_t>(cmd), seq, payload));
}

// The first payload byte of a reply is its status. An empty payload is reported as UnknownCommand
// instead of being read out of range.
BinStatus StatusOf(const PeerOutput& out) {
    Frame f = Reply(out);
    return f.payload.empty() ? BinStatus::UnknownCommand : static_cast<BinStatus>(f.payload[0]);
}

std::vector<std::uint8_t> U32(std::uint32_t a) {
    std::vector<std::uint8_t> v;
    PutU32(v, a);
    return v;
}

} // namespace

// Feed takes the text probe as well as binary frames. The answer is plain text too, so it is
// compared directly and not through Reply, which looks for a frame.
TEST(BinPeer, AnswersTheModeProbeAsItsDownloadModeDoes) {
    const auto probe = Bytes("^0010B 47E,0:5D\r");
    struct Case {
        BinMode mode;
        bool factory;
        std::string_view reply;
    };
    const Case cases[] = {
        {BinMode::ConfigDownload, false, BinPeer::kConfigProbeReply},
        {BinMode::FirmwareDownload, false, BinPeer::kFirmwareProbeReply},
        {BinMode::ConfigDownload, true, ""},
    };
    for (const Case& c : cases) {
        // A new peer for each case keeps the mode and any half-received text from reaching the
        // next one.
        BinPeer peer;
        peer.SetDownloadMode(c.mode);
        peer.SetFactory(c.factory);
        // The probe arriving in two pieces, after an acknowledgement that needs no answer.
        PeerOutput a = peer.Feed(Bytes("^*0\r^0010B 4"));
        PeerOutput b = peer.Feed(std::span<const std::uint8_t>(probe).subspan(12));
        EXPECT_TRUE(a.bytes.empty());
        EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), c.reply);
    }
    // What the host program's probe parser looks at.
    EXPECT_EQ(BinPeer::kConfigProbeReply[0], '\n');
    EXPECT_EQ(BinPeer::kConfigProbeReply.substr(2, 2), "CO");
    EXPECT_EQ(BinPeer::kFirmwareProbeReply[0], 'A');
}

TEST(BinPeer, RepliesCarryCommandAndSequence) {
    BinPeer peer;
    peer.SetRad(1234567);
    // The sequence differs from Send's default of 1, so a peer that answered with a fixed number
    // would be caught.
    Frame f = Reply(Send(peer, BinCommand::ReadRad, {}, 0xC3));
    EXPECT_EQ(f.command, 0x84);
    EXPECT_EQ(f.seq, 0xC3);
    // One status byte, then the four-byte value, which is why GetU32 reads at offset 1.
    ASSERT_EQ(f.payload.size(), 5u);
    EXPECT_EQ(f.payload[0], 0);
    EXPECT_EQ(GetU32(f.payload, 1), 1234567u);

    // An unknown command still gets a reply frame, unlike the reply frame below, which meets
    // silence; otherwise two ends could go on answering each other.
    EXPECT_EQ(StatusOf(Send(peer, static_cast<BinCommand>(0x40))), BinStatus::UnknownCommand);
    // A reply frame sent to the peer is not answered.
    EXPECT_TRUE(peer.Feed(EncodeFrame(0x84, 1, {})).bytes.empty());
}

TEST(BinPeer, RefusesMalformedRequests) {
    BinPeer peer;
    struct Case {
        BinCommand cmd;
        std::vector<std::uint8_t> payload;
        BinStatus want;
    };
    // The rows run in order on one peer, so their order matters. Data is refused until a begin
    // succeeds, and U32(10) opens the transfer that the rows after it need. Offset 8 with 3 bytes
    // ends at 11, past the 10 announced. Offset 0xFFFFFFFF with 1 byte would wrap to 0 in 32 bits
    // and must not pass as in range.
    const Case config[] = {
        {BinCommand::ConfigData, {0, 0, 0, 0, 1}, BinStatus::NoTransfer},
        {BinCommand::ConfigBegin, U32(0), BinStatus::BadLength},
        {BinCommand::ConfigBegin, U32(4097), BinStatus::BadLength},
        {BinCommand::ConfigBegin, U32(10), BinStatus::Ok},
        {BinCommand::ConfigData, {8, 0, 0, 0, 1, 2, 3}, BinStatus::BadAddress},
        {BinCommand::ConfigData, {0xFF, 0xFF, 0xFF, 0xFF, 1}, BinStatus::BadAddress},
        {BinCommand::ConfigEnd, {10, 0, 0, 0, 0, 0, 0, 0}, BinStatus::CheckFailed},
        {BinCommand::FlashErase, {0}, BinStatus::WrongMode},
        {BinCommand::SetRate, {9}, BinStatus::BadRate},
    };
    for (const Case& c : config)
        EXPECT_EQ(StatusOf(Send(peer, c.cmd, c.payload)), c.want) << int(c.cmd);
    // The begun transfer failed its end check, so nothing may count as stored.
    EXPECT_EQ(peer.ConfigStores(), 0u);

    peer.SetDownloadMode(BinMode::FirmwareDownload);
    // Three bytes starting two before the end run one byte past the flash.
    std::vector<std::uint8_t> far = U32(kFlashSize - 2);
    far.insert(far.end(), {1, 2, 3});
    // 0xFFFFFFFF + 16 wraps to 15 in 32 bits, so a plain sum compared with the flash size would
    // let this read through.
    std::vector<std::uint8_t> readFar = U32(0xFFFFFFFF);
    PutU16(readFar, 16);
    // The address is valid here, so only the limit of one data chunk per read can refuse it.
    std::vector<std::uint8_t> readBig = U32(0);
    PutU16(readBig, static_cast<std::uint16_t>(kDataChunk + 1));
    // Sectors run from 0 to 31, so 32 is the first bad one. The FlashCrc row asks for 0x200001
    // bytes from address 0, one more than the flash holds. FwErase finds no transfer because the
    // FwBegin before it was refused.
    const Case flash[] = {
        {BinCommand::FlashErase, {32}, BinStatus::BadAddress},
        {BinCommand::FlashWrite, far, BinStatus::BadAddress},
        {BinCommand::FlashRead, readFar, BinStatus::BadAddress},
        {BinCommand::FlashRead, readBig, BinStatus::BadLength},
        {BinCommand::FlashCrc, {0, 0, 0, 0, 1, 0, 0x20, 0}, BinStatus::BadAddress},
        {BinCommand::FwBegin, {0, 0, 0x20, 0, 1}, BinStatus::BadLength}, // Java image larger than its area
        {BinCommand::FwErase, {0, 0}, BinStatus::NoTransfer},
        {BinCommand::ConfigBegin, U32(10), BinStatus::WrongMode},
    };
    for (const Case& c : flash)
        EXPECT_EQ(StatusOf(Send(peer, c.cmd, c.payload)), c.want) << int(c.cmd);
}

TEST(BinPeer, RateChangeTakesEffectAfterItsAnswerAndFallsBack) {
    BinPeer peer;
    std::vector<std::uint8_t> in = EncodeFrame(static_cast<std::uint8_t>(BinCommand::SetRate), 1, {{7}});
    const auto hello = EncodeFrame(static_cast<std::uint8_t>(BinCommand::Hello), 2, {});
    in.insert(in.end(), hello.begin(), hello.end()); // sent before the switch: not taken
    PeerOutput out = peer.Feed(in);
    EXPECT_EQ(out.newRate, 115200u);
    // StatusOf goes through Reply, which expects exactly one frame, so an answer to the Hello
    // behind SetRate would fail here.
    EXPECT_EQ(StatusOf(out), BinStatus::Ok);
    // The peer has already switched when Feed returns. A caller that needs the rate the answer
    // travels at must read Rate() before calling Feed, as LoopbackLine does.
    EXPECT_EQ(peer.Rate(), 115200u);

    // A newRate of 0 means the rate did not change.
    EXPECT_EQ(peer.Elapse(kRateFallbackMs - 1).newRate, 0u);
    EXPECT_EQ(StatusOf(peer.Feed(hello)), BinStatus::Ok); // a good frame restarts the wait
    // Without the restart, the two waits would add up to more than kRateFallbackMs and the peer
    // would fall back here. With it, the fallback comes exactly one millisecond later.
    EXPECT_EQ(peer.Elapse(kRateFallbackMs - 1).newRate, 0u);
    EXPECT_EQ(peer.Elapse(1).newRate, 9600u);
    EXPECT_EQ(peer.Rate(), 9600u);
    EXPECT_EQ(peer.Elapse(kRateFallbackMs).newRate, 0u); // already at 9600
}

TEST(BinPeer, ResetGivesANewMachine) {
    BinPeer peer;
    peer.SetDownloadMode(BinMode::FirmwareDownload);
    peer.SetRad(99);
    EXPECT_EQ(StatusOf(Send(peer, BinCommand::FlashErase, {3})), BinStatus::Ok);
    // The payload is the address followed by the data, here a single zero byte. Zero clears every
    // bit, so finding 0xFF after Reset shows that the flash was renewed too.
    std::vector<std::uint8_t> w = U32(3 * kSectorSize);
    w.push_back(0);
    EXPECT_EQ(StatusOf(Send(peer, BinCommand::FlashWrite, w)), BinStatus::Ok);
    EXPECT_EQ(peer.Feed(EncodeFrame(static_cast<std::uint8_t>(BinCommand::SetRate), 1, {{7}})).newRate,
              115200u);
    peer.Reset();
    EXPECT_EQ(peer.Rate(), 9600u);
    EXPECT_EQ(peer.ModeFlag(), BinMode::ConfigDownload);
    EXPECT_EQ(peer.Rad(), 0u);
    EXPECT_EQ(peer.SwInfo(), BinPeer::kDefaultSwInfo);
    EXPECT_EQ(peer.Flash()[3 * kSectorSize], 0xFF);
}
