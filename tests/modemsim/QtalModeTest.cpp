// The QTAL firmware mode and the RSx modes' answers to the mode probe, byte by
// byte with the test's own host end of the line.
#include "QtalMode.h"
#include "Simulator.h"
#include "TestLine.h"

#include <gtest/gtest.h>

#include <string>

using namespace modemsim;
using modemsim_test::TestLine;

namespace {

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A frame is '^', four hex digits of length, the text, ':', two hex digits of check and a carriage
// return. The length counts the whole frame: 0010 is 1 + 4 + 7 + 1 + 2 + 1 = 16 bytes. The check
// is the XOR of the bytes from '^' through ':', here 5D.
const std::string kProbe = "^0010B 47E,0:5D\r";
const std::string kCFrame = "^000CX C:2C\r";

struct QtalRig {
    // The mode is written into the options inside the initialiser because the simulator takes them
    // when it is constructed. This overrides a mode the caller set in them.
    explicit QtalRig(SimOptions o, SimMode mode = SimMode::Qtal)
        : sim([&] {
              o.mode = mode;
              return o;
          }()) {
        std::string error;
        EXPECT_TRUE(sim.Start(&error)) << error;
        line = std::make_unique<TestLine>(sim.SlavePath(), 9600);
    }
    // Members are destroyed in reverse order, so the host end of the line closes before the
    // simulator goes away.
    Simulator sim;
    std::unique_ptr<TestLine> line;
};

} // namespace

TEST(QtalMode, FramesCarryTheirLengthAndCheck) {
    EXPECT_EQ(QtalMode::MakeFrame("X C"), kCFrame);
    EXPECT_EQ(QtalMode::MakeFrame("X T"), "^000CX T:3B\r");
    EXPECT_EQ(QtalMode::MakeFrame("B 47E,0"), kProbe);
}

TEST(QtalMode, AnswersTheProbeThenTheReturnedCFrameWithTheErrorFrame) {
    SimOptions o;
    o.qtal.acksBeforeFrames = 2;
    QtalRig r(o);
    // Binary-protocol frames before the probe are not QTAL and are ignored.
    Bytes noise{0xA5, 0x02, 0x01, 0x00, 0x00, 0x5E, 0x12, 0x34};
    r.line->Write(noise);
    r.line->Write(B(kProbe));
    const std::string first = "^*0\r^*1\r" + kCFrame;
    EXPECT_EQ(r.line->Read(first.size()), B(first));
    r.line->Write(B("^000CX T:3B\r" + kCFrame));
    // The acknowledgement digit carries on across exchanges: 0 and 1 after the probe, then 0 and 1
    // again here.
    const std::string second = "^*0\r^*1\r" + QtalMode::MakeFrame("E 2");
    EXPECT_EQ(r.line->Read(second.size()), B(second));
    EXPECT_TRUE(r.line->ReadFor(std::chrono::milliseconds(200)).empty());
    // The binary noise sent first does not appear in the record, which holds the accepted frames
    // whole, with their carriage returns.
    EXPECT_EQ(r.sim.Record().qtalReceived, (std::vector<std::string>{kProbe, "^000CX T:3B\r", kCFrame}));
}

TEST(QtalMode, ErrorFrameCanArriveInTwoWrites) {
    SimOptions o;
    o.qtal.acksBeforeFrames = 0;
    o.qtal.sendCFrame = false;
    o.qtal.splitEFrame = true;
    o.qtal.splitDelayMs = 300;
    QtalRig r(o);
    r.line->Write(B(kProbe));
    const std::string e = QtalMode::MakeFrame("E 2");
    // The 200 ms wait is shorter than the 300 ms split delay, so it runs out between the two
    // writes.
    const Bytes head = r.line->Read(e.size(), std::chrono::milliseconds(200));
    ASSERT_FALSE(head.empty());
    EXPECT_LT(head.size(), e.size()); // the rest is still on its way
    Bytes all = head;
    const Bytes rest = r.line->Read(e.size() - head.size());
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, B(e));
}

TEST(QtalMode, HalfFramesAndGarbageDoNotConfuseIt) {
    QtalRig r(SimOptions{});
    r.line->Write(B("^00")); // the rest follows
    r.line->Write(B("0CX T:3B\r"));
    EXPECT_EQ(r.line->Read(4), B("^*0\r"));
    // The first length is not hexadecimal, the second is far larger than what follows, and the
    // third matches its own 6 bytes but leaves no room for ':' and a check.
    r.line->Write(B("^zzzzjunk\r^FFFF\r^0006\r")); // not frames: no answer
    EXPECT_TRUE(r.line->ReadFor(std::chrono::milliseconds(200)).empty());
    r.line->Write(B(kCFrame));
    EXPECT_EQ(r.line->Read(4), B("^*1\r")); // acknowledgements alternate
}

TEST(RsxProbeAnswer, DownloadModesAnswerAtNineThousandSixHundredAndFactoryModeStaysQuiet) {
    struct Case {
        SimMode mode;
        std::string answer;
    };
    const Case cases[] = {{SimMode::RsxConfig, "\n\rCONFIGURATION DOWNLOAD MODE\r\n"},
                          {SimMode::RsxFirmware, "AWAITING FIRMWARE\r\n"},
                          {SimMode::RsxFactory, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ModeName(c.mode));
        QtalRig r(SimOptions{}, c.mode);
        r.line->Write(B(kProbe));
        EXPECT_EQ(r.line->ReadFor(std::chrono::milliseconds(400)), B(c.answer));
        // Answering the probe must leave both the mode and the line rate as they were.
        EXPECT_EQ(r.sim.Mode(), c.mode);
        EXPECT_EQ(r.sim.RsxRate(), 9600);
    }
}
