/*
 * Checks the QTAL reply parser on its own, with literal byte strings in place of a port. Append
 * collects received bytes in a fixed buffer, and Parse works through what is complete there, sends
 * replies through a callback and returns a verdict. Undecided covers both unfinished and
 * meaningless input, so several tests also look at Consumed or at the frames sent to tell what
 * really happened.
 */
#include "protocol/QtalReplyParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Harness {
    std::vector<std::string> sent;
    // The callback captures this, so a Harness must not be copied or moved. The list is declared
    // before the parser and therefore exists before the callback can run.
    QtalReplyParser parser{[this](std::string_view f) { sent.emplace_back(f); }};
    Harness() { parser.Reset(); }
    void Feed(std::string_view bytes) {
        parser.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
};
} // namespace

TEST(QtalReplyParser, AcknowledgementRunsSendTheTFrameOnce) {
    Harness h;
    h.Feed("^*0\r");
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Undecided);
    h.Feed("^*1\r^*0\r");
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Undecided);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"^000CX T:3B\r"}));
    // Three acknowledgements of 4 bytes make 12: Consumed is a position in the buffer across both
    // feeds, not the yield of the last Parse.
    EXPECT_EQ(h.parser.Consumed(), 12u);
}

TEST(QtalReplyParser, CFrameIsAnsweredWithTheCFrame) {
    Harness h;
    h.Feed("^000CX C:2C\r");
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Handled);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"^000CX C:2C\r"}));
    // The digit of the acknowledgement moves on with each one sent, 0 and then 1. Entry 0 of the
    // list is the C-frame reply.
    h.parser.SendAck();
    h.parser.SendAck();
    EXPECT_EQ(h.sent[1], "^*0\r");
    EXPECT_EQ(h.sent[2], "^*1\r");
}

TEST(QtalReplyParser, SplitFrameWaitsForItsEnd) {
    Harness h;
    h.Feed("^000CE");
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Undecided);
    // The four hex digits give the length of the whole frame from ^ to CR: 000C is 12, and only 6
    // bytes are here. An unfinished frame must stay unconsumed so that the next Parse sees it from
    // its start.
    EXPECT_EQ(h.parser.Consumed(), 0u);
    h.Feed(" 0:00\r");
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::ErrorFrame);
    EXPECT_EQ(h.parser.Consumed(), 12u);
}

TEST(QtalReplyParser, DecisiveFirstBytes) {
    const struct {
        const char* bytes;
        int result;
    } cases[] = {
        {"\n?CO ready", QtalReplyParser::ConfigDownload},
        {"\nxCO", QtalReplyParser::ConfigDownload},
        {"\nCO", QtalReplyParser::Undecided}, // "CO" must be the third and fourth characters
        {"A", QtalReplyParser::FirmwareDownload},
        {"garbage", QtalReplyParser::Undecided},
        {"^0006E\r", QtalReplyParser::Undecided}, // the closing CR is not where the length says
        {"^0008E \r", QtalReplyParser::ErrorFrame},
        {"^0009B 4\r", QtalReplyParser::Handled},
        {"^?x", QtalReplyParser::Undecided},
    };
    for (const auto& c : cases) {
        Harness h;
        h.Feed(c.bytes);
        EXPECT_EQ(h.parser.Parse(), c.result) << c.bytes;
    }
}

TEST(QtalReplyParser, BFrameWithFourSendsTFrameOnlyOnce) {
    Harness h;
    h.Feed("^*0\r^0009B 4\r");
    // The acknowledgement alone already brings out the T-frame, so the B frame behind it must not
    // send a second one.
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Handled);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"^000CX T:3B\r"}));
}

TEST(QtalReplyParser, ExclamationFrameIsAcknowledged) {
    Harness h;
    h.Feed("^!0^0008E \r");
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::ErrorFrame);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"^*0\r"}));
}

TEST(QtalReplyParser, DegenerateLengthsNeverReadOutsideTheBuffer) {
    // In turn: length zero, digits that are not hex, a length far beyond the data, a frame cut off
    // after its length, and a control frame without its digit.
    for (const char* bytes : {"^0000X\r", "^zzzzX C\r", "^FFFFX C\r", "^0001", "^*"}) {
        Harness h;
        h.Feed(bytes);
        EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Undecided) << bytes;
    }
}

TEST(QtalReplyParser, FullBufferKeepsWhatFits) {
    Harness h;
    std::string big(QtalReplyParser::kBufferSize + 100, 'x');
    EXPECT_FALSE(h.parser.Append(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    EXPECT_EQ(h.parser.Received(), QtalReplyParser::kBufferSize);
    EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Undecided);
}

// Control frames that arrive in pieces are taken once complete; the frames behind
// them are still found.
TEST(QtalReplyParser, ControlFramesSplitAcrossReadsAreTakenWhole) {
    const struct {
        const char* first;
        const char* rest;
    } cases[] = {{"^*0", "\r^0008E \r"}, {"^!", "0^0008E \r"}, {"^?", "x^0008E \r"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Harness h;
        h.Feed(c.first);
        EXPECT_EQ(h.parser.Parse(), QtalReplyParser::Undecided);
        EXPECT_EQ(h.parser.Consumed(), 0u);
        h.Feed(c.rest);
        // An acknowledgement or "^!0" lets the same Parse go on to the frame behind it, but "^?x"
        // ends the call with Undecided while bytes are still waiting, so a second call is needed.
        int result = h.parser.Parse();
        if (result == QtalReplyParser::Undecided) result = h.parser.Parse(); // after "^?x"
        EXPECT_EQ(result, QtalReplyParser::ErrorFrame);
        EXPECT_EQ(h.parser.Consumed(), h.parser.Received());
    }
}
