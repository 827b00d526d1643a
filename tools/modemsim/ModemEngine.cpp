#include "ModemEngine.h"

#include "SampleVolumes.h"

#include "binprotocol/peer/BinPeer.h"

#include <thread>
#include <unistd.h>

namespace modemsim {

ModemEngine::ModemEngine(SimOptions options) : options_(std::move(options)), rng_(options_.faults.seed) {}

ModemEngine::~ModemEngine() = default;

binprotocol::BinPeer& ModemEngine::RsxPeer() {
    // The peer belongs to the engine and not to a handler, so its contents survive mode changes.
    if (!rsx_) {
        rsx_ = std::make_unique<binprotocol::BinPeer>();
        rsx_->SetRad(options_.rad);
        // The software information names the model in its last field.
        std::string info = "RSx radio modem;3.10;" + options_.model;
        if (!rsx_->SetSwInfo(info)) rsx_->SetSwInfo(binprotocol::BinPeer::kDefaultSwInfo);
    }
    return *rsx_;
}

bool ModemEngine::Initialise(std::string& error) {
    bool loaded = false;
    // A state file that does not exist yet is no error: fresh memory is laid out and marked dirty,
    // so that a later save creates the file. One that exists but cannot be loaded stops the start,
    // which leaves it as it is.
    if (!options_.stateFile.empty() && ::access(options_.stateFile.c_str(), F_OK) == 0) {
        if (!memory_.Load(options_.stateFile, error)) return false;
        loaded = true;
    }
    if (!loaded && !memory_.Initialise(options_, error)) return false;
    dirty_ = !loaded && !options_.stateFile.empty();
    stage_ = options_.mode == SimMode::FastLoader ? 2 : 1;
    handler_ = CreateModeHandler(options_.mode, stage_, *this);
    record_.Add(record_.modes, options_.mode);
    return true;
}

void ModemEngine::Receive(const std::uint8_t* data, std::size_t n, int sentAtBaud) {
    if (!handler_ || n == 0) return;
    const int listen = handler_->Baud();
    if (listen <= 0 || sentAtBaud <= 0) return;
    Bytes in(data, data + n);
    if (sentAtBaud != listen) in = GarbleForBaud(in, sentAtBaud, listen);
    // bytesReceived counts what the UART made of the bytes, receivedAtBaud what was sent; the two
    // differ when the rates do.
    record_.bytesReceived += in.size();
    record_.receivedAtBaud[sentAtBaud] += n;
    if (!in.empty()) handler_->OnBytes(in.data(), in.size());
    ApplyPendingMode();
}

void ModemEngine::Tick() {
    if (!handler_) return;
    handler_->OnTick();
    ApplyPendingMode();
    // Each further change restarts the 200 ms, so a burst of writes leads to one save of the whole
    // flash and not to one per write.
    if (dirty_ && Clock::now() - lastChange_ > std::chrono::milliseconds(200)) SaveState();
}

void ModemEngine::SaveState() {
    if (options_.stateFile.empty() || !dirty_) return;
    std::string error;
    // After a failed save dirty_ stays set, so the next Tick tries again.
    if (memory_.Save(options_.stateFile, error)) dirty_ = false;
}

SimMode ModemEngine::Mode() const {
    return handler_ ? handler_->Mode() : options_.mode;
}

int ModemEngine::Baud() const {
    return handler_ ? handler_->Baud() : 0;
}

int ModemEngine::BootStage() const {
    const SimMode m = Mode();
    return (handler_ && (m == SimMode::BootLoader || m == SimMode::FastLoader)) ? stage_ : 0;
}

void ModemEngine::SetMode(SimMode mode, int stage) {
    // Before Initialise only the starting mode can be chosen; the stage is dropped because
    // Initialise derives it from the mode.
    if (!handler_) {
        options_.mode = mode;
        return;
    }
    SwitchMode(mode, stage);
    ApplyPendingMode();
}

void ModemEngine::SetFaults(const FaultOptions& faults) {
    options_.faults = faults;
    rng_.seed(faults.seed);
    // The fault options number replies, commands and bytes from here on: reply 1 is the next one.
    replies_ = 0;
    commands_ = 0;
    writtenBytes_ = 0;
}

void ModemEngine::MemoryChanged() {
    dirty_ = true;
    lastChange_ = Clock::now();
}

namespace {

// The byte of an n-byte reply that FaultOptions::corruptByte names.
std::size_t CorruptIndex(int at, std::size_t n) {
    // Needs n > 0. Indexes wrap around, and negative ones count from the end: with n = 5, 1 gives
    // 1, 7 gives 2, -1 gives 4 and -6 gives 4 again. The middle marker must be tested first, or it
    // would be taken as an index.
    if (at == FaultOptions::kMiddleByte) return n / 2;
    const auto size = static_cast<long long>(n);
    const long long i = at >= 0 ? at % size : size - 1 - (-1LL - at) % size;
    return static_cast<std::size_t>(i);
}

} // namespace

void ModemEngine::Reply(const Bytes& bytes) {
    const FaultOptions& f = options_.faults;
    ++replies_;
    record_.Add(record_.replies, ReplyRecord{Mode(), static_cast<int>(record_.commands.size()), bytes.size(),
                                             record_.bootSyncs, record_.bytesReceived});
    if (f.silent || (f.silentAfterReplies > 0 && replies_ > f.silentAfterReplies)) return;
    if (f.dropReply == replies_) return;
    Bytes out;
    out.reserve(bytes.size());
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (std::uint8_t b : bytes) {
        if (f.dropRate > 0 && chance(rng_) < f.dropRate) continue;
        if (f.corruptRate > 0 && chance(rng_) < f.corruptRate)
            b ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
        out.push_back(b);
    }
    if (f.corruptReply == replies_ && !out.empty()) out[CorruptIndex(f.corruptByte, out.size())] ^= f.corruptMask;
    const int delay = f.delayAllMs + (f.delayReply == replies_ ? f.delayMs : 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (out.empty()) return;
    if (record_.firstReplyAt == Clock::time_point{}) record_.firstReplyAt = Now();
    record_.bytesSent += out.size();
    record_.sentAtBaud[Baud()] += out.size();
    if (sink_) sink_(out, Baud());
}

CommandFaults ModemEngine::BeginCommand() {
    const FaultOptions& f = options_.faults;
    ++commands_;
    CommandFaults c;
    c.powerLoss = f.powerLossAtCommand == commands_;
    // With nakEvery = 3, commands 3, 6, 9 and so on are refused.
    c.nak = f.nakCommand == commands_ || (f.nakEvery > 0 && commands_ % f.nakEvery == 0);
    c.st00 = f.st00Command == commands_;
    return c;
}

bool ModemEngine::WriteBudget(std::size_t n, std::size_t& allowed) {
    allowed = n;
    if (options_.faults.powerLossAfterWriteBytes <= 0) return false;
    const auto limit = static_cast<std::size_t>(options_.faults.powerLossAfterWriteBytes);
    if (writtenBytes_ >= limit) {
        allowed = 0;
        return true;
    }
    // With a limit of 100 and 90 bytes written, a write of 16 gets 10 and reports the power
    // failure. A write of exactly 10 is allowed in full and reports it as well.
    allowed = std::min(n, limit - writtenBytes_);
    writtenBytes_ += allowed;
    return writtenBytes_ >= limit;
}

void ModemEngine::PowerLoss() {
    ++record_.powerLosses;
    // The fault fires once: after the restart the modem behaves normally.
    options_.faults.powerLossAfterWriteBytes = 0;
    options_.faults.powerLossAtCommand = 0;
    SwitchMode(options_.faults.powerLossMode, 1);
}

void ModemEngine::SwitchMode(SimMode mode, int stage) {
    // A second request before the switch is applied replaces the first.
    switchPending_ = true;
    pendingMode_ = mode;
    pendingStage_ = stage;
}

void ModemEngine::ApplyPendingMode() {
    if (!switchPending_) return;
    switchPending_ = false;
    stage_ = pendingMode_ == SimMode::FastLoader ? 2 : pendingStage_;
    if (pendingMode_ == SimMode::BootLoader && stage_ == 1 && options_.faults.radAtRestart) PutRadBack();
    handler_ = CreateModeHandler(pendingMode_, stage_, *this);
    record_.Add(record_.modes, pendingMode_);
}

void ModemEngine::PutRadBack() {
    Bytes a = memory_.Read(kVolumeAAddress, kVolumeASize);
    Bytes b = memory_.Read(kVolumeBAddress, kVolumeBSize);
    std::string error;
    // Volumes that no longer mount (a write broken off) are left as they are.
    if (!StoreOwnRad(a, b, options_.faults.radAtRestart, error)) return;
    memory_.Store(kVolumeAAddress, a.data(), a.size());
    memory_.Store(kVolumeBAddress, b.data(), b.size());
    MemoryChanged();
}

} // namespace modemsim
