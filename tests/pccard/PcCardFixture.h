#pragma once
// The PC-card modem in-process: the simulated kernel, driver, card and card modem of the
// simulator, the PC-card library's channel pointed at them, and a timer that runs the modem's
// clock while the protocols wait in their local loops.
#include "../common/MessageRecorder.h"
#include "PcCardHost.h"
#include "platform/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/pccard/RPZVexa.h"
#include "rpzdrv32/InProcessChannel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pccardtest {

inline std::string DataDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return std::string((build && *build) ? build : QUARNEL_DEFAULT_BUILD_DIR) + "/data";
}

using Recorder = testsupport::MessageRecorder;

// Runs the card host's clock from the message loop.
class Ticker : public platform::MessageWindow {
public:
    explicit Ticker(modemsim::PcCardHost& host) : host_(host) { platform::SetTimer(Handle(), 1, 10); }
    ~Ticker() override { platform::KillTimer(Handle(), 1); }
    void HandleMessage(const platform::Message& m) override {
        if (m.id == platform::WM_TIMER) host_.Tick();
    }

private:
    modemsim::PcCardHost& host_;
};

inline modemsim::SimOptions CardOptions() {
    modemsim::SimOptions o;
    o.model = "RPZ60";
    o.eraseMs = 100;
    return o;
}

class PcCardTest : public ::testing::Test {
protected:
    explicit PcCardTest(modemsim::SimOptions options = CardOptions()) : host(std::move(options)) {}

    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        std::string error;
        ASSERT_TRUE(host.Initialise(error)) << error;
        rpzdrv32::UseInProcessDriver(host.Driver());
        ticker = std::make_unique<Ticker>(host);
        events = std::make_unique<EventHandler>();
        device = std::make_unique<RPZVexa>(events->Window(), 0);
    }
    void TearDown() override {
        device.reset();
        events.reset();
        ticker.reset();
        rpzdrv32::SetChannelFactory(nullptr);
    }
    // Writes to the card as the modem sees them (the card modem's own record).
    const modemsim::SimRecord& Record() { return host.Modem().Engine().Record(); }

    modemsim::PcCardHost host;
    std::unique_ptr<Ticker> ticker;
    std::unique_ptr<EventHandler> events;
    std::unique_ptr<RPZVexa> device;
    Recorder window;
};

} // namespace pccardtest
