/*
 * Carries service traffic between the simulated card's link and a serial modem engine, and decides
 * from the card's hold and select bits what the modem runs. Card callbacks bring in host bytes and
 * hold-line changes; stage_ says where the bytes go: into boot memory while held, nowhere under
 * the flash firmware, otherwise through packet assembly to the loader or the engine. Run picks the
 * stage when the hold ends. Engine output comes back through the sink, is cut into serial frames
 * and leaves as card packets.
 */
#include "PcCardModem.h"

#include <algorithm>
#include <cstring>

namespace modemsim {

namespace {

constexpr std::size_t kLeadingZeros = 64;
constexpr std::size_t kStartBlock = 565;
constexpr std::uint8_t kStartTail[5] = {0xEA, 0x00, 0x00, 0x40, 0x00};
constexpr std::size_t kMaxPacket = 644;
// The boot memory holds what the processor can run; more is dropped.
constexpr std::size_t kBootMemory = 4096;

// Rewrites one 8-byte directory entry: the offset in bytes 0 to 3 and the size in bytes 5 and 6,
// low byte first. Byte 4 is read back and kept. The entry for code 27 starts 27 * 8 = 216 bytes
// into the directory.
void Entry(ModemMemory& m, int code, std::uint32_t offset, std::uint16_t size) {
    const std::uint32_t at = kItemDirectory + static_cast<std::uint32_t>(code) * 8;
    const Bytes old = m.Read(at, 8);
    const std::uint8_t e[8] = {static_cast<std::uint8_t>(offset),       static_cast<std::uint8_t>(offset >> 8),
                               static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24),
                               old[4],                                  static_cast<std::uint8_t>(size),
                               static_cast<std::uint8_t>(size >> 8),    0};
    m.Store(at, e, 8);
}

} // namespace

// Must run only once on a given memory. The item with code 27 moves from 0x22-0x43 to 0x29-0x4A,
// and as these ranges overlap, a second run would copy bytes already shifted.
void PlaceCardItems(ModemMemory& memory) {
    struct Move {
        int code;
        std::uint32_t from, to;
        std::uint16_t size;
    };
    for (const Move& mv : {Move{27, 0x22, 0x29, 34}, Move{18, 0x98, 0x6C, 1}, Move{19, 0x99, 0x6D, 1},
                           Move{20, 0x9A, 0x6E, 3}}) {
        const Bytes value = memory.Read(kItemBase + mv.from, mv.size);
        memory.Store(kItemBase + mv.to, value.data(), value.size());
        Entry(memory, mv.code, mv.to, mv.size);
    }
}

// The length counts its own two bytes and the check byte. "IWM:" gives L = 4 + 3 = 7 and the bytes
// 07 00 49 57 4D 3A 6E. A frame over 641 characters is cut to fit kMaxPacket.
Bytes PcCardModem::EncodeCardPacket(const std::string& frame) {
    const std::size_t n = std::min(frame.size(), kMaxPacket - 3);
    const std::size_t L = n + 3;
    Bytes p(L);
    p[0] = static_cast<std::uint8_t>(L & 0xFF);
    p[1] = static_cast<std::uint8_t>(L >> 8);
    std::memcpy(p.data() + 2, frame.data(), n);
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < L - 1; ++i)
        x ^= p[i];
    p[L - 1] = x;
    return p;
}

PcCardModem::PcCardModem(rpzvdd::sim::SimModemCard& card, SimOptions options)
    : card_(card), engine_([&options] {
          options.mode = SimMode::Silent; // the flash firmware: nothing on the card's link
          options.pace = false;
          return options;
      }()) {
    // These callbacks and the sink hold `this`, so the modem must stay at one address and the card
    // must not raise them once it is gone.
    card_.onHostBytes = [this](const std::uint8_t* d, std::size_t n) { OnHostBytes(d, n); };
    card_.onBootControl = [this](std::uint8_t previous, std::uint8_t now) { OnBootControl(previous, now); };
    engine_.SetSink([this](const Bytes& bytes, int) { FromEngine(bytes); });
}

