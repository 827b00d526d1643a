#pragma once
// One operating mode of the simulated modem. The simulator feeds each handler the
// bytes the modem's UART received at the handler's baud rate and calls it
// periodically; the handler answers through its ModemContext. Mode changes asked for
// by a handler take effect after it returns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "LineCodec.h"
#include "SimOptions.h"
#include "SimRecord.h"

namespace binprotocol {
class BinPeer;
}

namespace modemsim {

class ModemMemory;

// Faults that apply to one command the modem has accepted.
struct CommandFaults {
    bool nak = false;       // refuse it with a negative acknowledgement
    bool st00 = false;      // answer "ST00" alone
    bool powerLoss = false; // lose power before carrying it out
};

class ModemContext {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~ModemContext() = default;
    // One write to the line (subject to the reply faults, the host's line setting and pacing).
    virtual void Reply(const Bytes& bytes) = 0;
    // Counts one accepted command and tells which faults apply to it.
    virtual CommandFaults BeginCommand() = 0;
    // Accounts n bytes about to be written to memory; allowed receives how many of
    // them reach the memory. True when the power fails after those bytes.
    virtual bool WriteBudget(std::size_t n, std::size_t& allowed) = 0;
    // The power fails now: the modem restarts in the fault's power-loss mode.
    virtual void PowerLoss() = 0;
    // Restart in another mode (stage 2 of the boot loader is its second-stage loader).
    virtual void SwitchMode(SimMode mode, int stage = 1) = 0;
    virtual bool SwitchPending() const = 0;
    virtual ModemMemory& Memory() = 0;
    // The RSx side of the modem (binary protocol and its memory), made on first use.
    virtual binprotocol::BinPeer& RsxPeer() = 0;
    virtual void MemoryChanged() = 0;
    virtual SimRecord& Record() = 0;
    virtual const SimOptions& Options() const = 0;
    virtual Clock::time_point Now() const = 0;
};

class ModeHandler {
public:
    explicit ModeHandler(ModemContext& context) : ctx_(context) {}
    virtual ~ModeHandler() = default;
    ModeHandler(const ModeHandler&) = delete;
    ModeHandler& operator=(const ModeHandler&) = delete;

    virtual SimMode Mode() const = 0;
    // The baud rate the modem's UART runs at in this mode; 0 when it does not listen.
    virtual int Baud() const = 0;
    virtual void OnBytes(const std::uint8_t* data, std::size_t n) = 0;
    virtual void OnTick() {}

protected:
    ModemContext& ctx_;
};

// The handler for a mode; stage selects the boot loader's stage (1 or 2).
std::unique_ptr<ModeHandler> CreateModeHandler(SimMode mode, int stage, ModemContext& context);

} // namespace modemsim
