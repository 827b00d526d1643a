#pragma once
// The modem's boot loader. Stage 1 is the boot ROM listening at 19200 baud; the
// image it is sent and started is the second-stage loader, which listens at 38400
// baud (stage 2) and starts the service image it is sent.
//
// Blocks: sync 0xFE 0xFB; run 0xFE 0xFF; bank select 0xFE 0xFC b (b = bank * 8);
// page 0xFE p (0-127), 256 bytes, XOR of the 258 preceding bytes. A sync, bank
// select or page is acknowledged with 0xFE, the block's second byte, and a status
// byte (0 = accepted), in one write; a refused block gets 0xFD instead of 0xFE.
// The fast loader leaves the syncs before SimOptions::fastLoaderAnswerSync unanswered.
#include <chrono>

#include "ModeHandler.h"

namespace modemsim {

class BootLoaderMode : public ModeHandler {
public:
    BootLoaderMode(ModemContext& context, int stage, bool fastLoader);
    SimMode Mode() const override { return fastLoader_ ? SimMode::FastLoader : SimMode::BootLoader; }
    int Baud() const override { return stage_ == 1 ? 19200 : 38400; }
    void OnBytes(const std::uint8_t* data, std::size_t n) override;
    void OnTick() override;

    static constexpr int kPageBlockLength = 259;
    static constexpr int kBanks = 4; // 128 KB page store
    // A pause after which a partly received block is given up.
    static constexpr std::chrono::milliseconds kBlockGap{150};

private:
    void Acknowledge(std::uint8_t code, bool accepted, std::uint8_t status);

    int stage_;
    bool fastLoader_;
    int bank_ = 0;
    int syncsHeard_ = 0;
    Bytes pending_;
    ModemContext::Clock::time_point lastByte_{};
};

} // namespace modemsim