bool PcCardModem::Initialise(std::string& error) {
    const bool fresh = engine_.Options().stateFile.empty();
    if (!engine_.Initialise(error)) return false;
    // Only a modem with no state file named has its items moved, after the engine has set itself
    // up.
    if (fresh) PlaceCardItems(engine_.Memory());
    card_.SetReady(true);
    return true;
}

void PcCardModem::SetLinkQuality(int a, int b) {
    // Clamped because the register is one byte: 300 is stored as 255 instead of wrapping to 44.
    card_.SetIndexed(rpzvdd::sim::SimModemCard::kRegQualityA, static_cast<std::uint8_t>(std::clamp(a, 0, 255)));
    card_.SetIndexed(rpzvdd::sim::SimModemCard::kRegQualityB, static_cast<std::uint8_t>(std::clamp(b, 0, 255)));
}

void PcCardModem::Tick() {
    engine_.Tick();
    // The service image restarts the modem after a firmware download: its flash firmware runs.
    if (stage_ == Stage::Service && engine_.Mode() != SimMode::Service) stage_ = Stage::Firmware;
}

void PcCardModem::OnBootControl(std::uint8_t previous, std::uint8_t now) {
    using Card = rpzvdd::sim::SimModemCard;
    // Only a change of the hold bit acts; a write that alters just the select bit has no effect
    // until Run reads that bit at the next release.
    const bool wasHeld = previous & Card::kBootHold, held = now & Card::kBootHold;
    if (held && !wasHeld) {
        stage_ = Stage::Held;
        card_.SetReady(false);
        bootMemory_.clear();
        // The engine is silenced here, and the loader stage relies on it: Run sets no engine mode
        // for that stage.
        engine_.SetMode(SimMode::Silent);
    } else if (!held && wasHeld) {
        Run();
    }
}

void PcCardModem::Run() {
    using Card = rpzvdd::sim::SimModemCard;
    ++boots_;
    // Half-received packets from before the hold must not be joined to bytes that come after it.
    fromHost_.clear();
    fromEngine_.clear();
    const bool select = card_.Indexed(Card::kRegBootControl) & Card::kBootSelect;
    // The size is tested first, so the iterators five bytes before the end are valid. The block is
    // 560 zero bytes and the five tail bytes.
    const bool startBlock =
        bootMemory_.size() == kStartBlock && std::equal(kStartTail, kStartTail + 5, bootMemory_.end() - 5) &&
        std::all_of(bootMemory_.begin(), bootMemory_.end() - 5, [](std::uint8_t b) { return b == 0; });
    const bool loader = bootMemory_.size() > kLeadingZeros &&
                        std::all_of(bootMemory_.begin(), bootMemory_.begin() + kLeadingZeros,
                                    [](std::uint8_t b) { return b == 0; });
    // The start block has to be tested before the loader, because its leading zeros satisfy the
    // loader test too. imageBytes_ survives a hold and is reset only by a new loader, so a loaded
    // image can be started again.
    if (select && startBlock && imageBytes_ > 0) {
        stage_ = Stage::Service;
        engine_.SetMode(SimMode::Service);
    } else if (select && loader) {
        stage_ = Stage::Loader;
        loaderBytes_ = bootMemory_.size() - kLeadingZeros;
        imageBytes_ = 0;
    } else {
        stage_ = Stage::Firmware;
        engine_.SetMode(SimMode::Silent);
    }
    bootMemory_.clear();
    card_.SetReady(true);
}

