// The progress line: updated in place on a terminal, one plain line a stage
// otherwise, nothing when quiet; with the figures a user reads off it.
#include "Progress.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A stream into a plain file and a clock the test sets.
class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = std::fopen(path_.c_str(), "w+b");
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the ASSERT in SetUp has failed, and out_ is null then.
        if (out_) std::fclose(out_);
    }
    std::string Output() {
        // The file is read through a second stream, which would miss whatever is still in the
        // buffer of out_.
        std::fflush(out_);
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ProgressLine::Clock Clock() {
        // Reads now_ at each call, so assigning now_ moves the time of a ProgressLine that is
        // already built.
        return [this] { return now_; };
    }
    static int Count(const std::string& s, const std::string& what) {
        int n = 0;
        // Goes on behind each match, so matches do not overlap. An empty what would never advance,
        // so callers must pass some text.
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
            ++n;
        return n;
    }

    TempFolder dir_{"quarnel-progress"};
    // Built from dir_, which therefore has to be declared first.
    std::string path_ = dir_ / "progress.txt";
    std::FILE* out_ = nullptr;
    // Not 0, so that a stage's time must come from a difference and not from the bare clock.
    double now_ = 100;
};

TEST_F(ProgressTest, TerminalUpdatesOneLineInPlace) {
    {
        ProgressLine p(out_, ProgressLine::Mode::Terminal, 120, Clock());
        p.SetLineRate(19200);
        p.Begin("Writing firmware", 262144);
        now_ = 110;
        p.Percent(25);
        now_ = 120;
        p.Percent(50);
        p.Percent(50); // nothing new: not drawn again
        now_ = 140;
        p.End("done");
        p.Begin("Verifying flash memory");
        p.End("failed");
    }
    const std::string out = Output();
    // Two stages, two line ends; every update starts at the line's beginning.
    EXPECT_EQ(Count(out, "\n"), 2) << out;
    // Drawn by Begin, by 25, by the first 50 and by End; the repeated 50 adds none.
    EXPECT_EQ(Count(out, "\rWriting firmware"), 4) << out;
    // At 120 the stage has run 20 s: half of 262144 is 131072 bytes, 131072 / 20 = 6553.6 bytes a
    // second, shown as 6.6 kB/s, and the other half takes 20 s more.
    const std::string half = "Writing firmware  [##########----------]  50%  131072 of 262144 bytes  6.6 kB/s"
                             "  19200 Bd  0:20 left";
    EXPECT_NE(out.find(half), std::string::npos) << out;
    // The last Percent was 50, so it is End("done") that fills the bar.
    EXPECT_NE(out.find("[####################] 100%  262144 of 262144 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("  done\x1b[K\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\rVerifying flash memory  19200 Bd  failed\x1b[K\n"), std::string::npos) << out;
}

TEST_F(ProgressTest, TerminalLineFitsTheWidth) {
    ProgressLine::Figures f;
    f.stage = "Writing firmware";
    f.percent = 45;
    f.total = 262144;
    f.seconds = 30;
    f.baud = 19200;
    for (int width : {20, 40, 80, 200}) {
        const std::string line = ProgressLine::Render(f, width);
        // One column less than the width, so the last column stays free at each size tried.
        EXPECT_LE(line.size(), static_cast<std::size_t>(width - 1)) << line;
        EXPECT_EQ(line.rfind("Writing", 0), 0u) << line;
    }
}

TEST_F(ProgressTest, PlainOutputIsOneLinePerStage) {
    {
        ProgressLine p(out_, ProgressLine::Mode::Plain, 80, Clock());
        p.Begin("Booting modem");
        now_ = 102.5;
        p.Begin("Reading configuration", 7168); // ends the boot stage as done
        p.Percent(50);
        p.Bytes(7168);
        now_ = 104.5;
        p.End();
        p.Begin("Writing configuration", 7168);
        p.Percent(40);
        now_ = 105.5;
        p.End("failed");
    }
    const std::string out = Output();
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // The clock gives 102.5 - 100 = 2.5 s for the boot stage. 7168 bytes in 2 s are 3584 a second,
    // shown as 3.6 kB/s. The failed stage keeps what it reached: 40% of 7168 is 2867.
    EXPECT_EQ(out, "Booting modem: done in 2.5 s\n"
                   "Reading configuration: done, 7168 bytes in 2.0 s (3.6 kB/s)\n"
                   "Writing configuration: failed, 2867 bytes in 1.0 s (2.9 kB/s)\n");
}

TEST_F(ProgressTest, QuietWritesNothingButKeepsTheFigures) {
    ProgressLine p(out_, ProgressLine::Mode::Quiet, 80, Clock());
    p.Begin("Writing firmware", 1000);
    p.Bytes(400);
    now_ = 104;
    EXPECT_EQ(p.BytesDone(), 400u);
    EXPECT_DOUBLE_EQ(p.Seconds(), 4);
    p.End();
    // A clock still running would now give 100 s instead of 4.
    now_ = 200;
    EXPECT_DOUBLE_EQ(p.Seconds(), 4); // the ended stage keeps its time
    EXPECT_EQ(Output(), "");
}

TEST_F(ProgressTest, ModeFollowsTheStream) {
    EXPECT_EQ(ProgressLine::ModeFor(out_, true), ProgressLine::Mode::Quiet);
    EXPECT_EQ(ProgressLine::ModeFor(out_, false), ProgressLine::Mode::Plain);
    // A plain file has no terminal width, so the fallback of 80 comes back.
    EXPECT_EQ(ProgressLine::WidthOf(out_), 80);
}

} // namespace
