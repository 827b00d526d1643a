// The line trace against the simulated modem: every byte of a known exchange is in
// the trace, in order, in the right direction, with the frames marked; each line
// can be taken apart by a script.
#include "SerialModemTest.h"
#include "platform/PortTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// One trace line split at white space: the first four columns go into their own fields, and
// whatever follows them stays together in `data`.
struct TraceLine {
    double seconds = 0;
    std::string event, device, line, data;
};

// Blank lines and lines starting with '#' are passed over. A file that cannot be opened gives an
// empty vector, so the caller has to check for that before using front() or back().
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> out;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream fields(text);
        TraceLine t;
        fields >> t.seconds >> t.event >> t.device >> t.line;
        // The data column may hold spaces itself, so it is taken to the end of the line after the
        // blanks before it are eaten.
        std::getline(fields >> std::ws, t.data);
        out.push_back(t);
    }
    return out;
}

// The bytes of a tx or rx line, checked against its count and its text column.
std::vector<std::uint8_t> BytesOf(const TraceLine& t) {
    std::istringstream in(t.data);
    std::size_t count = 0;
    in >> count;
    std::vector<std::uint8_t> bytes;
    std::string hex;
    // The count, not the end of the line, decides where the hex numbers stop, because the text
    // column comes after them.
    for (std::size_t i = 0; i < count && in >> hex; ++i)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    EXPECT_EQ(bytes.size(), count) << t.data;
    std::string text;
    for (std::uint8_t b : bytes)
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    // The bars are part of the search, so a text column with characters too many or too few at
    // either end fails too. Bytes 5E 00 41, for example, must appear as |^.A|.
    EXPECT_NE(t.data.find("|" + text + "|"), std::string::npos) << t.data;
    return bytes;
}

class LineTraceTest : public SerialModemTest {
protected:
    // The process id in the folder name keeps test programs running at the same time out of each
    // other's registry and trace file.
    void SetUp() override {
        SerialModemTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() / ("quarnel-trace-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
    }
    void TearDown() override {
        // The trace object is a local of the test and is already gone here. If a failed assertion
        // left the test early, the pointer would still be set, so it is cleared before the base
        // class takes the port down.
        platform::SetPortTrace(nullptr);
        SerialModemTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(LineTraceTest, AServiceQueryAppearsInOrderWithItsDirections) {
    ASSERT_NO_FATAL_FAILURE(StartModem());

    const std::string path = (dir_ / "line.trace").string();
    platform::PortTraceFile trace;
    ASSERT_TRUE(trace.Open(path));
    // Set before the port is opened, because the test expects the opening as the first line of the
    // trace.
    platform::SetPortTrace(&trace);

    ASSERT_NO_FATAL_FAILURE(OpenAndBoot());
    std::string model;
    ASSERT_EQ(service_->QueryMhText(model, 0), 0);
    EXPECT_EQ(model, "RKM60");
    // The device is let go while the trace is still set, so that its closing becomes the last
    // line. Only then is the trace unhooked and the file closed for reading.
    service_.reset();
    dev_.reset();
    platform::SetPortTrace(nullptr);
    trace.Close();

    const std::vector<TraceLine> lines = ReadTrace(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().event, "open");
    EXPECT_EQ(lines.front().device, sim_->SlavePath());
    EXPECT_EQ(lines.front().data, "COM1");
    EXPECT_EQ(lines.back().event, "close");
    // Rate, dash, data bits, parity letter and stop bits in one word, such as 19200-8N1.
    const std::regex lineForm("[0-9]+-[5-8][NOEMS](1|1\\.5|2)");
    double last = 0;
    bool sawBootRate = false;
    for (const TraceLine& t : lines) {
        EXPECT_GE(t.seconds, last);
        last = t.seconds;
        EXPECT_TRUE(std::regex_match(t.line, lineForm)) << t.line;
        EXPECT_EQ(t.device, sim_->SlavePath());
        if (t.event == "line" && t.line.rfind("19200-", 0) == 0) sawBootRate = true;
    }
    EXPECT_TRUE(sawBootRate) << "the boot's change of rate is in the trace";

    // The query: its frame mark, then the packet's bytes sent; then the reply's
    // bytes received, then its mark.
    std::size_t txMark = lines.size();
    // The loop runs on after a match, so the last such query counts. The start value lines.size()
    // means none was found.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].event == "frame" && lines[i].data.rfind("tx service \"QRMH", 0) == 0) txMark = i;
    ASSERT_LT(txMark, lines.size());
    std::size_t rxMark = txMark + 1;
    while (rxMark < lines.size() &&
           !(lines[rxMark].event == "frame" && lines[rxMark].data.rfind("rx service ", 0) == 0))
        ++rxMark;
    ASSERT_LT(rxMark, lines.size());
    EXPECT_EQ(lines[rxMark].data.rfind("rx service \"QA", 0), 0u) << lines[rxMark].data;

    // A reply can be read in several pieces, each with its own rx line, so the bytes are joined
    // before the frame is looked at.
    std::vector<std::uint8_t> sent, received;
    bool rxSeen = false;
    for (std::size_t i = txMark + 1; i < rxMark; ++i) {
        const TraceLine& t = lines[i];
        if (t.event == "tx") {
            EXPECT_FALSE(rxSeen) << "nothing is sent between the query and its reply";
            const auto b = BytesOf(t);
            sent.insert(sent.end(), b.begin(), b.end());
        } else if (t.event == "rx") {
            rxSeen = true;
            const auto b = BytesOf(t);
            received.insert(received.end(), b.begin(), b.end());
        }
    }
    // '^', 0, length, XOR, "QRMH:", XOR, CR.
    const std::string query = "QRMH:";
    // Five characters of text and seven bytes around them make 12. Index 3 must then hold 12, the
    // length of the whole packet, with the text at 5 to 9 and the CR at 11. The size is asserted
    // first because the lines below index into the vector.
    ASSERT_EQ(sent.size(), query.size() + 7);
    EXPECT_EQ(sent[0], '^');
    EXPECT_EQ(sent[1], 0);
    EXPECT_EQ(sent[3], sent.size());
    EXPECT_EQ(std::string(sent.begin() + 5, sent.begin() + 5 + 5), query);
    EXPECT_EQ(sent.back(), 0x0D);
    const std::string reply(received.begin(), received.end());
    EXPECT_EQ(received.front(), '^');
    EXPECT_NE(reply.find("RKM60"), std::string::npos);
    EXPECT_EQ(received.back(), 0x0D);
}

} // namespace