void PcCardModem::OnHostBytes(const std::uint8_t* data, std::size_t n) {
    if (stage_ == Stage::Held) {
        // With 4000 bytes held and 200 arriving, room is 96 and the other 104 are dropped.
        const std::size_t room = kBootMemory - std::min(kBootMemory, bootMemory_.size());
        bootMemory_.insert(bootMemory_.end(), data, data + std::min(n, room));
        return;
    }
    if (stage_ == Stage::Firmware) return;
    fromHost_.insert(fromHost_.end(), data, data + n);
    // Whole packets out of the link's bytes; a length no packet has drops the bytes seen so far.
    while (fromHost_.size() >= 2) {
        const std::size_t L = static_cast<std::size_t>(fromHost_[0] | (fromHost_[1] << 8));
        if (L < 3 || L > kMaxPacket) {
            fromHost_.clear();
            return;
        }
        // An incomplete packet stays in fromHost_ for the next call.
        if (fromHost_.size() < L) return;
        // The check byte is included, so an intact packet XORs to 0.
        std::uint8_t x = 0;
        for (std::size_t i = 0; i < L; ++i)
            x ^= fromHost_[i];
        const std::string text(fromHost_.begin() + 2, fromHost_.begin() + static_cast<std::ptrdiff_t>(L - 1));
        // Taken out before the check, so a damaged packet is skipped too and the loop moves on to
        // the next one.
        fromHost_.erase(fromHost_.begin(), fromHost_.begin() + static_cast<std::ptrdiff_t>(L));
        if (x != 0) continue; // damaged: the host will send it again
        if (stage_ == Stage::Loader) {
            LoaderPacket(text);
        } else if (stage_ == Stage::Service) {
            const Bytes serial = EncodeServicePacket(text);
            // The engine is given its own current rate, so the rate passed always matches the one
            // it reports.
            engine_.Receive(serial.data(), serial.size(), engine_.Baud());
        }
    }
}

void PcCardModem::LoaderPacket(const std::string& text) {
    // At least one data byte must follow the eight-character head, and other packets get no
    // answer. A text of 136 characters adds 128 to imageBytes_; Run only needs the sum to be above
    // zero.
    if (text.size() > 8 && text.compare(0, 2, "WM") == 0 && text[7] == ':') {
        imageBytes_ += text.size() - 8;
        ToHost(EncodeCardPacket("IWM:"));
    }
}

void PcCardModem::ToHost(const Bytes& b) {
    card_.ToHost(b.data(), b.size());
}

void PcCardModem::FromEngine(const Bytes& bytes) {
    // The service mode speaks the serial framing: its frames go on as card packets; its
    // acknowledgement packets have no counterpart on the card's link.
    fromEngine_.insert(fromEngine_.end(), bytes.begin(), bytes.end());
    std::size_t i = 0;
    while (i < fromEngine_.size()) {
        if (fromEngine_[i] != '^') {
            ++i;
            continue;
        }
        // Each break leaves i on the '^', so the erase at the end keeps the unfinished frame for
        // the next call.
        if (fromEngine_.size() - i < 3) break;
        if (fromEngine_[i + 1] != 0) {
            i += 3; // '^' '*' CR or '^' '?' CR
            continue;
        }
        if (fromEngine_.size() - i < 4) break;
        // Here the length is high byte first, unlike on the card's link. It covers five bytes
        // before the text and two after it: L = 11 carries four characters, which become a card
        // packet of 7.
        const std::size_t L = static_cast<std::size_t>(fromEngine_[i + 2] * 256 + fromEngine_[i + 3]);
        if (L < 7 || L > kMaxPacket) {
            // An impossible length skips only this '^', so a real frame starting just after it is
            // still found.
            ++i;
            continue;
        }
        if (fromEngine_.size() - i < L) break;
        const std::string text(fromEngine_.begin() + static_cast<std::ptrdiff_t>(i + 5),
                               fromEngine_.begin() + static_cast<std::ptrdiff_t>(i + L - 2));
        ToHost(EncodeCardPacket(text));
        i += L;
    }
    fromEngine_.erase(fromEngine_.begin(), fromEngine_.begin() + static_cast<std::ptrdiff_t>(i));
}

} // namespace modemsim
