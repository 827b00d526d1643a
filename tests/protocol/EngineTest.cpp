// The protocol engine: event routing, progress scaling, step handling, quitting.
#include "ServiceTestFixture.h"
#include "protocol/Link.h"

namespace {

using EngineTest = ServiceFixture;

// A protocol with a handler the test writes.
class TestProtocol : public Protocol {
public:
    TestProtocol(Vexa& dev, Link& link, platform::WindowHandle owner)
        : Protocol(dev, link, "dir", "file", kServiceProtocol, owner) {}
    // result_ is read straight after Start, so Start has to return only once the operation is
    // over. The handler captures this object, which must therefore outlive the run.
    int Run(std::function<void(TestProtocol&)> h) {
        body = std::move(h);
        SetHandler([this] { body(*this); });
        Start();
        return result_;
    }
    int Step() const { return state_; }
    std::function<void(TestProtocol&)> body;
    int runs = 0;
};

TEST_F(EngineTest, EventsArePostedAsTheMainWindowExpectsThem) {
    // 2025 and 2027 both go out as 2026, with 0 and 100 in place of the 7 passed in. 2034 and 2039
    // have their value replaced by 0, while 2026, 2035 and 2038 keep theirs.
    struct Case {
        std::uint32_t in;
        std::int32_t inL;
        std::uint32_t out;
        std::int32_t outL;
    } cases[] = {
        {2025, 7, 2026, 0}, {2026, 42, 2026, 42}, {2027, 7, 2026, 100}, {2034, 9, 2034, 0},
        {2035, 3, 2035, 3}, {2038, 4, 2038, 4},   {2039, 9, 2039, 0},
    };
    for (const auto& c : cases) {
        owner.messages.clear();
        proto.PostEvent(c.in, 0, c.inL);
        platform::ProcessMessages();
        ASSERT_EQ(owner.messages.size(), 1u) << c.in;
        EXPECT_EQ(owner.messages[0].id, c.out);
        EXPECT_EQ(owner.messages[0].lParam, c.outL);
    }
}

TEST_F(EngineTest, DriverEventCodesReachTheOwner) {
    struct Case {
        std::int32_t code;
        std::uint32_t posted;
        std::int32_t lParam;
    } cases[] = {{2, 2032, 0}, {5, 2030, 0}, {6, 2033, 0}, {10, 10, 10}, {7, 2034, 0}};
    for (const auto& c : cases) {
        owner.messages.clear();
        platform::PostMessage(eh.Window(), platform::WM_COMMNOTIFY, 0, c.code);
        // The first pass hands the code to the event handler, which posts to the owner in turn;
        // the second delivers a message queued during the first.
        platform::ProcessMessages();
        platform::ProcessMessages();
        ASSERT_EQ(owner.messages.size(), 1u) << c.code;
        EXPECT_EQ(owner.messages[0].id, c.posted);
        EXPECT_EQ(owner.messages[0].lParam, c.lParam);
    }
    EXPECT_EQ(proto.Result(), 5); // the card-removed event finished with 5
    owner.messages.clear();
    platform::PostMessage(eh.Window(), platform::WM_COMMNOTIFY, 0, 3); // not an event code
    platform::ProcessMessages();
    EXPECT_TRUE(owner.messages.empty());
}

TEST_F(EngineTest, OtherEventsGoToTheOwnerOnly) {
    std::vector<std::uint8_t> buf(4);
    proto.ReadMemoryAt(buf.data(), 0, 4, opWindow.Handle()); // sets the operation window
    platform::ProcessMessages();
    // Drops what the read itself posted, so only the two events below are counted.
    opWindow.messages.clear();
    // An operation window is set, yet 2031 still goes to the owner; 2026 goes to the operation
    // window instead.
    proto.PostEvent(2031, 1, 2);
    proto.PostEvent(2026, 0, 50);
    platform::ProcessMessages();
    ASSERT_EQ(owner.Of(2031).size(), 1u);
    EXPECT_TRUE(opWindow.Of(2031).empty());
    EXPECT_EQ(opWindow.Of(2026).size(), 1u);
    EXPECT_TRUE(owner.Of(2026).empty());
}

TEST_F(EngineTest, ProgressScale) {
    SerialPelkorLink link(dev);
    TestProtocol p(dev, link, owner.Handle());
    p.SetProgressLow(100);
    p.SetProgressHigh(300);
    // The percentage is the share of the range from 100 to 300, rounded down: 150 gives 50 * 100 /
    // 200 = 25, and 299 gives 99, not 100. Values outside are clamped first, so 50 counts as 100
    // and 900 as 300.
    struct Case {
        int value, percent, current;
    } cases[] = {{50, 0, 100},   {100, 0, 100},   {150, 25, 150},
                 {299, 99, 299}, {300, 100, 300}, {900, 100, 300}};
    for (const auto& c : cases) {
        owner.messages.clear();
        p.Progress(c.value);
        platform::ProcessMessages();
        ASSERT_EQ(owner.messages.size(), 1u);
        EXPECT_EQ(owner.messages[0].lParam, c.percent) << c.value;
        EXPECT_EQ(p.ProgressCurrent(), c.current);
    }
}

TEST_F(EngineTest, RebaseContinuesTheBar) {
    SerialPelkorLink link(dev);
    TestProtocol p(dev, link, owner.Handle());
    p.SetProgressLow(0);
    p.SetProgressHigh(100);
    p.Progress(20);
    platform::ProcessMessages();
    // The bar stands at 20 %, and the new count starts again from 0. A negative low end keeps the
    // bar from jumping back: with -265, for instance, value 0 gives 26500 / 1265, which rounds
    // down to 20.
    p.RebaseProgress(1000);
    EXPECT_EQ(p.ProgressHigh(), 1000);
    EXPECT_LT(p.ProgressLow(), 0);
    owner.messages.clear();
    p.Progress(0);
    p.Progress(1000);
    platform::ProcessMessages();
    ASSERT_EQ(owner.messages.size(), 2u);
    // Value 0 shows about p + 1 % (integer division may round it down to p).
    EXPECT_GE(owner.messages[0].lParam, 20);
    EXPECT_LE(owner.messages[0].lParam, 21);
    EXPECT_EQ(owner.messages[1].lParam, 100);

    p.SetProgressLow(0);
    p.SetProgressHigh(100);
    // At 99 % the next percent is 100, which leaves no room for a range, so the low end falls back
    // to 0.
    p.Progress(99);
    p.RebaseProgress(50);
    EXPECT_EQ(p.ProgressLow(), 0);
}

TEST_F(EngineTest, DataDuringStepZeroIsNotHandled) {
    SerialPelkorLink link(dev);
    TestProtocol p(dev, link, owner.Handle());
    // Makes p the current protocol, so that notifications sent to the event handler's window reach
    // it.
    p.Activate();
    int calls = 0;
    const int r = p.Run([&](TestProtocol& t) {
        ++calls;
        if (t.Step() == 0) {
            // Still in step 0: a data event is reported to the owner and not handled.
            t.OnDataReceived();
            // The step has to leave 0 before the posted notification arrives, or that one would
            // not be handled either.
            t.SetState(1);
            platform::PostMessage(eh.Window(), platform::WM_COMMNOTIFY, 0, 4);
            return;
        }
        t.Reset();
    });
    EXPECT_EQ(r, 0);
    // One call from Start and one from the posted notification. Handling the data in step 0 would
    // have entered the handler once more.
    EXPECT_EQ(calls, 2);
    platform::ProcessMessages();
    // Only the data event in step 0 is reported; the one handled in step 1 is not.
    EXPECT_EQ(owner.Of(2029).size(), 1u);
}

TEST_F(EngineTest, FinishOnIdleOnlyRecordsTheResult) {
    SerialPelkorLink link(dev);
    TestProtocol p(dev, link, 0);
    // No operation is running, so the result is stored without running a handler or leaving the
    // idle state.
    p.Finish(3);
    EXPECT_EQ(p.Result(), 3);
    EXPECT_EQ(p.State(), Protocol::kIdle);
    p.OnDataReceived(); // no owner: nothing posted, nothing run
    EXPECT_TRUE(dev.writes.empty());
}

TEST_F(EngineTest, GoToRunsTheNextStepAtOnceAndSetStateWaits) {
    SerialPelkorLink link(dev);
    TestProtocol p(dev, link, 0);
    p.Activate();
    std::vector<int> steps;
    const int r = p.Run([&](TestProtocol& t) {
        steps.push_back(t.Step());
        if (t.Step() == 0)
            t.GoTo(0); // 0 means the next step: 1
        else if (t.Step() == 1) {
            t.SetState(5); // waits for the next event
            platform::PostMessage(eh.Window(), platform::WM_COMMNOTIFY, 0, 4);
        } else if (t.Step() == 5)
            t.Finish(3);
        else if (t.Step() == -1)
            t.Reset();
    });
    EXPECT_EQ(r, 3);
    // Start runs step 0, GoTo(0) runs step 1 at once, and step 5 waits for the posted
    // notification. Finish(3) then enters step -1, where Reset returns to idle; the result 3
    // survives it.
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 5, -1}));
    EXPECT_EQ(p.State(), Protocol::kIdle);
}

