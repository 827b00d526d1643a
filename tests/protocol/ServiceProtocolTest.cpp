// Memory reads and writes, data items, the serial number and the model query.
#include "ServiceTestFixture.h"

#include <numeric>

namespace {

using ServiceTest = ServiceFixture;

// 600 bytes go out as 256 + 255 + 89, in hex 0100, 00FF and 0059. Each address is the previous one
// plus the previous size, so the third chunk starts at 0x20500 + 0xFF = 0x205FF.
TEST_F(ServiceTest, ReadOf600BytesUsesShrinkingChunks) {
    for (int i = 0; i < 600; ++i)
        modem.memory[0x20400 + i] = static_cast<std::uint8_t>(i * 7);
    VexaDisk region(600, 'A', 0x20400);
    ASSERT_EQ(proto.ReadMemory(region, opWindow.Handle()), 0);
    EXPECT_EQ(CommandsStartingWith("RM"),
              (std::vector<std::string>{"RM20400,0100:", "RM20500,00FF:", "RM205FF,0059:"}));
    EXPECT_TRUE(std::equal(region.Buffer(), region.Buffer() + 600, modem.memory.begin() + 0x20400));
    // The progress events are looked at only after the message queue has been run. The checks fix
    // just the ends, 0 first and 100 last, and leave the number of steps between them open.
    platform::ProcessMessages();
    auto progress = opWindow.Of(events::EV_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().lParam, 0);
    EXPECT_EQ(progress.back().lParam, 100);
    EXPECT_EQ(proto.State(), Protocol::kIdle);
}

TEST_F(ServiceTest, ChunkSequenceRestartsWithEveryRead) {
    std::vector<std::uint8_t> buf(2400);
    ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0x1000, 2400, 0), 0);
    std::vector<std::string> expected;
    // Eight chunks shrinking from 256 to 249 carry 2020 bytes, then the size starts over at 256.
    // That makes 2276, and the last chunk takes the remaining 124.
    const int sizes[] = {256, 255, 254, 253, 252, 251, 250, 249, 256, 124};
    std::uint32_t a = 0x1000;
    char t[32];
    for (int s : sizes) {
        std::snprintf(t, sizeof t, "RM%05X,%04X:", a, s);
        expected.push_back(t);
        a += s;
    }
    EXPECT_EQ(CommandsStartingWith("RM"), expected);
    modem.commands.clear();
    // The long read stopped in the middle of the size sequence. A fresh read must still open with
    // a full 0100 chunk, so the position in the sequence must not survive from one read to the
    // next.
    ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0x1000, 256, 0), 0);
    EXPECT_EQ(modem.commands, (std::vector<std::string>{"RM01000,0100:"}));
}

// Writes are split at 256 bytes, leaving 44 for the second frame at 0x21400 + 0x100. The 8 added
// to each size is the text "WM21400:" ahead of the data.
TEST_F(ServiceTest, WriteOf300BytesIsTwoFrames) {
    VexaDisk region(300, 'B', 0x21400);
    std::iota(region.Buffer(), region.Buffer() + 300, 0);
    ASSERT_EQ(proto.WriteMemory(region, 0), 0);
    auto wm = CommandsStartingWith("WM");
    ASSERT_EQ(wm.size(), 2u);
    EXPECT_EQ(wm[0].substr(0, 8), "WM21400:");
    EXPECT_EQ(wm[0].size(), 8u + 256);
    EXPECT_EQ(wm[1].substr(0, 8), "WM21500:");
    EXPECT_EQ(wm[1].size(), 8u + 44);
    EXPECT_TRUE(std::equal(region.Buffer(), region.Buffer() + 300, modem.memory.begin() + 0x21400));
}

TEST_F(ServiceTest, WrongByteCountIsAProtocolError) {
    modem.shortReadReply = true;
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(proto.ReadMemoryAt(buf.data(), 0, 16, 0), 3);
    EXPECT_EQ(proto.State(), Protocol::kIdle);
}

