#pragma once
// A fixture for tests that talk to the simulated modem on a pseudo-terminal as COM 1:
// the modem waits in its boot loader, and the host's side (the serial device and its
// service protocol) boots it into service mode.
#include "BuildDir.h"
#include "Simulator.h"
#include "UnpacedLine.h"
#include "platform/Messages.h"
#include "protocol/BootSerProtocol.h"
#include "protocol/PelkorSerProtocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/SerialVexa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

class SerialModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
    }
    void TearDown() override {
        service_.reset();
        dev_.reset();
        if (sim_) sim_->Stop();
        quarneltest::ForgetTheLines();
        platform::ResetMessagesForTesting();
    }

    // The modem, in its boot loader, on the pseudo-terminal that COM 1 names (unless
    // paced, named to the host as an unpaced line).
    void StartModem(modemsim::SimOptions options = {}) {
        options.mode = modemsim::SimMode::BootLoader;
        sim_ = std::make_unique<modemsim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ::setenv("QUARNEL_COM1", sim_->SlavePath().c_str(), 1);
        quarneltest::AgreeOnTheLines({sim_.get()});
    }

    // COM 1 opened and the modem booted into service mode.
    void OpenAndBoot() {
        dev_ = std::make_unique<SerialVexa>(eh_.Window(), 0);
        dev_->SetPortNumber(1);
        dev_->OpenDevice(0, 0);
        service_ = std::make_unique<PelkorSerProtocol>(*dev_, quarneltest::DataDir(), 0);
        BootSerProtocol boot(*dev_, quarneltest::DataDir(), 0);
        ASSERT_EQ(boot.Boot(*service_, 0), 0);
        ASSERT_TRUE(service_->IsCurrent());
        ASSERT_TRUE(sim_->WaitForMode(modemsim::SimMode::Service, std::chrono::seconds(5)));
    }

    EventHandler eh_;
    std::unique_ptr<modemsim::Simulator> sim_;
    std::unique_ptr<SerialVexa> dev_;
    std::unique_ptr<PelkorSerProtocol> service_;
};
