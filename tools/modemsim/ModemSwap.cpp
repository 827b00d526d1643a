// The modem on a line changes: one is taken away and another put on, as on the
// port of a production line.
#include "ModemEngine.h"
#include "Simulator.h"

#include "binprotocol/peer/BinPeer.h"

namespace modemsim {

void ModemEngine::TakeModemAway() {
    SaveState();
    handler_.reset(); // nothing answers; bytes from the line are lost
    switchPending_ = false;
}

bool ModemEngine::PutModem(SimOptions options, std::string& error) {
    TakeModemAway();
    options_ = std::move(options);
    memory_ = ModemMemory();
    rsx_.reset();
    record_ = SimRecord();
    stage_ = 1;
    pendingStage_ = 1;
    rng_.seed(options_.faults.seed);
    replies_ = 0;
    commands_ = 0;
    writtenBytes_ = 0;
    dirty_ = false;
    return Initialise(error);
}

void Simulator::TakeModemAway() {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.TakeModemAway();
    changed_.notify_all();
}

bool Simulator::PutModem(const SimOptions& options, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string message;
    const bool ok = engine_.PutModem(options, message);
    if (!ok && error) *error = message;
    changed_.notify_all();
    return ok;
}

} // namespace modemsim