TEST_F(ServiceTest, EmptyReadAnswersRepeatTheChunkButNotForEver) {
    modem.memory[0x10] = 0x5A;
    modem.emptyReadReplies = 3;
    std::vector<std::uint8_t> buf(1);
    ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0x10, 1, 0), 0);
    EXPECT_EQ(buf[0], 0x5A);
    // The first command plus one repeat for each of the three empty replies.
    EXPECT_EQ(CommandsStartingWith("RM").size(), 4u);

    modem.commands.clear();
    // With -1 the empty replies do not run out, so only the repeat limit ends the read. It then
    // fails with 3, the code a wrong byte count gives too.
    modem.emptyReadReplies = -1;
    EXPECT_EQ(proto.ReadMemoryAt(buf.data(), 0x10, 1, 0), 3);
    EXPECT_EQ(CommandsStartingWith("RM").size(), 1u + PelkorSerProtocol::kMaxEmptyRepeats);
}

TEST_F(ServiceTest, OperationsAreRefusedUnlessIdleAndCurrent) {
    std::vector<std::uint8_t> buf(4);
    std::string s;
    // It shares the device with the fixture's active protocol. Both calls must return 1 before a
    // single byte is written.
    PelkorSerProtocol other(dev, "", 0); // never activated
    EXPECT_EQ(other.ReadMemoryAt(buf.data(), 0, 4, 0), 1);
    EXPECT_EQ(other.QueryMhText(s, 0), 1);
    EXPECT_TRUE(dev.writes.empty());

    // A second operation started from inside a running one.
    int inner = -5;
    // This hook has to hand the bytes to the modem itself, or the outer read would get no answer.
    // The -5 marks that the inner write has not been tried yet, so it is tried once, while the
    // read is waiting.
    modem.dev_.onWrite = [&](const Bytes& b) {
        if (inner == -5) inner = proto.WriteMemoryAt(buf.data(), 0, 4, 0);
        modem.Answer(b);
    };
    EXPECT_EQ(proto.ReadMemoryAt(buf.data(), 0, 4, 0), 0);
    EXPECT_EQ(inner, 1);
    EXPECT_TRUE(CommandsStartingWith("WM").empty());
}

TEST_F(ServiceTest, UnansweredCommandGivesUpAfterThreeTransmissions) {
    modem.dropReplies = 100;
    proto.SerialLink().SetWaitTime(10);
    StartHeartbeat();
    std::vector<std::uint8_t> buf(8);
    EXPECT_EQ(proto.ReadMemoryAt(buf.data(), 0x100, 8, 0), 1);
    // One transmission and two repeats of the same command. The result is 1 here, not the 3 of a
    // malformed answer.
    EXPECT_EQ(modem.commands, std::vector<std::string>(3, "RM00100,0008:"));
}

TEST_F(ServiceTest, DroppedReplyIsRecoveredByRetransmission) {
    for (int i = 0; i < 300; ++i)
        modem.memory[0x400 + i] = static_cast<std::uint8_t>(255 - i);
    modem.dropReplies = 1;
    StartHeartbeat();
    std::vector<std::uint8_t> buf(300);
    ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0x400, 300, 0), 0);
    // The lost reply costs one repeat of the same chunk at the same address. The read then goes on
    // with the remaining 44 bytes (002C) and does not start over.
    EXPECT_EQ(CommandsStartingWith("RM"),
              (std::vector<std::string>{"RM00400,0100:", "RM00400,0100:", "RM00500,002C:"}));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), modem.memory.begin() + 0x400));
}

TEST_F(ServiceTest, ReadItemLooksUpTheDirectoryOnce) {
    modem.SetItem(18, 0x3000, 0x98, "\x05", false);
    std::string v;
    ASSERT_EQ(proto.ReadItem(18, v, 0), 0);
    // Item 10 (000A) supplies the base 0x3000 and item 18 (0012) the offset 0x98, which together
    // give the address 03098. Both are remembered, so the second read sends only the RM.
    EXPECT_EQ(modem.commands, (std::vector<std::string>{"RD000A:", "RD0012:", "RM03098,0001:"}));
    EXPECT_EQ(v, "\x05");
    modem.commands.clear();
    ASSERT_EQ(proto.ReadItem(18, v, 0), 0);
    EXPECT_EQ(modem.commands, (std::vector<std::string>{"RM03098,0001:"}));
}

TEST_F(ServiceTest, DescriptorSizeOnlyFromSevenBytes) {
    // Item 27 defaults to 34 bytes; a 7-byte descriptor says 5; item 20 keeps its 3.
    modem.SetItem(27, 0x3000, 0x40, std::string("\x00\x01\x02\x03\x04", 5), true);
    modem.SetItem(20, 0x3000, 0x9A, std::string("\x01\x86\xA0", 3), false);
    std::string v;
    ASSERT_EQ(proto.ReadItem(27, v, 0), 0);
    EXPECT_EQ(v, std::string("\x00\x01\x02\x03\x04", 5));
    ASSERT_EQ(proto.ReadItem(20, v, 0), 0);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(CommandsStartingWith("RM").back(), "RM0309A,0003:");
}

