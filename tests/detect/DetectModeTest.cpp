// The operating-mode probe end to end: SerialVexa::DetectMode on a pseudo-terminal
// against the in-process modem simulator in each of its operating modes.
#ifdef QUARNEL_HAVE_MODEMSIM

#include "Simulator.h"
#include "platform/CommPort.h"
#include "platform/Messages.h"
#include "protocol/SerialVexa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using modemsim::SimMode;

namespace {

// This test program's own COM number, so that its mapping cannot meet another's.
constexpr int kPort = 5;
constexpr const char* kPortVar = "QUARNEL_COM5";

class DetectModeTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv(kPortVar);
        if (sim_) sim_->Stop();
    }

    void Start(modemsim::SimOptions options) {
        sim_ = std::make_unique<modemsim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ::setenv(kPortVar, sim_->SlavePath().c_str(), 1);
    }

    // Runs the probe and checks that it left the port closed: a second open succeeds.
    int Detect(SerialVexa::ProbeScope scope = SerialVexa::ProbeScope::Every) {
        SerialVexa vexa(0, 0);
        vexa.SetPortNumber(kPort);
        vexa.SetProbeScope(scope);
        const int mode = vexa.DetectMode();
        EXPECT_FALSE(vexa.HasHandle());
        platform::CommPort again;
        EXPECT_TRUE(again.Open("COM" + std::to_string(kPort))) << "the probe left the port open";
        again.Close();
        return mode;
    }

    // What became of the modem's replies, once the probe and the check after it have
    // closed the port: the answer the probe took last, and that it sent nothing after
    // taking it; every reply after it came when the port was closed or was left unread
    // when it closed. lastSent: that answer answers the last bytes the probe sent.
    const modemsim::ReplyRecord* ExpectTookAnAnswerAndSentNoneAfter(bool lastSent) {
        using modemsim::ReplyFate;
        EXPECT_TRUE(sim_->WaitFor(
            [](const modemsim::SimRecord& r) {
                return r.hostCloses >= r.hostOpens &&
                       std::none_of(r.replies.begin(), r.replies.end(),
                                    [](const modemsim::ReplyRecord& p) { return p.fate == ReplyFate::OnTheLine; });
            },
            5s))
            << "the port's closes or a reply left unaccounted for";
        record_ = sim_->Record();
        std::string fates;
        for (const auto& p : record_.replies)
            fates += " " + std::to_string(static_cast<int>(p.fate)) + "@" + std::to_string(p.heard);
        SCOPED_TRACE("replies (fate@bytes heard before):" + fates + ", bytes heard " +
                     std::to_string(record_.bytesReceived));
        const auto taken = std::find_if(record_.replies.rbegin(), record_.replies.rend(),
                                        [](const auto& p) { return p.fate == ReplyFate::Taken; });
        if (taken == record_.replies.rend()) {
            ADD_FAILURE() << "the probe took no reply";
            return nullptr;
        }
        EXPECT_EQ(taken->heardWhenTaken, record_.bytesReceived) << "the probe sent bytes after the answer it took";
        for (auto later = record_.replies.rbegin(); later != taken; ++later)
            EXPECT_EQ(later->fate, ReplyFate::Closed) << "a reply after the one taken reached an open port";
        if (lastSent) {
            EXPECT_EQ(taken, record_.replies.rbegin()) << "the answer taken is not the modem's last";
            EXPECT_EQ(taken->heard, record_.bytesReceived) << "the answer taken is not to the last bytes sent";
        }
        return &*taken;
    }

    static modemsim::SimOptions Options(SimMode mode) {
        modemsim::SimOptions o;
        o.mode = mode;
        return o;
    }

    std::unique_ptr<modemsim::Simulator> sim_;
    modemsim::SimRecord record_;
};

TEST_F(DetectModeTest, BootLoaderListeningGivesMode1) {
    Start(Options(SimMode::BootLoader));
    EXPECT_EQ(Detect(), 1);
    EXPECT_EQ(sim_->Mode(), SimMode::BootLoader);
    // Each boot probe purges the port before its sync: on a busy machine an answer
    // can miss its 250 ms and a later pass asks again, but the answer taken is the
    // one to the last sync sent, and nothing follows it.
    const auto* taken = ExpectTookAnAnswerAndSentNoneAfter(true);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->mode, SimMode::BootLoader);
    EXPECT_EQ(taken->bootSyncs, record_.bootSyncs);
    EXPECT_GE(record_.bootSyncs, 1);
}

