// The card's packet framing, against a device that hands out scripted reads.
#include "protocol/pccard/RPZPelkorLink.h"
#include "protocol/Vexa.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace pccardtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each ReadBytes call uses up one queued entry and each WriteBytes call adds one to writes, so
// writes.size() counts the link's write calls, and a packet sent again shows up as a further,
// equal entry.
class ReadsDevice : public Vexa {
public:
    ReadsDevice() : Vexa(0) {}
    int OpenDevice(int, int) override { return 1; }
    int CloseDevice() override { return 1; }
    int IsCardOpen() override { return 1; }
    int FlushDevice() override { return ++flushes, 1; }
    int SetTimeout(int) override { return 1; }
    // The entry is popped before it is copied, so whatever does not fit in count is lost, not kept
    // for the next read. With failing set the buffer is still filled and only the sign of the
    // result tells.
    int ReadBytes(std::uint8_t* buffer, int count) override {
        if (reads.empty()) return 0;
        Bytes r = reads.front();
        reads.pop_front();
        const int n = std::min<int>(count, static_cast<int>(r.size()));
        std::copy(r.begin(), r.begin() + n, buffer);
        return failing ? -n : n;
    }
    int WriteBytes(const std::uint8_t* buffer, int count) override {
        writes.emplace_back(buffer, buffer + count);
        return count;
    }
    std::deque<Bytes> reads;
    std::vector<Bytes> writes;
    int flushes = 0;
    bool failing = false;
};

// A packet built apart from the link code: length LSB first, text, XOR of what precedes.
Bytes CardPacket(const std::string& text) {
    // The length counts itself and the check byte: "CS:" gives 2 + 3 + 1 = 6.
    const std::size_t L = text.size() + 3;
    Bytes p(L);
    p[0] = static_cast<std::uint8_t>(L & 0xFF);
    p[1] = static_cast<std::uint8_t>(L >> 8);
    std::copy(text.begin(), text.end(), p.begin() + 2);
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < L; ++i)
        x ^= p[i];
    p[L - 1] = x;
    return p;
}

TEST(RPZPelkorLink, SendsLengthTextAndCheck) {
    ReadsDevice d;
    RPZPelkorLink link(d);
    ASSERT_EQ(link.Send(PelkorFrame("CS:", 0)), 0);
    ASSERT_EQ(d.writes.size(), 1u);
    // In hex, 06 ^ 43 ^ 53 ^ 3A = 2C; the zero high length byte does not change the check.
    EXPECT_EQ(d.writes[0], (Bytes{0x06, 0x00, 'C', 'S', ':', static_cast<std::uint8_t>(0x06 ^ 'C' ^ 'S' ^ ':')}));
    // A long frame: both length bytes used.
    const std::string text(300, 'x');
    // 300 + 3 = 303 = 0x12F, so the packet must start with 2F 01.
    ASSERT_EQ(link.Send(PelkorFrame(text.c_str(), 300)), 0);
    EXPECT_EQ(d.writes[1], CardPacket(text));
    EXPECT_EQ(d.writes[1][0], 303 % 256);
    EXPECT_EQ(d.writes[1][1], 1);
}

TEST(RPZPelkorLink, ReceivesOnlyWholeGoodPackets) {
    struct Case {
        const char* what;
        Bytes read;
        bool frame;
        std::string text;
    };
    Bytes bad = CardPacket("DM20400:ab");
    // Byte 4 is the '2' of the text and becomes '3'. The length still fits, so only the check byte
    // can give the packet away.
    bad[4] ^= 0x01;
    Bytes longer = CardPacket("IWM:");
    longer.push_back(0x77); // bytes after the announced length are not part of it
    Bytes cut = CardPacket("IWM:");
    cut.pop_back();
    // In the last case the check byte is right, 02 ^ 00 = 02, so the length itself must get it
    // refused: a packet has three bytes even without text.
    const Case cases[] = {
        {"good", CardPacket("IWM:"), true, "IWM:"},
        {"empty frame", CardPacket(""), true, ""},
        {"two bytes", Bytes{0x03, 0x00}, false, ""},
        {"nothing", Bytes{}, false, ""},
        {"bad check", bad, false, ""},
        {"shorter than announced", cut, false, ""},
        {"longer than announced", longer, true, "IWM:"},
        {"length below three", Bytes{0x02, 0x00, 0x02}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadsDevice d;
        RPZPelkorLink link(d);
        d.reads.push_back(c.read);
        // Starts with other text, so a Receive that returned 0 without filling the frame would
        // fail the comparison.
        PelkorFrame f("junk", 0);
        EXPECT_EQ(link.Receive(f), c.frame ? 0 : 1);
        if (c.frame) {
            EXPECT_EQ(f.AsString(), c.text);
        }
    }
}

TEST(RPZPelkorLink, StatusFramesSetTheWaitAndAFailedReadRetries) {
    ReadsDevice d;
    RPZPelkorLink link(d);
    // Gives the link a frame to repeat; the counts of 2 and 3 writes below include this one.
    link.Send(PelkorFrame("RM20400,0010:", 0));
    d.reads.push_back(CardPacket("ST1F"));
    PelkorFrame f;
    ASSERT_EQ(link.Receive(f), 0);
    EXPECT_EQ(link.WaitTime(), 0x1Fu);
    // "ST00": sent again at once.
    d.reads.push_back(CardPacket("ST00"));
    ASSERT_EQ(link.Receive(f), 0);
    EXPECT_EQ(d.writes.size(), 2u);
    EXPECT_EQ(d.writes[1], d.writes[0]);
    // A read the device reports as failed: no frame, and the retry rule runs.
    d.failing = true;
    // The packet is good in itself, but its 7 bytes are reported as -7, so the refusal rests on
    // the sign alone.
    d.reads.push_back(CardPacket("IWM:"));
    EXPECT_EQ(link.Receive(f), 1);
    EXPECT_EQ(d.writes.size(), 3u);
}

} // namespace
} // namespace pccardtest
