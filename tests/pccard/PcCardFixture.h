#pragma once
// The PC-card modem in-process: the simulated kernel, driver, card and card modem of the
// simulator, the PC-card library's channel pointed at them, and a timer that runs the modem's
// clock while the protocols wait in their local loops.
#include "../common/MessageRecorder.h"
#include "CardClock.h"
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
        cardClock = std::make_unique<quarneltest::CardClock>(host);
        events = std::make_unique<EventHandler>();
        device = std::make_unique<RPZVexa>(events->Window(), 0);
    }
    void TearDown() override {
        device.reset();
        events.reset();
        cardClock.reset();
        rpzdrv32::SetChannelFactory(nullptr);
    }
    // Writes to the card as the modem sees them (the card modem's own record).
    const modemsim::SimRecord& Record() { return host.Modem().Engine().Record(); }

    modemsim::PcCardHost host;
    std::unique_ptr<quarneltest::CardClock> cardClock;
    std::unique_ptr<EventHandler> events;
    std::unique_ptr<RPZVexa> device;
    Recorder window;
};

} // namespace pccardtest
