// Frames, the serial packet format, acknowledgements and retransmission, the ring.
#include "protocol/Link.h"
#include "ScriptedVexa.h"
#include "protocol/CircularRead.h"
#include "protocol/PelkorFrame.h"
#include "protocol/ProtocolState.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class LinkTest : public ::testing::Test {
protected:
    // The message queue and the protocol state outlive a single test, so both are reset before
    // each one.
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
    }
    // Bytes reach the ring as if the serial reader had delivered them.
    void Arrive(const Bytes& b) {
        // Unlike Feed this posts no message; the bytes go straight from the device queue into the
        // ring.
        dev.rx.insert(dev.rx.end(), b.begin(), b.end());
        link.Ring().Fill();
    }
    ScriptedVexa dev{0};
    // Declared after dev, because the link's constructor already calls the device.
    SerialPelkorLink link{dev};
    PelkorFrame frame;
};

TEST(PelkorFrameTest, ConstructionCutsTo640AndKeepsAnyByte) {
    // A length of 0 makes the constructor measure the text itself. 700 characters are cut to 640,
    // and the terminator stands at index 640.
    std::string big(700, 'x');
    PelkorFrame f(big.c_str(), 0);
    EXPECT_EQ(f.Length(), 640);
    EXPECT_EQ(f.Text()[640], 0);

    // With an explicit length the zero byte is ordinary data. The payload starts after the first
    // colon, so the second colon belongs to it: 0, 1 and ':'.
    const char bin[] = {'D', 'M', ':', 0, 1, ':'};
    PelkorFrame g(bin, 6);
    int n = 0;
    const std::uint8_t* p = g.Payload(n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[2], ':');
}

TEST(PelkorFrameTest, PayloadArgumentsAndPrefix) {
    PelkorFrame f("QAM70:rest", 0);
    int n = -1;
    // The arguments lie between the prefix and the colon, or run to the end of the text when there
    // is no colon. A prefix that does not match gives null and sets the length to 0.
    const std::uint8_t* a = f.Arguments("QA", n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), n), "M70");
    EXPECT_EQ(f.Arguments("DM", n), nullptr);
    EXPECT_EQ(n, 0);
    PelkorFrame nocolon("QAX12", 0);
    a = nocolon.Arguments("QA", n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), n), "X12");
    EXPECT_EQ(nocolon.Payload(n), nullptr);
    EXPECT_TRUE(f.HasPrefix("QAM"));
    EXPECT_FALSE(PelkorFrame("Q", 0).HasPrefix("QA"));
}

TEST(PelkorFrameTest, StringAssignmentAndAt) {
    PelkorFrame f;
    f.SetCapacity(4);
    f = "ABCDEFG"; // longer than the capacity: the capacity grows to the length
    EXPECT_EQ(f.Length(), 7);
    EXPECT_EQ(f.Capacity(), 7);
    f.At(10) = 'Z'; // above the capacity: the position at the capacity
    // Writing through At does not change the length, even at the position just past the text.
    EXPECT_EQ(f.Length(), 7);
    EXPECT_EQ(f.Text()[7], 'Z');
}

TEST(PelkorFrameTest, ServiceCommandTexts) {
    RM_Frame rm;
    // The address is written as five hexadecimal digits and the count as four; a new read command
    // asks for one byte.
    EXPECT_EQ(rm.AsString(), "RM00000,0001:");
    rm.SetAddress(0x20400);
    rm.SetCount(0xFF);
    EXPECT_EQ(rm.AsString(), "RM20400,00FF:");

    WM_Frame wm;
    EXPECT_EQ(wm.AsString(), "WM00000:");
    const std::uint8_t data[] = {'a', 'b', 'c'};
    wm.SetData(data, 3);
    wm.SetAddress(0x21400);
    EXPECT_EQ(wm.AsString(), "WM21400:abc");
    EXPECT_EQ(wm.DataLength(), 3);
    // The end address is exclusive: 0x21400 + 3.
    EXPECT_EQ(wm.EndAddress(), 0x21403u);
    wm.SetCapacity(10);
    wm.SetData(data, 3); // 11 > 10: ignored
    EXPECT_EQ(wm.DataLength(), 3);
    // FillData fills up to the capacity: 10 less the 8-byte head leaves 2 bytes.
    wm.FillData(0xFF);
    EXPECT_EQ(wm.DataLength(), 2);

    EXPECT_EQ(QR_Frame("MH").AsString(), "QRMH:");
}

