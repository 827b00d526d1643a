#include "BootLoaderMode.h"

#include <algorithm>

namespace modemsim {

BootLoaderMode::BootLoaderMode(ModemContext& context, int stage, bool fastLoader)
    : ModeHandler(context), stage_(stage == 2 ? 2 : 1), fastLoader_(fastLoader) {}

void BootLoaderMode::Acknowledge(std::uint8_t code, bool accepted, std::uint8_t status) {
    if (!accepted) ++ctx_.Record().naksSent;
    ctx_.Reply(Bytes{static_cast<std::uint8_t>(accepted ? 0xFE : 0xFD), code, status});
}

void BootLoaderMode::OnTick() {
    if (!pending_.empty() && ctx_.Now() - lastByte_ > kBlockGap) pending_.clear();
}

void BootLoaderMode::OnBytes(const std::uint8_t* data, std::size_t n) {
    // The host sends each block in one go; after a pause, a half block left over
    // from line noise is dropped so that it cannot swallow the next real block.
    const auto now = ctx_.Now();
    if (!pending_.empty() && now - lastByte_ > kBlockGap) pending_.clear();
    lastByte_ = now;
    pending_.insert(pending_.end(), data, data + n);
    while (!pending_.empty()) {
        if (pending_[0] != 0xFE) {
            auto next = std::find(pending_.begin() + 1, pending_.end(), static_cast<std::uint8_t>(0xFE));
            pending_.erase(pending_.begin(), next);
            continue;
        }
        if (pending_.size() < 2) return;
        const std::uint8_t code = pending_[1];
        if (code == 0xFB) { // sync: a new image follows
            pending_.erase(pending_.begin(), pending_.begin() + 2);
            // A fast loader that is still busy starting up misses the first syncs.
            if (fastLoader_ && ++syncsHeard_ < ctx_.Options().fastLoaderAnswerSync) continue;
            CommandFaults f = ctx_.BeginCommand();
            if (f.powerLoss) return ctx_.PowerLoss();
            ++ctx_.Record().bootSyncs;
            ctx_.Record().loadedPages[static_cast<std::size_t>(stage_)].clear();
            bank_ = 0;
            Acknowledge(0xFB, !f.nak, f.nak ? 1 : 0);
        } else if (code == 0xFF) { // run: start the loaded image; not acknowledged
            pending_.erase(pending_.begin(), pending_.begin() + 2);
            CommandFaults f = ctx_.BeginCommand();
            if (f.powerLoss) return ctx_.PowerLoss();
            if (ctx_.Record().loadedPages[static_cast<std::size_t>(stage_)].empty())
                continue; // nothing to run
            ctx_.Record().Add(ctx_.Record().bootRuns, stage_);
            if (stage_ == 1) {
                ctx_.SwitchMode(SimMode::BootLoader, 2);
            } else {
                ctx_.SwitchMode(SimMode::Service);
            }
            pending_.clear();
            return;
        } else if (code == 0xFC) { // bank select
            if (pending_.size() < 3) return;
            const std::uint8_t b = pending_[2];
            pending_.erase(pending_.begin(), pending_.begin() + 3);
            CommandFaults f = ctx_.BeginCommand();
            if (f.powerLoss) return ctx_.PowerLoss();
            const bool valid = b % 8 == 0 && b / 8 < kBanks;
            if (valid && !f.nak) bank_ = b / 8;
            Acknowledge(0xFC, valid && !f.nak, valid && !f.nak ? 0 : 1);
        } else if (code < 0x80) { // page
            if (pending_.size() < static_cast<std::size_t>(kPageBlockLength)) return;
            std::uint8_t x = 0;
            for (int i = 0; i < kPageBlockLength - 1; ++i)
                x ^= pending_[static_cast<std::size_t>(i)];
            const bool checksumOk = x == pending_[kPageBlockLength - 1];
            BootPageRecord page;
            page.stage = stage_;
            page.page = bank_ * 128 + code;
            std::copy(pending_.begin() + 2, pending_.begin() + 258, page.data.begin());
            pending_.erase(pending_.begin(), pending_.begin() + kPageBlockLength);
            CommandFaults f = ctx_.BeginCommand();
            if (f.powerLoss) return ctx_.PowerLoss();
            const bool accepted = checksumOk && !f.nak;
            if (accepted) {
                ctx_.Record().loadedPages[static_cast<std::size_t>(stage_)][page.page] = page.data;
                ctx_.Record().Add(ctx_.Record().bootPages, page);
                if (ctx_.Record().firstBootPageAt == ModemContext::Clock::time_point{}) {
                    ctx_.Record().firstBootPageAt = ctx_.Now();
                    ctx_.Record().receivedBeforeBoot = ctx_.Record().receivedAtBaud;
                }
            }
            Acknowledge(code, accepted, accepted ? 0 : 1);
        } else {
            pending_.erase(pending_.begin()); // not a block; look for the next 0xFE
        }
    }
}

} // namespace modemsim