TEST_F(EngineTest, RepostedNotificationIsHandledAsData) {
    std::vector<std::uint8_t> buf(2);
    // Suppresses the modem's own reply, leaving the one built below as the only answer.
    modem.dropReplies = 1;
    // The reply arrives announced with wParam 1; the dispatcher posts it again with 0.
    dev.onWrite = [&](const Bytes& b) {
        modem.Answer(b);
        Bytes reply = SerialPacket("ST05");
        Bytes dm = SerialPacket("DM00010,0002:ab");
        reply.insert(reply.end(), dm.begin(), dm.end());
        // The bytes go straight into the receive buffer, so the notification posted next is what
        // announces them.
        dev.rx.insert(dev.rx.end(), reply.begin(), reply.end());
        platform::PostMessage(eh.Window(), platform::WM_COMMNOTIFY, 1, 4);
    };
    ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0x10, 2, 0), 0);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'b');
}

TEST_F(EngineTest, QuitDuringAnOperationAbortsItAndIsPassedOn) {
    // Enough dropped replies that a retry can't complete the read before the quit request ends it.
    modem.dropReplies = 100;
    dev.onWrite = [&](const Bytes& b) {
        modem.Answer(b);
        platform::RequestQuit();
    };
    std::vector<std::uint8_t> buf(8);
    EXPECT_EQ(proto.ReadMemoryAt(buf.data(), 0, 8, 0), -1);
    // The operation notices the request but leaves it set, so the program's outer message loop can
    // still act on it.
    EXPECT_TRUE(platform::QuitRequested());
    EXPECT_EQ(proto.State(), Protocol::kIdle);
    // Clears the quit request, which would otherwise carry over into later tests.
    platform::ResetMessagesForTesting();
}

TEST_F(EngineTest, IdleHeartbeatDoesNotResend) {
    std::vector<std::uint8_t> buf(8);
    ASSERT_EQ(proto.ReadMemoryAt(buf.data(), 0, 8, 0), 0);
    const auto sent = dev.writes.size();
    // With no wait time left, a timer event would count as a timeout and resend the last packet if
    // the idle state were not respected.
    proto.SerialLink().SetWaitTime(0);
    proto.OnTimer();
    proto.OnTimer();
    EXPECT_EQ(dev.writes.size(), sent);
}

} // namespace
