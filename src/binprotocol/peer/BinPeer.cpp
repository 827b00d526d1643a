/*
 * Simulates the modem end of the line protocol: received bytes pass through a frame parser,
 * complete frames are run as commands, and the bytes the parser rejects as noise are searched for
 * the text probe. Feed gathers the answers, the work time and a possible new rate in one
 * PeerOutput, while Elapse handles the return to the base rate after silence. Configuration and
 * firmware transfers keep their state between frames: a Begin command opens one, data and End
 * commands are refused without it, and End compares a checksum before accepting the result. Mode
 * checks come before a transfer or flash command looks at its payload.
 */
#include "binprotocol/peer/BinPeer.h"

#include <algorithm>
#include <cstring>

namespace binprotocol {

namespace {
// Longest probe text collected before it is given up, so that endless noise after a '^' can't grow
// the buffer.
constexpr std::size_t kProbeLineMax = 64;

// A reply payload made of the status byte alone.
std::vector<std::uint8_t> Status(BinStatus s) {
    return {static_cast<std::uint8_t>(s)};
}
} // namespace

// The memories get their full size here, and Reset refills them in place. Flash and firmware store
// start at 0xFF, the erased state in which Program accepts any data.
BinPeer::BinPeer()
    : swInfo_(kDefaultSwInfo), volumeA_(kVolumeASize, 0), fwStore_(kFirmwareCapacity, 0xFF),
      flash_(kFlashSize, 0xFF) {}

// The rate drops to the base rate without a PeerOutput to report it, so an owner whose line runs
// faster must move the line itself.
void BinPeer::Reset() {
    parser_.Reset();
    rate_ = kBaseRate;
    idleMs_ = 0;
    sectorEraseMs_ = 0;
    busyMs_ = 0;
    downloadMode_ = BinMode::ConfigDownload;
    factory_ = false;
    exitRefusals_ = 0;
    answerProbe_ = true;
    probeLine_.clear();
    rad_ = 0;
    swInfo_ = kDefaultSwInfo;
    std::memset(volumeA_.data(), 0, volumeA_.size());
    configStaging_.clear();
    configActive_ = false;
    configStores_ = 0;
    std::memset(fwStore_.data(), 0xFF, fwStore_.size());
    firmwareLength_ = 0;
    fwLength_ = 0;
    fwJava_ = false;
    fwActive_ = false;
    std::memset(flash_.data(), 0xFF, flash_.size());
    framesHandled_ = 0;
    probesAnswered_ = 0;
    sectorErases_ = 0;
}

// Factory is ignored as a value because it is held apart in factory_, which hides the download
// mode without overwriting it.
void BinPeer::SetDownloadMode(BinMode mode) {
    if (mode == BinMode::ConfigDownload || mode == BinMode::FirmwareDownload) downloadMode_ = mode;
}

// A negative count is taken as 0. With 2, ExitFactory is answered Busy, Busy and then Ok.
void BinPeer::SetFactory(bool on, int exitRefusals) {
    factory_ = on;
    exitRefusals_ = exitRefusals < 0 ? 0 : exitRefusals;
}

// On refusal the previous text stays in place.
bool BinPeer::SetSwInfo(std::string_view text) {
    if (text.empty() || text.size() > kSwInfoMax || text.find('\0') != std::string_view::npos) return false;
    swInfo_.assign(text);
    return true;
}

PeerOutput BinPeer::Feed(std::span<const std::uint8_t> bytes) {
    PeerOutput out;
    std::vector<Frame> frames;
    std::vector<std::uint8_t> noise;
    // A byte at a time, so that nothing behind an answered rate change is taken.
    for (std::size_t i = 0; i < bytes.size() && out.newRate == 0; ++i) {
        frames.clear();
        noise.clear();
        parser_.Feed(bytes.subspan(i, 1), &frames, &noise);
        if (!noise.empty()) WatchNoise(noise, out.bytes);
        for (const Frame& f : frames) {
            // Any well-formed frame restarts the fall-back time, even one that Handle leaves
            // unanswered.
            idleMs_ = 0;
            std::uint32_t newRate = 0;
            std::vector<std::uint8_t> reply = Handle(f, newRate);
            out.bytes.insert(out.bytes.end(), reply.begin(), reply.end());
            if (newRate != 0) {
                out.newRate = newRate;
                rate_ = newRate;
                // Half a frame or probe collected at the old rate can't be continued at the new
                // one, so both collectors start afresh.
                parser_.Reset();
                probeLine_.clear();
            }
        }
    }
    // Handed over once and then cleared; several erases in one Feed add up, such as two at 500 ms
    // giving 1000.
    out.busyMs = busyMs_;
    busyMs_ = 0;
    return out;
}

PeerOutput BinPeer::Elapse(std::uint32_t ms) {
    PeerOutput out;
    // The sum stops at the largest 32-bit value; wrapping round would make a long silence look
    // short and delay the fall-back.
    idleMs_ = (idleMs_ > 0xFFFFFFFFu - ms) ? 0xFFFFFFFFu : idleMs_ + ms;
    if (rate_ != kBaseRate && idleMs_ >= kRateFallbackMs) {
        rate_ = kBaseRate;
        out.newRate = kBaseRate;
        parser_.Reset();
        probeLine_.clear();
    }
    return out;
}

void BinPeer::WatchNoise(std::span<const std::uint8_t> noise, std::vector<std::uint8_t>& out) {
    for (std::uint8_t raw : noise) {
        const char c = static_cast<char>(raw & 0x7F); // a 7-bit probe may arrive with its parity bit
        // A '^' starts over even in the middle of a line, so a broken probe doesn't spoil the one
        // sent after it.
        if (c == '^') {
            probeLine_.assign(1, c);
            continue;
        }
        if (probeLine_.empty()) continue;
        if (c != '\r') {
            // An overlong line is dropped whole, and what follows is skipped until the next '^'.
            if (probeLine_.size() >= kProbeLineMax)
                probeLine_.clear();
            else
                probeLine_.push_back(c);
            continue;
        }
        // A complete text frame; acknowledgements ("^*0") are too short to be a probe.
        const bool isFrame = probeLine_.size() >= 6;
        probeLine_.clear();
        if (!isFrame || !answerProbe_ || factory_) continue;
        const std::string_view reply =
            downloadMode_ == BinMode::FirmwareDownload ? kFirmwareProbeReply : kConfigProbeReply;
        out.insert(out.end(), reply.begin(), reply.end());
        ++probesAnswered_;
    }
}

// Factory mode refuses firmware commands even when the download mode beneath it is
// FirmwareDownload.
BinStatus BinPeer::NeedFirmwareMode() const {
    return (factory_ || downloadMode_ != BinMode::FirmwareDownload) ? BinStatus::WrongMode : BinStatus::Ok;
}

// Checks the range and every byte before changing anything, so a refused write leaves the memory
// as it was.
BinStatus BinPeer::Program(std::span<std::uint8_t> mem, std::uint32_t at,
                           std::span<const std::uint8_t> data) {
    // Subtracting from the size avoids the overflow that at + data.size() could have.
    if (at > mem.size() || data.size() > mem.size() - at) return BinStatus::BadAddress;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Programming can only turn ones into zeros. Over 0xF0, writing 0x30 works, but 0x0F would
        // leave 0x00 and is refused. Writing the same bytes again passes, so a frame repeated
        // after a lost answer still gets Ok.
        if ((mem[at + i] & data[i]) != data[i]) return BinStatus::NotErased;
    }
    for (std::size_t i = 0; i < data.size(); ++i)
        mem[at + i] &= data[i];
    return BinStatus::Ok;
}

