// A modem card in socket 1 of the simulated kernel (I/O base 0x2F8 = COM2, IRQ 3), the driver
// hosted beside it, and the PC-card library's channel pointed at that host.
#pragma once

#include "../common/MessageRecorder.h"
#include "driver/sim/DriverHost.h"
#include "driver/sim/SimModemCard.h"
#include "platform/Messages.h"
#include "rpzdrv32/InProcessChannel.h"
#include "rpzdrv32/rpzdrv32.h"

#include <gtest/gtest.h>

#include <vector>

namespace rpzdrv32::test {

using Recorder = testsupport::MessageRecorder;

class CardTest : public ::testing::Test {
protected:
    static constexpr std::uint16_t kBase = 0x2F8;
    rpzvdd::sim::SimKernel kernel;
    rpzvdd::sim::SimModemCard card{kernel, 3};
    rpzvdd::sim::DriverHost host{kernel};
    Recorder window;
    std::vector<std::uint8_t> fromHost; // what the card's modem received

    void SetUp() override {
        platform::ResetMessagesForTesting();
        kernel.InsertCard(1, card.Card(kBase));
        card.onHostBytes = [this](const std::uint8_t* d, std::size_t n) { fromHost.insert(fromHost.end(), d, d + n); };
        card.SetIndexed(0x20, 150);
        card.SetIndexed(0x21, 130);
        UseInProcessDriver(host);
    }
    void TearDown() override { SetChannelFactory(nullptr); }

    PIAHANDLE Open() {
        PIAHANDLE h = nullptr;
        EXPECT_EQ(PIAOpen(&h, window.Handle()), 0u);
        return h;
    }
    // The modem sends: into the card's receiver, and the kernel runs what that queued.
    void ModemSends(const std::uint8_t* data, std::size_t n) {
        card.ToHost(data, n);
        host.Pump();
    }
    void ModemSends(const std::vector<std::uint8_t>& b) { ModemSends(b.data(), b.size()); }
    static std::uint16_t Flags(PIAHANDLE h) {
        const auto* r = static_cast<const std::uint8_t*>(h);
        return static_cast<std::uint16_t>(r[PIA_RECORD_FLAGS] | (r[PIA_RECORD_FLAGS + 1] << 8));
    }
    // A packet as the card sends it: length (LSB first), text, XOR of everything before.
    static std::vector<std::uint8_t> Packet(const std::string& text) {
        const std::size_t L = text.size() + 3;
        std::vector<std::uint8_t> p(L - 1);
        p[0] = static_cast<std::uint8_t>(L & 0xFF);
        p[1] = static_cast<std::uint8_t>(L >> 8);
        for (std::size_t i = 0; i < text.size(); ++i)
            p[2 + i] = static_cast<std::uint8_t>(text[i]);
        std::uint8_t x = 0;
        for (auto b : p)
            x ^= b;
        p.push_back(x);
        return p;
    }
};

} // namespace rpzdrv32::test
