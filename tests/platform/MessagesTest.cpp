#include "platform/Messages.h"

#include <gtest/gtest.h>

#include <functional>

#include <thread>
#include <vector>

using namespace platform;

namespace {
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
        EXPECT_TRUE(PostMessage(h, 1, 0, 0));
    }
    EXPECT_FALSE(PostMessage(h, 1, 0, 0));
    EXPECT_FALSE(PostMessage(0, 1, 0, 0));
    ProcessMessages(); // the queued one finds no window and is dropped
    Recorder other;
    EXPECT_NE(other.Handle(), h);
}

TEST_F(MessagesTest, RemoveMessagesDropsOnlyMatchingOnes) {
    Recorder w;
    PostMessage(w.Handle(), 10, 0, 0);
    PostMessage(w.Handle(), 11, 0, 0);
    PostMessage(w.Handle(), 10, 0, 0);
    EXPECT_TRUE(HasQueuedMessage(w.Handle(), 10));
    RemoveMessages(w.Handle(), 10);
    EXPECT_FALSE(HasQueuedMessage(w.Handle(), 10));
    ProcessMessages();
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_EQ(w.got[0].id, 11u);
}

TEST_F(MessagesTest, LocalLoopEndsOnStopFromAHandler) {
    Recorder w;
    LocalLoop loop;
    w.onMessage = [&](const Message& m) {
        if (m.id == 2) loop.Stop();
    };
    PostMessage(w.Handle(), 1, 0, 0);
    PostMessage(w.Handle(), 2, 0, 0);
    EXPECT_FALSE(loop.Run());
    EXPECT_EQ(w.got.size(), 2u);
}

TEST_F(MessagesTest, NestedLoopsAndQuitRequestEndsThemAll) {
    Recorder w;
    LocalLoop outer, inner;
    bool innerQuit = false;
    w.onMessage = [&](const Message& m) {
        if (m.id == 1) {
            PostMessage(w.Handle(), 2, 0, 0);
            innerQuit = inner.Run();
        } else if (m.id == 2) {
            RequestQuit();
        }
    };
    PostMessage(w.Handle(), 1, 0, 0);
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