// Java images go straight into their window of the flash, so erasing and programming them shows up
// in flash reads; other images have a store of their own.
std::span<std::uint8_t> BinPeer::FwTarget() {
    if (fwJava_) return std::span<std::uint8_t>(flash_).subspan(kJavaArea, kJavaAreaSize);
    return fwStore_;
}

// Runs one request and returns its encoded reply. newRate is only passed back here; Feed applies
// it after taking the reply.
std::vector<std::uint8_t> BinPeer::Handle(const Frame& f, std::uint32_t& newRate) {
    if (f.command & kReplyBit) return {}; // a reply is never for us
    ++framesHandled_;
    const std::span<const std::uint8_t> p = f.payload;
    std::vector<std::uint8_t> reply;
    // Puts the status in the first payload byte and repeats the request's sequence number, by
    // which the reply can be matched to its request.
    auto answer = [&](BinStatus s) {
        if (reply.empty())
            reply = Status(s);
        else
            reply[0] = static_cast<std::uint8_t>(s);
        return EncodeFrame(static_cast<std::uint8_t>(f.command | kReplyBit), f.seq, reply);
    };
    // Holds the place of the status byte, so result data can be appended before the status is
    // known.
    reply.push_back(0);

    switch (static_cast<BinCommand>(f.command)) {
    case BinCommand::Hello:
        reply.push_back(kProtocolVersion);
        reply.push_back(static_cast<std::uint8_t>(ModeFlag()));
        return answer(BinStatus::Ok);
    case BinCommand::GetMode:
        reply.push_back(static_cast<std::uint8_t>(ModeFlag()));
        return answer(BinStatus::Ok);
    // Outside factory mode this is also answered Ok, so repeating it does no harm.
    case BinCommand::ExitFactory:
        if (factory_ && exitRefusals_ > 0) {
            --exitRefusals_;
            return answer(BinStatus::Busy);
        }
        factory_ = false;
        return answer(BinStatus::Ok);
    case BinCommand::ReadRad:
        PutU32(reply, rad_);
        return answer(BinStatus::Ok);
    case BinCommand::ReadSwInfo:
        // The text goes out without a terminating zero; its length follows from the frame.
        reply.resize(1 + swInfo_.size());
        std::memcpy(reply.data() + 1, swInfo_.data(), swInfo_.size());
        return answer(BinStatus::Ok);
    case BinCommand::SetRate: {
        const std::uint32_t rate = p.size() == 1 ? RateForCode(p[0]) : 0;
        if (rate == 0) return answer(BinStatus::BadRate);
        newRate = rate;
        return answer(BinStatus::Ok);
    }
    case BinCommand::Bye:
        // At the base rate already, newRate stays 0 and Feed goes on with the remaining input.
        if (rate_ != kBaseRate) newRate = kBaseRate;
        return answer(BinStatus::Ok);

    // Starting again discards what was staged before. Volume A stays untouched until ConfigEnd
    // accepts the image.
    case BinCommand::ConfigBegin: {
        if (factory_ || downloadMode_ != BinMode::ConfigDownload) return answer(BinStatus::WrongMode);
        const std::uint32_t len = GetU32(p, 0);
        if (p.size() != 4 || len == 0 || len > kVolumeASize) return answer(BinStatus::BadLength);
        configStaging_.assign(len, 0);
        configActive_ = true;
        return answer(BinStatus::Ok);
    }
    case BinCommand::ConfigData: {
        if (factory_ || downloadMode_ != BinMode::ConfigDownload) return answer(BinStatus::WrongMode);
        if (!configActive_) return answer(BinStatus::NoTransfer);
        if (p.size() < 4) return answer(BinStatus::BadLength);
        const std::uint32_t off = GetU32(p, 0);
        const std::size_t n = p.size() - 4;
        // With 100 bytes announced, offset 90 takes 10 bytes but not 11.
        if (off > configStaging_.size() || n > configStaging_.size() - off)
            return answer(BinStatus::BadAddress);
        std::copy(p.begin() + 4, p.end(), configStaging_.begin() + off);
        return answer(BinStatus::Ok);
    }
    case BinCommand::ConfigEnd: {
        if (factory_ || downloadMode_ != BinMode::ConfigDownload) return answer(BinStatus::WrongMode);
        if (!configActive_) return answer(BinStatus::NoTransfer);
        if (p.size() != 8 || GetU32(p, 0) != configStaging_.size()) return answer(BinStatus::BadLength);
        // After a mismatch the staged bytes remain, so data can be sent again and ConfigEnd
        // repeated.
        if (Crc32(configStaging_) != GetU32(p, 4)) return answer(BinStatus::CheckFailed);
        // Clears the whole volume first, so a shorter image leaves no tail of the earlier one.
        std::fill(volumeA_.begin(), volumeA_.end(), 0);
        std::copy(configStaging_.begin(), configStaging_.end(), volumeA_.begin());
        ++configStores_;
        return answer(BinStatus::Ok);
    }

    // Only records length and target; erasing is left to FwErase. The limit depends on the target
    // the flag byte selects.
    case BinCommand::FwBegin: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        const std::uint32_t len = GetU32(p, 0);
        const bool java = p.size() == 5 && p[4] != 0;
        if (p.size() != 5 || len == 0 || len > (java ? kJavaAreaSize : kFirmwareCapacity))
            return answer(BinStatus::BadLength);
        fwLength_ = len;
        fwJava_ = java;
        fwActive_ = true;
        return answer(BinStatus::Ok);
    }
    case BinCommand::FwErase: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (!fwActive_) return answer(BinStatus::NoTransfer);
        if (p.size() != 2) return answer(BinStatus::BadLength);
        // The block number counts from the start of the target. The largest, 65535, still fits 32
        // bits once multiplied by 64 KB.
        const std::uint32_t start = std::uint32_t{GetU16(p, 0)} * kSectorSize;
        std::span<std::uint8_t> target = FwTarget();
        // Only blocks the image reaches may be erased: for 70000 bytes these are 0 and 1, as block
        // 2 would start at 131072.
        if (start >= fwLength_ || start >= target.size()) return answer(BinStatus::BadAddress);
        const std::size_t n = std::min<std::size_t>(kSectorSize, target.size() - start);
        std::memset(target.data() + start, 0xFF, n);
        busyMs_ += sectorEraseMs_;
        ++sectorErases_;
        return answer(BinStatus::Ok);
    }
    case BinCommand::FwData: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (!fwActive_) return answer(BinStatus::NoTransfer);
        if (p.size() < 4) return answer(BinStatus::BadLength);
        const std::uint32_t off = GetU32(p, 0);
        const std::span<const std::uint8_t> data = p.subspan(4);
        // Bounded by the announced length, not by the larger room in the target.
        if (off > fwLength_ || data.size() > fwLength_ - off) return answer(BinStatus::BadAddress);
        return answer(Program(FwTarget(), off, data));
    }
    case BinCommand::FwEnd: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (!fwActive_) return answer(BinStatus::NoTransfer);
        if (p.size() != 8 || GetU32(p, 0) != fwLength_) return answer(BinStatus::BadLength);
        // The checksum runs over the memory itself, so a missing data frame is noticed as well as
        // a damaged one.
        if (Crc32(FwTarget().first(fwLength_)) != GetU32(p, 4)) return answer(BinStatus::CheckFailed);
        // A Java image leaves the length of the stored firmware unchanged.
        if (!fwJava_) firmwareLength_ = fwLength_;
        return answer(BinStatus::Ok);
    }

    case BinCommand::FlashErase: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (p.size() != 1) return answer(BinStatus::BadLength);
        if (p[0] >= kSectorCount) return answer(BinStatus::BadAddress);
        std::memset(flash_.data() + std::size_t{p[0]} * kSectorSize, 0xFF, kSectorSize);
        busyMs_ += sectorEraseMs_;
        ++sectorErases_;
        return answer(BinStatus::Ok);
    }
    case BinCommand::FlashWrite: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (p.size() < 4) return answer(BinStatus::BadLength);
        // The address counts from the start of the flash, and Program does the range check.
        return answer(Program(flash_, GetU32(p, 0), p.subspan(4)));
    }
    case BinCommand::FlashRead: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (p.size() != 6) return answer(BinStatus::BadLength);
        const std::uint32_t at = GetU32(p, 0);
        const std::uint16_t count = GetU16(p, 4);
        // Limits the reply to one data frame's worth; larger areas are read in several requests.
        if (count > kDataChunk) return answer(BinStatus::BadLength);
        if (at > kFlashSize || count > kFlashSize - at) return answer(BinStatus::BadAddress);
        reply.insert(reply.end(), flash_.begin() + at, flash_.begin() + at + count);
        return answer(BinStatus::Ok);
    }
    case BinCommand::FlashCrc: {
        if (BinStatus s = NeedFirmwareMode(); s != BinStatus::Ok) return answer(s);
        if (p.size() != 8) return answer(BinStatus::BadLength);
        const std::uint32_t at = GetU32(p, 0);
        const std::uint32_t len = GetU32(p, 4);
        // No chunk limit here, since the reply holds just four checksum bytes; one request may
        // cover the whole flash.
        if (at > kFlashSize || len > kFlashSize - at) return answer(BinStatus::BadAddress);
        PutU32(reply, Crc32(std::span<const std::uint8_t>(flash_).subspan(at, len)));
        return answer(BinStatus::Ok);
    }
    }
    // Reached by command values without a case above; they still get a reply, so the host needn't
    // wait for a time-out.
    return answer(BinStatus::UnknownCommand);
}

} // namespace binprotocol
