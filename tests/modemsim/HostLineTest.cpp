#include "HostLine.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace modemsim;
using namespace std::chrono_literals;

namespace {

using Clock = HostLineWatch::Clock;

// 2 bytes at 38400 take 0.52 ms on the line. The watch found the line empty at t0
// (host at 38400), then read the bytes; the modem listens at 38400.
struct JudgeCase {
    const char* what;
    int rateAfterRead; // the host's rate looked at after the read
    Clock::duration readAfter;
    int rateAtArrival; // looked at again once the bytes have crossed
    Clock::duration arrivalAfter;
    int expectAtRead, expectAtArrival;
};

TEST(HostLineWatchTest, GarblesOnlyWhatProvablyWasOnTheLineAtTheChange) {
    const JudgeCase cases[] = {
        {"no change", 38400, 100us, 38400, 700us, 38400, 38400},
        {"changed right after the write, seen at the read", 19200, 100us, 19200, 700us, 19200, 19200},
        {"changed right after the write, seen on arrival", 38400, 100us, 19200, 700us, 38400, 19200},
        {"changed after the line and the guard: the modem looked late", 19200, 30ms, 19200, 31ms, 38400, 38400},
        {"changed after the line, seen on a late arrival", 38400, 100us, 19200, 30ms, 38400, 38400},
    };
    const Clock::time_point t0 = Clock::time_point{} + 100s;
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostLineWatch watch;
        watch.SeenEmpty(t0, 38400);
        EXPECT_EQ(watch.Judge(2, c.rateAfterRead, 38400, t0 + c.readAfter), c.expectAtRead);
        EXPECT_EQ(watch.Recheck(c.rateAtArrival, t0 + c.arrivalAfter), c.expectAtArrival);
    }
}

TEST(HostLineWatchTest, BytesWrittenAfterAChangeGoAtTheNewRate) {
    // The host switched from 9600 to 19200 and then wrote; the modem listens at
    // 19200: clean however soon or late the modem looked.
    const Clock::time_point t0 = Clock::time_point{} + 100s;
    for (const auto after : {Clock::duration(100us), Clock::duration(50ms)}) {
        HostLineWatch watch;
        watch.SeenEmpty(t0, 9600);
        EXPECT_EQ(watch.Judge(2, 19200, 19200, t0 + after), 19200);
    }
}

TEST(HostLineWatchTest, AStreamKeepsItsLineTimeAcrossReads) {
    // 192 bytes at 9600 (200 ms) read in two pieces; the second piece cannot have
    // left the line before 200 ms, so a change seen at 150 ms caught it.
    const Clock::time_point t0 = Clock::time_point{} + 100s;
    HostLineWatch watch;
    watch.SeenEmpty(t0, 9600);
    EXPECT_EQ(watch.Judge(96, 9600, 9600, t0 + 1ms), 9600);
    EXPECT_EQ(watch.Judge(96, 19200, 9600, t0 + 150ms), 19200);
}

TEST(DeliverySlicerTest, HandsOverAtTheTimersTickOrAFullPacket) {
    const DeliverySlicer none(0);
    const DeliverySlicer slicer(16);
    const auto t = Clock::now();
    EXPECT_EQ(none.DeliveryTime(t, 1), t);
    const auto at = slicer.DeliveryTime(t, 1);
    EXPECT_GT(at, t);
    EXPECT_LE(at, t + 16ms);
    EXPECT_EQ(slicer.DeliveryTime(at, 1), at + 16ms) << "a byte arriving on a tick waits for the next";
    EXPECT_EQ(slicer.DeliveryTime(t, DeliverySlicer::kPacketBytes), t);
}

} // namespace