TEST_F(LinkTest, PacketsAreByteExact) {
    // The length counts the text plus 7 bytes of framing. For "CS:" it is 0x0A, the header check
    // is 5E ^ 0A = 54, and the text check is 43 ^ 53 ^ 3A = 2A.
    struct Case {
        std::string text;
        Bytes wire;
    } cases[] = {
        {"", {0x5E, 0x00, 0x00, 0x07, 0x59, 0x00, 0x0D}},
        {"CS:", {0x5E, 0x00, 0x00, 0x0A, 0x54, 0x43, 0x53, 0x3A, 0x2A, 0x0D}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(link.Send(PelkorFrame(c.text.c_str(), static_cast<int>(c.text.size()))), 0);
        EXPECT_EQ(dev.writes.back(), c.wire) << c.text;
    }
    EXPECT_EQ(dev.timeouts.front(), -1); // the link's constructor
    EXPECT_EQ(dev.timeouts.at(1), 500);  // before the first transmission only
    EXPECT_EQ(dev.timeouts.size(), 2u);
}

TEST_F(LinkTest, ShortWriteIsAFailedSend) {
    // The device now reports one byte less than it was given, and Send must turn that into a
    // failure.
    dev.shortWrites = true;
    EXPECT_EQ(link.Send(PelkorFrame("CS:", 0)), 1);
}

TEST_F(LinkTest, AckFollowedByDataInOneReadYieldsTheData) {
    Bytes b = {'^', '*', 0x0D};
    Bytes p = SerialPacket("DM00000,0002:xy");
    b.insert(b.end(), p.begin(), p.end());
    Arrive(b);
    // One call passes over the acknowledgement and returns the data packet behind it, so a caller
    // needs no extra read. The next call finds nothing and returns 1.
    ASSERT_EQ(link.Receive(frame), 0);
    EXPECT_EQ(frame.AsString(), "DM00000,0002:xy");
    EXPECT_TRUE(link.Ring().IsEmpty());
    EXPECT_EQ(link.Receive(frame), 1);
}

TEST_F(LinkTest, StatusAndDataInOneBurstAreTwoFrames) {
    Bytes b = SerialPacket("ST05");
    Bytes p = SerialPacket("IWM20400:");
    b.insert(b.end(), p.begin(), p.end());
    Arrive(b);
    // Each call takes one packet from the ring and leaves the one behind it for the next call.
    ASSERT_EQ(link.Receive(frame), 0);
    EXPECT_EQ(frame.AsString(), "ST05");
    ASSERT_EQ(link.Receive(frame), 0);
    EXPECT_EQ(frame.AsString(), "IWM20400:");
}

TEST_F(LinkTest, NakResendsTheKeptPacket) {
    link.Send(PelkorFrame("RM00000,0001:", 0));
    // A wait time of 0 keeps the resend from being held back.
    link.SetWaitTime(0);
    Arrive({'^', '?', 0x0D});
    // A NAK is handled inside Receive and yields no frame, so the result is 1 although a packet
    // was resent. The transmission count includes the first send.
    EXPECT_EQ(link.Receive(frame), 1);
    ASSERT_EQ(dev.writes.size(), 2u);
    EXPECT_EQ(dev.writes[0], dev.writes[1]);
    EXPECT_EQ(link.Transmissions(), 2);
    EXPECT_TRUE(link.Ring().IsEmpty());
}

TEST_F(LinkTest, PartialPacketWaitsForTheRest) {
    Bytes p = SerialPacket("DM00000,0003:abc");
    // The packet has 16 characters and 7 framing bytes, 23 in all. The first 9 are the header and
    // four characters; they stay in the ring until the rest arrives.
    Arrive(Bytes(p.begin(), p.begin() + 9));
    EXPECT_EQ(link.Receive(frame), 1);
    EXPECT_EQ(link.Ring().Count(), 9);
    Arrive(Bytes(p.begin() + 9, p.end()));
    ASSERT_EQ(link.Receive(frame), 0);
    EXPECT_EQ(frame.AsString(), "DM00000,0003:abc");
}

TEST_F(LinkTest, StatusFrameSetsTheWaitTime) {
    struct Case {
        const char* text;
        std::uint32_t wait;
    } cases[] = {{"ST1F", 31}, {"ST05", 5}, {"STff", 255}};
    // The two digits are read as hexadecimal in either case, so "1F" gives 31.
    for (const auto& c : cases) {
        Arrive(SerialPacket(c.text));
        ASSERT_EQ(link.Receive(frame), 0);
        EXPECT_EQ(link.WaitTime(), c.wait) << c.text;
    }
}

TEST_F(LinkTest, StatusZeroResendsAtOnce) {
    link.Send(PelkorFrame("E:", 0));
    Arrive(SerialPacket("ST00"));
    // The ST00 frame is still handed to the caller; the resend happens within the same call.
    ASSERT_EQ(link.Receive(frame), 0);
    EXPECT_EQ(dev.writes.size(), 2u);
}

TEST_F(LinkTest, RetryGivesUpAfterThreeTransmissions) {
    EXPECT_EQ(link.Retry(), 1); // nothing sent yet
    link.SetWaitTime(0);
    // This is transmission one. Two retries bring the count to three, and the next one is refused
    // without a write.
    link.Send(PelkorFrame("RM00000,0001:", 0));
    EXPECT_EQ(link.Retry(), 0);
    EXPECT_EQ(link.Retry(), 0);
    EXPECT_EQ(link.Retry(), 1);
    EXPECT_EQ(dev.writes.size(), 3u);
}

TEST_F(LinkTest, RetryWaitsForTheWaitTime) {
    link.Send(PelkorFrame("RM00000,0001:", 0));
    link.SetWaitTime(60000);
    // A result of 0 does not mean that something was resent: here the wait time is still running
    // and the writes stay at one.
    EXPECT_EQ(link.Retry(), 0);
    EXPECT_EQ(dev.writes.size(), 1u);
}

TEST_F(LinkTest, DamagedHeadStaysUntilRetryClearsIt) {
    // Lengths a packet cannot have, and a packet without its carriage return.
    const Bytes bad[] = {{'^', 0, 0, 3, 0, 0, 0, 0x0D},
                         {'^', 0, 0x02, 0x85, 0, 0, 0, 0x0D},
                         {'^', 0, 0, 7, 0x59, 0, 0x0A},
                         {'x', '^', '*', 0x0D}};
    for (const auto& b : bad) {
        // The damaged bytes of the previous case would otherwise stay at the head and block this
        // one.
        link.Ring().Clear();
        Arrive(b);
        EXPECT_EQ(link.Receive(frame), 1);
        // Nothing is consumed. In the last case the valid acknowledgement behind the 'x' is not
        // searched for either.
        EXPECT_EQ(link.Ring().Count(), static_cast<int>(b.size()));
    }
    // Retry does nothing useful without a kept packet, so one is sent first, and the wait time of
    // 0 lets the retry go ahead at once.
    link.Send(PelkorFrame("CS:", 0));
    link.SetWaitTime(0);
    link.Retry();
    EXPECT_TRUE(link.Ring().IsEmpty());
}

// Both check bytes are checked. A complete packet whose characters or character
// check byte are damaged is dropped and the packet behind it still comes through; a
// header that fails its check byte stays at the head like a bad length.
TEST_F(LinkTest, PacketsFailingACheckByteAreNotReceived) {
    const Bytes good = SerialPacket("DM20400:RK");
    const Bytes next = SerialPacket("IWM:");
    // Runs from the first character (index 5) to the text check byte and leaves out the closing
    // carriage return. Flipping one bit changes the XOR, so each of these positions must be
    // caught.
    for (std::size_t pos = 5; pos + 1 < good.size(); ++pos) {
        link.Ring().Clear();
        Bytes b = good;
        b[pos] ^= 0x08;
        b.insert(b.end(), next.begin(), next.end());
        Arrive(b);
        ASSERT_EQ(link.Receive(frame), 0) << pos;
        EXPECT_EQ(frame.AsString(), "IWM:") << pos;
        EXPECT_TRUE(link.Ring().IsEmpty()) << pos;
    }
    Bytes header = good;
    // Breaks the check byte of the header. With the header in doubt its length cannot tell where
    // the next packet starts, so the bytes are kept.
    header[4] ^= 0x01;
    link.Ring().Clear();
    Arrive(header);
    EXPECT_EQ(link.Receive(frame), 1);
    EXPECT_EQ(link.Ring().Count(), static_cast<int>(header.size()));
    // A damaged status frame sets no wait time.
    link.SetWaitTime(500);
    Bytes status = SerialPacket("ST00");
    // Index 7 is the first digit, so the text becomes "ST10". Without the check it would set a
    // wait time of 16 in place of 500.
    status[7] ^= 0x01;
    link.Ring().Clear();
    Arrive(status);
    EXPECT_EQ(link.Receive(frame), 1);
    EXPECT_EQ(link.WaitTime(), 500u);
}

TEST_F(LinkTest, PlainLinkPassesBytesAsTheyAre) {
    Link plain(dev, 1000);
    ASSERT_EQ(plain.Send(PelkorFrame("E:", 0)), 0);
    EXPECT_EQ(dev.writes.back(), ToBytes("E:"));
    EXPECT_EQ(plain.Receive(frame), 1); // nothing there
    // The plain link takes its bytes from the device queue without any framing, and the zero byte
    // counts towards the length.
    dev.rx = {'I', 'E', 'F', 0, ':'};
    ASSERT_EQ(plain.Receive(frame), 0);
    EXPECT_EQ(frame.Length(), 5);
    EXPECT_EQ(frame.Text()[3], 0);
    plain.SetWaitTime(0);
    const int flushes = dev.flushes;
    EXPECT_EQ(plain.Retry(), 0); // resent after flushing the device
    EXPECT_EQ(dev.flushes, flushes + 1);
    EXPECT_EQ(dev.writes.back(), ToBytes("E:"));
}

TEST_F(LinkTest, BootAckNeedsAllThreeBytes) {
    Arrive({0xFE, 0x00});
    // Two of the three bytes FE 00 00 are not enough, and they stay in the ring so that the third
    // can complete them.
    EXPECT_EQ(link.ReceiveBootAck(frame), 1);
    Arrive({0x00});
    ASSERT_EQ(link.ReceiveBootAck(frame), 0);
    // The whole acknowledgement is consumed, but the frame receives just its first byte.
    EXPECT_EQ(frame.Length(), 1);
    EXPECT_EQ(frame.Text()[0], 0xFE);
    EXPECT_TRUE(link.Ring().IsEmpty());
    Arrive({0x41, 0xFE, 0x00});
    // A byte in front of the acknowledgement is not skipped, and nothing is consumed.
    EXPECT_EQ(link.ReceiveBootAck(frame), 1);
    EXPECT_EQ(link.Ring().Count(), 3);
}

TEST_F(LinkTest, RingHoldsAtMost4999Bytes) {
    Bytes b(5000);
    for (int i = 0; i < 5000; ++i)
        b[i] = static_cast<std::uint8_t>(i);
    Arrive(b);
    CircularRead& r = link.Ring();
    // One byte more than fits was delivered. 4999 - 4000 + 3 = 1002 further down shows that the
    // extra byte is dropped and does not arrive later.
    EXPECT_EQ(r.Count(), 4999);
    EXPECT_EQ(r.Peek(4998), static_cast<std::uint8_t>(4998));
    r.Consume(4000);
    Arrive({1, 2, 3}); // wraps around
    EXPECT_EQ(r.Count(), 1002);
    EXPECT_EQ(r.Peek(1001), 3);
    CircularRead other(dev); // another view onto the same ring
    EXPECT_EQ(other.Count(), 1002);
    // Clearing through one view empties the other too, so neither may assume its bytes are still
    // there.
    other.Clear();
    EXPECT_TRUE(r.IsEmpty());
}

} // namespace
