// Preparing the PC-card modem from the main window's logic, against the simulated card modem
// (driver, card and modem in-process).
#include "AppTestSupport.h"
#include "FakeFormControls.h"

#include "PcCardHost.h"
#include "app/QuarnelFormCore.h"
#include "app/WindowMessages.h"
#include "errors/ErrorMgr.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/pccard/RPZVexa.h"
#include "rpzdrv32/InProcessChannel.h"

#include <gtest/gtest.h>

using namespace platform;
using apptest::TempRegistry;

namespace {

// An empty environment variable counts as unset and gives way to the default set at build time.
// The closing slash belongs to the result, as it is used as the install path.
std::string DataDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return std::string((build && *build) ? build : QUARNEL_DEFAULT_BUILD_DIR) + "/data/";
}

std::string Description(int code) {
    return LoadString(ErrorDescriptionId(code));
}

modemsim::SimOptions CardOptions() {
    modemsim::SimOptions o;
    // The model decides the type that the prepared control reports later: 60 << 8, so the model
    // number sits above the low byte.
    o.model = "RPZ60";
    return o;
}

class PcCardPreparationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        registry.Install(DataDir());
        std::string error;
        // The host must be ready before its driver is handed to the channel, and the channel must
        // be in place before a core opens the card. A failed assertion ends the set-up here.
        ASSERT_TRUE(host.Initialise(error)) << error;
        rpzdrv32::UseInProcessDriver(host.Driver());
        core = std::make_unique<QuarnelFormCore>(controls);
        core->Construct();
    }
    void TearDown() override {
        // The core goes first, while the driver it may still be using exists. Clearing the factory
        // then cuts the link to this host's driver, which is destroyed with the fixture.
        core.reset();
        rpzdrv32::SetChannelFactory(nullptr);
        ResetMessagesForTesting();
    }

    TempRegistry registry;
    ScriptedDesktop desktop;
    FakeFormControls controls;
    modemsim::PcCardHost host{CardOptions()};
    std::unique_ptr<QuarnelFormCore> core;
};

TEST_F(PcCardPreparationTest, APreparedCardIsTheCurrentModem) {
    core->PreparePcCard();
    EXPECT_EQ(desktop.BoxCount(), 0u);
    EXPECT_EQ(core->LastResult, 0);
    EXPECT_EQ(controls.Text(FormControl::ConnectionStatus), "PC-Card modem connected");
    EXPECT_TRUE(controls.IsEnabled(FormControl::Download));
    EXPECT_FALSE(controls.IsVisible(FormControl::NoModemConnected));
    EXPECT_TRUE(controls.IsVisible(FormControl::ModemConnected));
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
    EXPECT_TRUE(core->ModemReady);
    ASSERT_NE(core->CurrentControl, nullptr);
    EXPECT_EQ(core->CurrentControl, core->PcCardControl.get());
    EXPECT_EQ(core->CurrentControl->GetModemType(), 60 << 8);
    EXPECT_EQ(host.Modem().CurrentStage(), modemsim::PcCardModem::Stage::Service);

    // The card taken out: the window hears of it, closes the card and has no modem any more.
    core->Dispatch(Message{events::EV_CONNECTION_LOST, 0, 0});
    EXPECT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(core->PcCardControl, nullptr);
    EXPECT_FALSE(core->ModemReady);
    EXPECT_FALSE(controls.IsEnabled(FormControl::Download));
    // Shows that the loss reached the driver too: the card was really released, not just forgotten
    // by the window.
    EXPECT_FALSE(host.Driver().Attached());
}

TEST_F(PcCardPreparationTest, OpenFailuresShowText12AndTheReason) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int error;
    };
    // Lives outside the cases because the second one keeps the card open through it until the
    // retry at the end.
    std::unique_ptr<RPZVexa> other;
    const Case cases[] = {
        {"no card", [&] { host.Remove(); }, 15},
        {"used by another program",
         [&] {
             // The case before took the card out, so it is put back first. Otherwise the reason
             // would again be 15, no card, and not 16.
             host.Insert();
             other = std::make_unique<RPZVexa>(0, 0);
             ASSERT_EQ(other->OpenDevice(8192, 8192), 1);
         },
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Boxes add up over the cases, so each one is measured against the count before its own
        // attempt.
        const std::size_t boxes = desktop.BoxCount();
        core->PreparePcCard();
        ASSERT_EQ(desktop.BoxCount(), boxes + 1);
        EXPECT_EQ(desktop.LastBox().text, LoadString(12) + Description(c.error));
        EXPECT_FALSE(controls.IsEnabled(FormControl::Download));
        EXPECT_FALSE(core->Proceed);
        EXPECT_EQ(core->PcCardControl, nullptr);
        EXPECT_EQ(core->CurrentControl, nullptr);
        core->Proceed = true; // as a new preparation starts
    }
    // Retried once the card is free: prepared.
    other.reset();
    // The card is still inserted from the second case and is now free, so a success shows that the
    // failed attempts left nothing behind that blocks a new one.
    core->PreparePcCard();
    EXPECT_TRUE(core->ModemReady);
}

TEST_F(PcCardPreparationTest, ABootFailureShowsText14) {
    registry.Install("/nonexistent/");
    // The install path is read during construction, so a new core is needed. The one from the
    // set-up still holds the real data folder.
    core = std::make_unique<QuarnelFormCore>(controls);
    core->Construct();
    core->PreparePcCard();
    ASSERT_EQ(desktop.BoxCount(), 1u);
    // Text 14 instead of 12 tells the two stages apart: the card was opened, and the failure came
    // afterwards, when booting from a folder that does not exist. The reason is the error that
    // status 2 is mapped to.
    EXPECT_EQ(desktop.LastBox().text, LoadString(14) + Description(errors::ErrorForStatus(2)));
    EXPECT_FALSE(core->ModemReady);
    // The card had been opened before the boot failed, so it has to be released again on this
    // path.
    EXPECT_FALSE(host.Driver().Attached());
}

} // namespace
