#include "platform/Messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <thread>
#include <vector>

using namespace platform;

namespace {
// Message numbers from the program's own range: on Windows the system refuses to
// post some of its own low numbers (those that carry pointers).
constexpr std::uint32_t kMsgA = 2025, kMsgB = 2026, kMsgC = 2027, kMsgD = 2030, kMsgE = 2031;

class Recorder : public MessageWindow {
public:
    std::vector<Message> got;
    std::function<void(const Message&)> onMessage;
    void HandleMessage(const Message& m) override {
        got.push_back(m);
        if (onMessage) onMessage(m);
    }
};

class MessagesTest : public ::testing::Test {
protected:
    void TearDown() override { ResetMessagesForTesting(); }
};
} // namespace

TEST_F(MessagesTest, PostedMessagesArriveInOrderFromAnyThread) {
    Recorder w;
    ASSERT_NE(w.Handle(), 0u);
    PostMessage(w.Handle(), 2026, 0, 5);
    std::thread t([h = w.Handle()] { PostMessage(h, 2026, 0, 6); });
    t.join();
    ProcessMessages();
    ASSERT_EQ(w.got.size(), 2u);
    EXPECT_EQ(w.got[0].lParam, 5);
    EXPECT_EQ(w.got[1].lParam, 6);
}

TEST_F(MessagesTest, MessagesForAGoneWindowAreDropped) {
    WindowHandle h;
    {
        Recorder w;
        h = w.Handle();
        EXPECT_TRUE(PostMessage(h, kMsgA, 0, 0));
    }
    EXPECT_FALSE(PostMessage(h, kMsgA, 0, 0));
    EXPECT_FALSE(PostMessage(0, kMsgA, 0, 0));
    ProcessMessages(); // the queued one finds no window and is dropped
    Recorder other;
    EXPECT_NE(other.Handle(), h);
}

TEST_F(MessagesTest, RemoveMessagesDropsOnlyMatchingOnes) {
    Recorder w;
    PostMessage(w.Handle(), kMsgD, 0, 0);
    PostMessage(w.Handle(), kMsgE, 0, 0);
    PostMessage(w.Handle(), kMsgD, 0, 0);
    EXPECT_TRUE(HasQueuedMessage(w.Handle(), kMsgD));
    RemoveMessages(w.Handle(), kMsgD);
    EXPECT_FALSE(HasQueuedMessage(w.Handle(), kMsgD));
    ProcessMessages();
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_EQ(w.got[0].id, kMsgE);
}

TEST_F(MessagesTest, LocalLoopEndsOnStopFromAHandler) {
    Recorder w;
    LocalLoop loop;
    w.onMessage = [&](const Message& m) {
        if (m.id == kMsgB) loop.Stop();
    };
    PostMessage(w.Handle(), kMsgA, 0, 0);
    PostMessage(w.Handle(), kMsgB, 0, 0);
    EXPECT_FALSE(loop.Run());
    EXPECT_EQ(w.got.size(), 2u);
}

TEST_F(MessagesTest, NestedLoopsAndQuitRequestEndsThemAll) {
    Recorder w;
    LocalLoop outer, inner;
    bool innerQuit = false;
    w.onMessage = [&](const Message& m) {
        if (m.id == kMsgA) {
            PostMessage(w.Handle(), kMsgB, 0, 0);
            innerQuit = inner.Run();
        } else if (m.id == kMsgB) {
            RequestQuit();
        }
    };
    PostMessage(w.Handle(), kMsgA, 0, 0);
    EXPECT_TRUE(outer.Run());
    EXPECT_TRUE(innerQuit);
    EXPECT_TRUE(QuitRequested());
    LocalLoop later;
    EXPECT_TRUE(later.Run()); // a loop started after the request ends at once
}

TEST_F(MessagesTest, TimerPostsWmTimerWithItsId) {
    Recorder w;
    LocalLoop loop;
    int ticks = 0;
    w.onMessage = [&](const Message& m) {
        if (m.id == WM_TIMER && m.wParam == 7 && ++ticks == 3) loop.Stop();
    };
    ASSERT_TRUE(SetTimer(w.Handle(), 7, 10));
    EXPECT_FALSE(loop.Run());
    EXPECT_TRUE(KillTimer(w.Handle(), 7));
    EXPECT_FALSE(KillTimer(w.Handle(), 7));
    EXPECT_EQ(ticks, 3);
}

TEST_F(MessagesTest, TickCountAdvances) {
    std::uint32_t a = TickCount();
    SleepMs(20);
    EXPECT_GE(TickCount() - a, 15u);
}

TEST_F(MessagesTest, PauseDispatchesOtherWindowsAndHoldsItsOwn) {
    Recorder engine, window;
    // Before the pause: one for each. During it: a heartbeat for the window every
    // 10 ms from another thread, and more for the engine.
    PostMessage(engine.Handle(), kMsgA, 0, 1);
    PostMessage(window.Handle(), kMsgB, 0, 1);
    std::vector<std::uint32_t> seenAt; // ms into the pause at which heartbeats were handled
    const std::uint32_t start = TickCount();
    window.onMessage = [&](const Message& m) {
        if (m.id == kMsgC) seenAt.push_back(TickCount() - start);
    };
    std::thread poster([w = window.Handle(), e = engine.Handle()] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            PostMessage(w, kMsgC, 0, i);
            PostMessage(e, kMsgA, 0, 2 + i);
        }
    });
    WaitDispatching(200, engine.Handle());
    const std::uint32_t took = TickCount() - start;
    poster.join();
    EXPECT_GE(took, 195u);
    EXPECT_TRUE(engine.got.empty()); // nothing for the engine while it pauses
    ASSERT_EQ(seenAt.size(), 10u);   // every heartbeat handled during the pause
    EXPECT_LT(seenAt.front(), 150u);
    // Afterwards the engine's messages come, all of them and in order.
    ProcessMessages();
    ASSERT_EQ(engine.got.size(), 11u);
    for (std::size_t i = 0; i < engine.got.size(); ++i)
        EXPECT_EQ(engine.got[i].lParam, static_cast<std::int32_t>(i + 1));
}

TEST_F(MessagesTest, PauseOffTheMainThreadOnlySleeps) {
    Recorder engine, window;
    PostMessage(window.Handle(), kMsgB, 0, 1);
    std::thread t([h = engine.Handle()] { WaitDispatching(30, h); });
    t.join();
    EXPECT_TRUE(window.got.empty()); // nothing was dispatched from that thread
    ProcessMessages();
    EXPECT_EQ(window.got.size(), 1u);
}
