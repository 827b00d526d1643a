/*
 * Connects the line to the binary-protocol peer, which keeps the protocol state and makes the
 * answers. OnBytes feeds it received bytes and OnTick tells it how much time has passed; both pass
 * its output to Send, which waits, replies and then changes rate_. The peer is borrowed from the
 * context, so the constructor sets it to the requested mode.
 */
#include "RsxMode.h"

#include "binprotocol/peer/BinPeer.h"

#include <thread>

namespace modemsim {

RsxMode::RsxMode(ModemContext& context, SimMode mode)
    : ModeHandler(context), peer_(context.RsxPeer()), rate_(0), lastMode_(mode), lastTick_(context.Now()) {
    if (mode == SimMode::RsxFactory) {
        peer_.SetFactory(true, ctx_.Options().factoryExitRefusals);
    } else {
        peer_.SetFactory(false);
        peer_.SetDownloadMode(mode == SimMode::RsxFirmware ? binprotocol::BinMode::FirmwareDownload
                                                           : binprotocol::BinMode::ConfigDownload);
    }
    peer_.SetSectorEraseMs(static_cast<std::uint32_t>(ctx_.Options().rsxSectorEraseMs));
    rate_ = peer_.Rate();
}

// Asked of the peer each time, since requests can change its mode; factory mode takes precedence
// over the download mode.
SimMode RsxMode::Mode() const {
    if (peer_.Factory()) return SimMode::RsxFactory;
    return peer_.DownloadMode() == binprotocol::BinMode::FirmwareDownload ? SimMode::RsxFirmware
                                                                          : SimMode::RsxConfig;
}

void RsxMode::NoteMode() {
    const SimMode now = Mode();
    // Only changes are recorded here; the mode given to the constructor is not.
    if (now == lastMode_) return;
    lastMode_ = now;
    ctx_.Record().Add(ctx_.Record().modes, now);
}

void RsxMode::Send(const std::vector<std::uint8_t>& bytes, std::uint32_t newRate, std::uint32_t busyMs) {
    // An erase keeps the modem busy before it answers; nothing crosses the line then.
    if (busyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
    // The answer leaves at the rate the line had; only then does the modem switch.
    if (!bytes.empty()) ctx_.Reply(bytes);
    // Zero means the rate stays as it is.
    if (newRate != 0) rate_ = newRate;
}

void RsxMode::OnBytes(const std::uint8_t* data, std::size_t n) {
    binprotocol::PeerOutput out = peer_.Feed(std::span<const std::uint8_t>(data, n));
    Send(out.bytes, out.newRate, out.busyMs);
    // Taken after Send, so an erase wait is not counted as elapsed time at the next tick.
    lastTick_ = ctx_.Now();
    NoteMode();
}

void RsxMode::OnTick() {
    const auto now = ctx_.Now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick_).count();
    // lastTick_ stays put here, so short ticks add up: at 0.4 ms apart, the third reports 1 ms.
    if (ms <= 0) return;
    lastTick_ = now;
    binprotocol::PeerOutput out = peer_.Elapse(static_cast<std::uint32_t>(ms));
    Send(out.bytes, out.newRate, out.busyMs);
}

} // namespace modemsim
