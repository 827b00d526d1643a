#pragma once
// The simulated modem without its line: operating mode, memory, faults and record.
// Bytes come in with the baud rate they were sent at and go out through a sink at
// the modem's own rate, so any transport can carry them (the pseudo-terminal of
// Simulator, or an in-process UART). Not thread-safe: the owner serialises calls.
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "LineCodec.h"
#include "ModeHandler.h"
#include "ModemMemory.h"
#include "SimOptions.h"
#include "SimRecord.h"

namespace modemsim {

class ModemEngine : private ModemContext {
public:
    // Receives every write of the modem (after the reply faults) and the baud rate the
    // modem sends it at (0 when it does not send).
    using Sink = std::function<void(const Bytes& bytes, int modemBaud)>;

    explicit ModemEngine(SimOptions options);
    ~ModemEngine() override;

    // Lays out the memory (or loads it from the state file) and enters the starting
    // mode. False with a message when that fails.
    bool Initialise(std::string& error);
    void SetSink(Sink sink) { sink_ = std::move(sink); }

    // Bytes from the line, sent at sentAtBaud: what the modem's UART makes of them
    // goes to the current mode (0 or an unusual rate: nothing gets through).
    void Receive(const std::uint8_t* data, std::size_t n, int sentAtBaud);
    // Timers of the current mode; saves the state file a little after changes.
    void Tick();
    // Saves the state file now if the memory changed.
    void SaveState();

    SimMode Mode() const;
    int Baud() const; // rate the modem listens and sends at now; 0 when it does not
    int BootStage() const;
    void SetMode(SimMode mode, int stage = 1);
    void SetFaults(const FaultOptions& faults);
    // Another modem on the line (ModemSwap.cpp): the one there is taken away (its
    // state file saved) and a fresh one with these options takes its place, its
    // memory laid out anew and its record empty; `present` false leaves the line
    // empty (nothing answers) until a modem is put on again.
    bool PutModem(SimOptions options, std::string& error);
    void TakeModemAway();
    bool Present() const { return handler_ != nullptr; }

    ModemMemory& Memory() override { return memory_; }
    binprotocol::BinPeer& RsxPeer() override;
    // The RSx side when it has been made (an RSx mode ran or was asked for), else null.
    const binprotocol::BinPeer* RsxPeerIfMade() const { return rsx_.get(); }
    const ModemMemory& Memory() const { return memory_; }
    SimRecord& Record() override { return record_; }
    const SimRecord& Record() const { return record_; }
    const SimOptions& Options() const override { return options_; }
    // Marks the memory changed (for the state file).
    void MemoryChanged() override;

private:
    // ModemContext, for the mode handlers.
    void Reply(const Bytes& bytes) override;
    CommandFaults BeginCommand() override;
    bool WriteBudget(std::size_t n, std::size_t& allowed) override;
    void PowerLoss() override;
    void SwitchMode(SimMode mode, int stage) override;
    bool SwitchPending() const override { return switchPending_; }
    Clock::time_point Now() const override { return Clock::now(); }

    void ApplyPendingMode();
    // FaultOptions::radAtRestart: the configuration's own RAD number is set back.
    void PutRadBack();

    SimOptions options_; // its faults are the ones in force
    ModemMemory memory_;
    std::unique_ptr<binprotocol::BinPeer> rsx_;
    SimRecord record_;
    std::unique_ptr<ModeHandler> handler_;
    int stage_ = 1;
    bool switchPending_ = false;
    SimMode pendingMode_ = SimMode::BootLoader;
    int pendingStage_ = 1;
    Sink sink_;
    std::mt19937 rng_;
    int replies_ = 0;
    int commands_ = 0;
    std::size_t writtenBytes_ = 0;
    bool dirty_ = false;
    Clock::time_point lastChange_{};
};

} // namespace modemsim