// The loader's first answer misses the probe's 250 ms: the probe goes on (the late
// answer is purged, or read and refused by the service probe), and takes the answer
// to a sync of a later pass.
TEST_F(DetectModeTest, BootLoaderAnsweringLateIsAskedAgain) {
    auto o = Options(SimMode::BootLoader);
    o.faults.delayReply = 1;
    o.faults.delayMs = 400;
    Start(o);
    EXPECT_EQ(Detect(), 1);
    const auto* taken = ExpectTookAnAnswerAndSentNoneAfter(true);
    ASSERT_NE(taken, nullptr);
    // The late answer is not the one taken: a later sync's is.
    EXPECT_GE(record_.bootSyncs, 2);
    EXPECT_EQ(taken->bootSyncs, record_.bootSyncs);
    ASSERT_GE(record_.replies.size(), 2u);
    EXPECT_EQ(record_.replies[0].bootSyncs, 1);
    EXPECT_NE(&record_.replies[0], taken);
}

TEST_F(DetectModeTest, ServiceImageLeftRunningGivesMode2) {
    Start(Options(SimMode::Service));
    EXPECT_EQ(Detect(), 2);
    // The answer taken is the one to the last service frame sent, and nothing follows.
    const auto* taken = ExpectTookAnAnswerAndSentNoneAfter(true);
    ASSERT_NE(taken, nullptr);
    const auto& commands = record_.commands;
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "CS:");
    EXPECT_EQ(taken->commands, static_cast<int>(commands.size()));
    EXPECT_EQ(taken->mode, SimMode::Service);
}

TEST_F(DetectModeTest, SilentModemGivesMode3AfterEveryPass) {
    Start(Options(SimMode::Silent));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Detect(), 3);
    // The QTAL stage's 4 s of silence, then six passes of two 250 ms waits and
    // twenty 50 ms waits each.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 4000ms + 6 * 1500ms);
}

TEST_F(DetectModeTest, FastLoaderAnsweringOnTheFifthAttemptGivesMode4) {
    auto o = Options(SimMode::FastLoader);
    o.fastLoaderAnswerSync = 5;
    Start(o);
    EXPECT_EQ(Detect(), 4);
    // The fast attempts follow each other without a purge: an answer that missed its
    // 50 ms is taken by the next attempt, whose own answer then comes to a closed
    // port. Either way the probe sent nothing after the answer it took.
    const auto* taken = ExpectTookAnAnswerAndSentNoneAfter(false);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->mode, SimMode::FastLoader);
    EXPECT_GE(taken->bootSyncs, 1);
}

TEST_F(DetectModeTest, QtalModemGivesMode5AfterTheExchange) {
    auto o = Options(SimMode::Qtal);
    o.qtal.acksBeforeFrames = 3;
    Start(o);
    EXPECT_EQ(Detect(), 5);
    // Probe, T-frame (once, however many acknowledgements came), the C-frame
    // returned and acknowledged, and the acknowledgement of the E frame.
    ASSERT_TRUE(sim_->WaitFor([](const modemsim::SimRecord& r) { return r.qtalReceived.size() >= 5; }, 5s));
    const auto got = sim_->Record().qtalReceived;
    EXPECT_EQ(got, (std::vector<std::string>{"^0010B 47E,0:5D\r", "^000CX T:3B\r", "^000CX C:2C\r", "^*0\r",
                                             "^*1\r"}));
}

// The answer of a QTAL modem arrives in different shapes; each ends in mode 5.
TEST_F(DetectModeTest, QtalAnswerShapes) {
    struct Case {
        int acks;
        bool oneWrite;
        bool cFrame;
        bool split;
        int chunk; // answers in pieces of this many bytes (acknowledgements arrive in parts)
        const char* prefix = "";
    };
    const Case cases[] = {
        {0, true, false, false, 0},
        {5, false, true, false, 0},
        {2, true, true, true, 0},
        {3, true, true, false, 3},
        {0, true, false, false, 0, "^?0"}}; // a control frame with the error frame behind it in one read
    for (const Case& c : cases) {
        SCOPED_TRACE("acks " + std::to_string(c.acks) + (c.cFrame ? " C" : "") + (c.split ? " split" : "") +
                     " chunk " + std::to_string(c.chunk));
        auto o = Options(SimMode::Qtal);
        o.qtal.acksBeforeFrames = c.acks;
        o.qtal.acksInOneWrite = c.oneWrite;
        o.qtal.sendCFrame = c.cFrame;
        o.qtal.splitEFrame = c.split;
        o.qtal.answerChunk = c.chunk;
        o.qtal.answerPrefix = c.prefix;
        o.qtal.splitDelayMs = c.chunk > 0 ? 30 : 300;
        if (sim_) sim_->Stop();
        Start(o);
        EXPECT_EQ(Detect(), 5);
        const auto got = sim_->Record().qtalReceived;
        const auto tFrames = std::count(got.begin(), got.end(), "^000CX T:3B\r");
        EXPECT_EQ(tFrames, c.acks > 0 ? 1 : 0);
        EXPECT_EQ(std::count(got.begin(), got.end(), "^000CX C:2C\r"), c.cFrame ? 1 : 0);
    }
}

