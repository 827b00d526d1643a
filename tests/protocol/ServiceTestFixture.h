#pragma once
// A service protocol on a scripted device with a scripted modem behind it.
#include "FakeServiceModem.h"
#include "ScriptedVexa.h"
#include "platform/Messages.h"
#include "protocol/PelkorSerProtocol.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolState.h"

#include <gtest/gtest.h>

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        proto.Activate();
    }
    void TearDown() override { platform::ResetMessagesForTesting(); }

    // Heartbeats as the serial reader would post them, only faster.
    void StartHeartbeat(std::uint32_t ms = 20) { platform::SetTimer(eh.Window(), 1, ms); }

    std::vector<std::string> CommandsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : modem.commands)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    EventHandler eh;
    ScriptedVexa dev{eh.Window()};
    FakeServiceModem modem{dev};
    RecordingWindow owner;
    RecordingWindow opWindow;
    PelkorSerProtocol proto{dev, "/nonexistent", owner.Handle()};
};