TEST_F(ServiceTest, ShortDescriptorIsAProtocolError) {
    // Reading item 18 asks for descriptor 10 first, so cutting that one to three bytes is enough
    // to fail the read.
    modem.descriptors[10] = std::string("\x00\x30\x00", 3);
    std::string v;
    EXPECT_EQ(proto.ReadItem(18, v, 0), 3);
}

TEST_F(ServiceTest, SerialTextFormatsTheThreeItems) {
    // The numbers are unsigned and the third is big-endian: 01 86 A0 is 100000. Widths of 3, 2 and
    // 6 digits are minimums, so larger values widen the text instead of being cut.
    struct Case {
        std::string a, b, c, text;
    } cases[] = {
        {"\x05", "\x63", std::string("\x01\x86\xA0", 3), "005/99/100000"},
        {"\x80", std::string(1, 0), std::string(3, 0), "128/00/000000"},
        {"\xFF", "\xFF", std::string("\xFF\xFF\xFF", 3), "255/255/16777215"},
    };
    for (const auto& c : cases) {
        // The addresses stay the same in all cases because the protocol keeps the directory after
        // the first lookup. Only the stored values may change here.
        modem.SetItem(18, 0x2000, 0x98, c.a, false);
        modem.SetItem(19, 0x2000, 0x99, c.b, false);
        modem.SetItem(20, 0x2000, 0x9A, c.c, false);
        std::string text;
        ASSERT_EQ(proto.ReadSerialText(text, 0), 0);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(ServiceTest, ModelQueryAnswer) {
    std::string text = "old";
    ASSERT_EQ(proto.QueryMhText(text, 0), 0);
    EXPECT_EQ(text, "M70");
    EXPECT_EQ(modem.commands, (std::vector<std::string>{"QRMH:"}));
}

TEST_F(ServiceTest, EmptyModelAnswerKeepsWaiting) {
    modem.queryAnswer = "QA:";
    proto.SerialLink().SetWaitTime(10);
    StartHeartbeat();
    std::string text = "old";
    EXPECT_EQ(proto.QueryMhText(text, 0), 1);
    // The output is emptied even though the query fails, so a caller cannot count on its old text
    // surviving.
    EXPECT_EQ(text, "");
    EXPECT_EQ(modem.commands.size(), 3u);
}

// One flipped bit anywhere in an answer -- status frame, header, data, check bytes --
// is never taken for the modem's answer: the damaged packet counts as not received
// and the retransmission brings the right bytes.
TEST_F(ServiceTest, AFlippedAnswerByteIsNeverTakenForTheAnswer) {
    for (int i = 0; i < 0x400; ++i)
        modem.memory[0x20400 + i] = static_cast<std::uint8_t>(i * 13 + 1);
    StartHeartbeat(5);
    int damaged = 0;
    for (int reply = 1; reply <= 5; ++reply) {
        // Every byte of the headers and check bytes, every 9th byte of the data.
        for (int pos = 0; pos < 300; pos += (pos < 24 ? 1 : 9)) {
            SCOPED_TRACE("reply " + std::to_string(reply) + " byte " + std::to_string(pos));
            bool hit = false;
            modem.replies = 0;
            modem.damage = [&](int n, Bytes& b) {
                // Positions past the end of a short reply change nothing and leave hit false.
                if (n != reply || pos >= static_cast<int>(b.size())) return;
                b[static_cast<std::size_t>(pos)] ^= static_cast<std::uint8_t>(1u << (pos % 8));
                hit = true;
            };
            std::vector<std::uint8_t> buf(0x400, 0xEE);
            ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0x20400, 0x400, 0), 0);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), modem.memory.begin() + 0x20400));

            // Counting restarts so that the same damage also strikes the query's replies. A round
            // still counts once, whichever operation was hit.
            modem.replies = 0;
            std::string text;
            ASSERT_EQ(proto.QueryMhText(text, 0), 0);
            EXPECT_EQ(text, "M70");
            damaged += hit;
        }
    }
    // Guards against passing without having damaged anything, since many rounds may miss.
    EXPECT_GT(damaged, 100);
}

} // namespace
