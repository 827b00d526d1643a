#pragma once
// An RSx modem in its configuration download, firmware download or factory mode,
// speaking the binary line protocol through the embedded modem side of the
// binary-protocol library. The modem's RSx memory (RAD number, software
// information, volume A, firmware store, flash) belongs to the engine and outlives
// mode changes. The modem listens at the protocol's current rate: 9600 baud at
// first, the rate the host asks for after a rate change, 9600 again after the
// protocol's fall-back time.
//
// Leaving the factory mode (after SimOptions::factoryExitRefusals refused
// requests) enters the configuration download mode; a firmware image accepted in
// the firmware download mode leaves the modem there.
#include "ModeHandler.h"

namespace binprotocol {
class BinPeer;
}

namespace modemsim {

class RsxMode : public ModeHandler {
public:
    RsxMode(ModemContext& context, SimMode mode);
    SimMode Mode() const override;
    int Baud() const override { return static_cast<int>(rate_); }
    void OnBytes(const std::uint8_t* data, std::size_t n) override;
    void OnTick() override;

private:
    void Send(const std::vector<std::uint8_t>& bytes, std::uint32_t newRate, std::uint32_t busyMs);
    void NoteMode();

    binprotocol::BinPeer& peer_;
    std::uint32_t rate_;
    SimMode lastMode_;
    ModemContext::Clock::time_point lastTick_;
};

} // namespace modemsim