// A production line's look at its port asks the boot loader and the service image
// alone, at their rate, or those two first and then every other stage; either finds
// what those two find, and the second still finds every other mode. (Bytes at
// another rate reach a modem that listens at 19200 as bytes at that rate; a QTAL
// modem shows whether it was asked by the frames it took.)
TEST_F(DetectModeTest, TheLinesLookAsksTheBootLoaderAndServiceImageFirst) {
    using Scope = SerialVexa::ProbeScope;
    struct Case {
        Scope scope;
        SimMode mode;
        int detected;
        bool onlyTheirRate; // the modem heard nothing but bytes at 19200
    };
    const Case cases[] = {
        {Scope::BootAndServiceOnly, SimMode::BootLoader, 1, true},
        {Scope::BootAndServiceOnly, SimMode::Service, 2, true},
        {Scope::BootAndServiceOnly, SimMode::Qtal, 3, false}, // not asked at 9600: not found
        {Scope::BootAndServiceOnly, SimMode::RsxConfig, 3, false},
        {Scope::BootAndServiceFirst, SimMode::BootLoader, 1, true},
        {Scope::BootAndServiceFirst, SimMode::Service, 2, true},
        {Scope::BootAndServiceFirst, SimMode::Qtal, 5, false},
        {Scope::BootAndServiceFirst, SimMode::RsxConfig, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scope == Scope::BootAndServiceOnly ? "alone, " : "first, ") +
                     modemsim::ModeName(c.mode));
        if (sim_) sim_->Stop();
        Start(Options(c.mode));
        EXPECT_EQ(Detect(c.scope), c.detected);
        const modemsim::SimRecord record = sim_->Record();
        if (c.onlyTheirRate) {
            std::map<int, std::uint64_t> heard = record.receivedAtBaud;
            std::erase_if(heard, [](const auto& e) { return e.first == 19200 || e.second == 0; });
            EXPECT_TRUE(heard.empty()) << "the modem heard " << heard.begin()->second << " bytes at "
                                       << heard.begin()->first;
        }
        if (c.mode == SimMode::Qtal && c.scope == Scope::BootAndServiceOnly)
            EXPECT_TRUE(record.qtalReceived.empty()) << "the QTAL probe went out: " << record.qtalReceived[0];
    }
}

TEST_F(DetectModeTest, RsxConfigurationDownloadGivesMode6) {
    Start(Options(SimMode::RsxConfig));
    EXPECT_EQ(Detect(), 6);
}

TEST_F(DetectModeTest, RsxFirmwareDownloadGivesMode7) {
    Start(Options(SimMode::RsxFirmware));
    EXPECT_EQ(Detect(), 7);
}

TEST_F(DetectModeTest, FactoryModeIsLeftBeforeTheProbe) {
    auto o = Options(SimMode::RsxFactory);
    o.factoryExitRefusals = 2;
    Start(o);
    EXPECT_EQ(Detect(), 6);
    EXPECT_EQ(sim_->Mode(), SimMode::RsxConfig);
    const auto modes = sim_->Record().modes;
    EXPECT_EQ(modes, (std::vector<SimMode>{SimMode::RsxFactory, SimMode::RsxConfig}));
}

// The probe runs on the window's thread: while it waits, the window's messages are
// handled, and only the device's own event window keeps its messages for later.
TEST_F(DetectModeTest, TheWindowGoesOnWhileTheProbeWaits) {
    struct Recorder : platform::MessageWindow {
        void HandleMessage(const platform::Message& m) override { ids.push_back(m.id); }
        std::vector<std::uint32_t> ids;
    } window, device;
    Start(Options(SimMode::BootLoader));
    platform::PostMessage(window.Handle(), 0x7F01, 0, 0);
    platform::PostMessage(device.Handle(), 0x7F02, 0, 0);
    SerialVexa vexa(device.Handle(), 0);
    vexa.SetPortNumber(kPort);
    EXPECT_EQ(vexa.DetectMode(), 1);
    EXPECT_EQ(window.ids, std::vector<std::uint32_t>{0x7F01}) << "handled during the probe";
    EXPECT_TRUE(device.ids.empty()) << "the device's own messages wait";
    platform::ProcessMessages();
    EXPECT_EQ(device.ids, std::vector<std::uint32_t>{0x7F02});
}

TEST_F(DetectModeTest, NoSuchDeviceGivesMode0) {
    ::setenv(kPortVar, "/nonexistent/quarnel-detect-port", 1);
    SerialVexa vexa(0, 0);
    vexa.SetPortNumber(kPort);
    EXPECT_EQ(vexa.DetectMode(), 0);
    EXPECT_FALSE(vexa.HasHandle());
}

} // namespace

#endif // QUARNEL_HAVE_MODEMSIM
