/*
 * Runs the card through the PIA driver and, on access path 2, through the inherited serial port.
 * OpenDevice obtains the handle, Setup chooses the path and records it in config_[3], and
 * ReadBytes and WriteBytes follow that byte. errorFlags_ collects errors across calls until
 * something resets it, so one failure colours later transfers. RefreshCardState rebuilds state_
 * from the registers, and the boot methods drive two control lines that BootProtocol and
 * CloseDevice use in a fixed order.
 */
#include "protocol/pccard/RPZVexa.h"

#include "platform/Messages.h"
#include "protocol/ProtocolState.h"

#include <algorithm>

// Each selector holds two register and mask pairs; register 0xFF marks a pair that is not used.
const PIA_REGSEL RPZVexa::kReady{6, 0xFF, 6, 0xFF};
const PIA_REGSEL RPZVexa::kReadyMask{6, 0x08, 6, 0x08};
const PIA_REGSEL RPZVexa::kShadow{8, 0xFF, 0x0A, 0xFF};
const PIA_REGSEL RPZVexa::kWatchedStatus{0xFF, 0, 0x0C, 0xFF};
const PIA_REGSEL RPZVexa::kSecondStatus{0xFF, 0, 0x0B, 0xFF};
const PIA_REGSEL RPZVexa::kThirdStatus{0xFF, 0, 0x0D, 0xFF};
const PIA_REGSEL RPZVexa::kFourthStatus{0xFF, 0, 0x0E, 0x0F};
const PIA_REGSEL RPZVexa::kCond400{8, 0x80, 0x0A, 0x80};
const PIA_REGSEL RPZVexa::kCond800{8, 0x40, 0x0A, 0x40};
const PIA_REGSEL RPZVexa::kCond1000{8, 0x20, 0x0A, 0x20};
const PIA_REGSEL RPZVexa::kStateByte0{0xFF, 0, 0x0A, 0x08};
const PIA_REGSEL RPZVexa::kStateByte3{8, 0x04, 0x0A, 0x04};
const PIA_REGSEL RPZVexa::kStateByte4One{8, 0x02, 0x0A, 0x02};
const PIA_REGSEL RPZVexa::kStateByte4Two{8, 0x01, 0x0A, 0x01};
const PIA_REGSEL RPZVexa::kBootControlA{7, 0x20, 0x10, 0x20};
const PIA_REGSEL RPZVexa::kBootControlB{5, 0x04, 0x10, 0x02};
const PIA_REGSEL RPZVexa::kReset{0xFF, 0, 0x10, 0x01};

namespace {

// Joins the masks of the used pairs: kBootControlB gives 0x04 | 0x02 = 0x06, kFourthStatus just
// 0x0F.
std::uint32_t SelectorMask(const PIA_REGSEL& s) {
    return (s.reg1 != 0xFF ? s.mask1 : 0) | (s.reg2 != 0xFF ? s.mask2 : 0);
}

} // namespace

RPZVexa::RPZVexa(platform::WindowHandle eventWindow, int eventTarget) : SerialVexa(eventWindow, eventTarget) {
    ResetCardState(true);
}

RPZVexa::~RPZVexa() {
    // The card has to be closed here: once the base destructor runs, CloseDevice resolves to the
    // serial version, which does not know the handle.
    destroying_ = true;
    CloseDevice();
}

// The handle points at the driver's record, where the flags lie low byte first. It must not be
// null here.
std::uint16_t RPZVexa::RecordFlags() const {
    const auto* r = static_cast<const std::uint8_t*>(handle_);
    return static_cast<std::uint16_t>(r[PIA_RECORD_FLAGS] | (r[PIA_RECORD_FLAGS + 1] << 8));
}

void RPZVexa::SetRecordFlags(std::uint16_t flags) {
    auto* r = static_cast<std::uint8_t*>(handle_);
    r[PIA_RECORD_FLAGS] = static_cast<std::uint8_t>(flags);
    r[PIA_RECORD_FLAGS + 1] = static_cast<std::uint8_t>(flags >> 8);
}

void RPZVexa::ResetCardState(bool whole) {
    // A partial reset keeps the connection and mode bytes, so callers can still tell why the
    // remaining state is empty.
    const std::uint8_t connection = state_[7], mode = state_[8];
    state_ = CardState{0, 0, 0, 0, 1, 0, 0, kConnectionClosed, kModeInactive, 0, 0};
    if (!whole) {
        state_[7] = connection;
        state_[8] = mode;
    }
}

int RPZVexa::OpenDevice(int bufferSize, int secondBufferSize) {
    errorFlags_ = 0;
    bufferSize_ = bufferSize;
    secondBufferSize_ = secondBufferSize;
    if (handle_ != nullptr) return 1;
    // Notifications of an earlier connection mean nothing to this one.
    platform::RemoveMessages(EventWindow(), platform::WM_COMMNOTIFY);
    errorFlags_ |= PIAOpen(&handle_, EventWindow());
    if (errorFlags_ == 0) errorFlags_ |= PIAGetConfig(handle_, config_.data());
    if (errorFlags_ != 0) {
        // A connection that cannot tell its configuration is of no use: it would only keep the
        // card from everyone else.
        if (handle_ != nullptr) PIAClose(handle_);
        handle_ = nullptr;
        return 0;
    }
    // No path is chosen yet: until Setup or BeginCardBoot sets this byte, transfers only record
    // kTransferPath.
    config_[3] = 0;
    state_[7] = kConnectionOpen;
    state_[8] = kModeActive;
    state_[9] = config_[1];
    state_[10] = config_[2];
    return 1;
}

int RPZVexa::CloseDevice() {
    if (handle_ == nullptr) return 0;
    // The mode must be current, because it decides whether the boot lines still need to be let go.
    // The callback is switched off before those registers are touched.
    RefreshCardState();
    if (state_[8] != kModeInactive && (RecordFlags() & PIA_FLAG_REGISTERS)) {
        PIASetEventCallback(handle_, 0);
        if (state_[8] == kModeBootHeld) EndCardBoot();
        ReleaseBootLine();
        FinishCardBoot();
    }
    // The serial side goes first, while the card handle is still open.
    SerialVexa::CloseDevice();
    const int result = PIAClose(handle_) == 0 ? 1 : 0;
    handle_ = nullptr;
    // Notifications still queued from this connection must not reach the window after the close.
    platform::RemoveMessages(EventWindow(), platform::WM_COMMNOTIFY);
    state_[7] = kConnectionClosed;
    // Kept one past the tick count, so that 0 means "no close" even for a close at tick 0.
    ProtocolState().pcLastClose = std::max<std::uint32_t>(1, platform::TickCount() + 1);
    return result;
}

int RPZVexa::FlushDevice() {
    if (handle_ == nullptr) return 0;
    platform::RemoveMessages(EventWindow(), platform::WM_COMMNOTIFY);
    return PIAFlush(handle_) == 0 ? 1 : 0;
}

int RPZVexa::SetTimeout(int milliseconds) {
    return PIASetCommTimeout(handle_, milliseconds) == 0 ? 1 : 0;
}

int RPZVexa::ReadBytes(std::uint8_t* buffer, int count) {
    if (handle_ == nullptr) return 0;
    std::int32_t n = 0;
    switch (config_[3]) {
    case 1:
        n = count;
        errorFlags_ |= PIARead(handle_, buffer, &n);
        break;
    case 2:
        n = SerialVexa::ReadBytes(buffer, count);
        break;
    default:
        n = 0;
        errorFlags_ |= kTransferPath;
        break;
    }
    // The sign reports errorFlags_, not just this transfer: 20 bytes read while an older error is
    // recorded come back as -20. RPZPelkorLink::Receive answers a negative count with a retry. A
    // zero count stays 0 either way.
    return errorFlags_ != 0 ? -n : n;
}

int RPZVexa::WriteBytes(const std::uint8_t* buffer, int count) {
    if (handle_ == nullptr) return 0;
    std::int32_t n = 0;
    switch (config_[3]) {
    case 1:
        n = count;
        errorFlags_ |= PIAWrite(handle_, buffer, &n);
        break;
    case 2:
        return SerialVexa::WriteBytes(buffer, count);
    default:
        n = 0;
        errorFlags_ |= kTransferPath;
        break;
    }
    return errorFlags_ != 0 ? -n : n;
}

int RPZVexa::Setup(const PortSettings& settings) {
    if (handle_ == nullptr) return 0;
    std::uint16_t status = 0;
    // Assigned rather than merged, so errors from before this Setup do not make it fail.
    errorFlags_ = PIAGetStatus(handle_, &status);
    if ((status & PIA_STATUS_PRESENT) && errorFlags_ == 0) {
        settings_ = settings;
        switch (settings.accessPath) {
        case 1: {
            // At least two buffers are requested however small bufferSize_ is, and 255 is the most
            // the byte argument can hold.
            const int n = std::clamp(bufferSize_ / PIA_BUFFER_SIZE, 2, 255);
            errorFlags_ |= PIAInit(handle_, static_cast<std::uint8_t>(n));
            if (errorFlags_ == 0) errorFlags_ |= PIASetEventCallback(handle_, static_cast<std::uint32_t>(eventTarget_));
            break;
        }
        case 2: {
            const std::uint32_t last = ProtocolState().pcLastClose;
            if (config_[1] == 2 && last != 0) {
                // The + 1 matches the offset stored by CloseDevice: a close at tick 1000 stores
                // 1001, so at tick 1200 this gives 200, and only the rest of kClosePauseMs is
                // slept.
                const std::uint32_t since = platform::TickCount() + 1 - last;
                if (since < static_cast<std::uint32_t>(kClosePauseMs)) platform::SleepMs(kClosePauseMs - since);
            }
            SetPortNumber(config_[2]);
            // The serial Setup keeps its own flags; a port that cannot be opened leaves them clear.
            if (!SerialVexa::Setup(settings) && errorFlags_ == 0) errorFlags_ = kSetupFailed;
            break;
        }
        default:
            errorFlags_ |= kOtherPath;
            break;
        }
    }
    if (errorFlags_ != 0) {
        errorFlags_ |= kSetupPathFailed;
        return 0;
    }
    // Recorded only on success; a failed Setup leaves the earlier path in place.
    config_[3] = static_cast<std::uint8_t>(settings.accessPath);
    return 1;
}

void RPZVexa::TakeErrorLevel(std::uint32_t& out) {
    // The driver's errors are fetched before the flags are handed over; clearing them afterwards
    // lets ReadBytes return positive counts again.
    if (handle_ != nullptr) PIAResetErrorLevel(handle_, &errorFlags_);
    out = errorFlags_;
    errorFlags_ = 0;
}

int RPZVexa::RefreshCardState() {
    if (handle_ == nullptr) return 0;
    state_[8] = (RecordFlags() & PIA_FLAG_ACTIVE) ? kModeActive : kModeInactive;
    // Without an active connection the registers are not read, and that counts as success.
    if (state_[7] != kConnectionOpen || state_[8] == kModeInactive) {
        ResetCardState(false);
        return 1;
    }
    PIAResetErrorLevel(handle_, &errorFlags_);
    std::uint16_t status = 0;
    if (PIAGetStatus(handle_, &status) != 0) {
        errorFlags_ |= kCardStateFailed;
        ResetCardState(true);
        return 0;
    }
    std::uint32_t watched = 0, second = 0, third = 0, fourth = 0;
    if (PIAGetRegisterBits(handle_, &kWatchedStatus, &watched) != 0) {
        errorFlags_ |= kCardStateFailed;
    } else {
        // Marks a change since the previous refresh, so it must be worked out before state_[2] is
        // overwritten.
        state_[1] = watched != state_[2] ? 1 : 0;
        state_[2] = static_cast<std::uint8_t>(watched);
    }
    if (PIAGetRegisterBits(handle_, &kSecondStatus, &second) != 0)
        errorFlags_ |= kCardStateFailed;
    else
        state_[5] = static_cast<std::uint8_t>(second);
    if (PIAGetRegisterBits(handle_, &kThirdStatus, &third) != 0)
        errorFlags_ |= kCardStateFailed;
    else
        state_[6] = static_cast<std::uint8_t>(third);
    if (PIAGetRegisterBits(handle_, &kFourthStatus, &fourth) != 0)
        errorFlags_ |= kCardStateFailed;
    else
        state_[10] = static_cast<std::uint8_t>(fourth);
    state_[9] = config_[1];

    // The comparisons below work on the shadow copy, which therefore has to be updated first.
    if (PIAUpdateShadow(handle_, &kShadow) != 0) {
        errorFlags_ |= kCardStateFailed;
    } else {
        auto matches = [this](const PIA_REGSEL& s) {
            std::uint32_t m = 0;
            return PIACompareShadowBits(handle_, &s, &m) == 0 && m != 0;
        };
        if (matches(kCond400)) errorFlags_ |= kCondition400;
        if (matches(kCond800)) errorFlags_ |= kCondition800;
        if (matches(kCond1000)) errorFlags_ |= kCondition1000;
        const bool byte3 = matches(kStateByte3);
        // The reset is pulsed only when this bit newly appears together with one of the three
        // conditions. state_[3] is stored afterwards, so a bit that stays set does not reset the
        // card on every refresh.
        if (byte3 && state_[3] == 0 && (errorFlags_ & (kCondition400 | kCondition800 | kCondition1000))) {
            PIAMaskRegisterBits(handle_, &kReset, PIA_MASK_SET);
            PIAMaskRegisterBits(handle_, &kReset, PIA_MASK_CLEAR);
        }
        state_[3] = byte3 ? 1 : 0;
        state_[0] = matches(kStateByte0) ? 1 : 0;
        state_[4] = matches(kStateByte4One) ? 1 : 0;
        // Checked second so that 2 wins when both bits are set.
        if (matches(kStateByte4Two)) state_[4] = 2;
        std::uint32_t boot = 0;
        // A held boot line overrides the active mode set above; CloseDevice relies on this to call
        // EndCardBoot.
        if (PIAGetRegisterBits(handle_, &kBootControlA, &boot) == 0 && (boot & SelectorMask(kBootControlA)) != 0)
            state_[8] = kModeBootHeld;
    }
    // All four registers reading as all ones together (0xFF, 0xFF, 0xFF, 0x0F) is taken as a
    // failed read; a single differing value is enough to accept them.
    if (watched == SelectorMask(kWatchedStatus) && second == SelectorMask(kSecondStatus) &&
        third == SelectorMask(kThirdStatus) && fourth == SelectorMask(kFourthStatus))
        errorFlags_ |= kCardStateFailed;
    return errorFlags_ == 0 ? 1 : 0;
}

int RPZVexa::GetCardState(CardState& out) {
    int result = 0;
    // Without a handle the last stored state is still copied out, with result 0.
    if (handle_ != nullptr) result = RefreshCardState();
    out = state_;
    return result;
}

void RPZVexa::GetDriverConfig(DriverConfig& out) {
    // The link quality changes while the card is in use: it is read afresh.
    if (handle_ != nullptr) {
        // Read into a separate copy because config_[3] holds this class's own path choice, which a
        // full overwrite would lose.
        DriverConfig now{};
        if (PIAGetConfig(handle_, now.data()) == 0) {
            config_[13] = now[13];
            config_[14] = now[14];
        }
    }
    out = config_;
}

int RPZVexa::BeginCardBoot() {
    if (!RegistersUsable()) return 0;
    // Both lines are attempted even if the first fails. Success also selects path 1, so the loader
    // written next goes through PIAWrite.
    const bool a = PIAMaskRegisterBits(handle_, &kBootControlA, PIA_MASK_SET) == 0;
    const bool b = PIAMaskRegisterBits(handle_, &kBootControlB, PIA_MASK_SET) == 0;
    if (a && b) config_[3] = 1;
    return a && b ? 1 : 0;
}

int RPZVexa::EndCardBoot() {
    if (!RegistersUsable()) return 0;
    const int result = PIAMaskRegisterBits(handle_, &kBootControlA, PIA_MASK_CLEAR) == 0 ? 1 : 0;
    // Brings state_[8] up to date with the line just cleared.
    RefreshCardState();
    return result;
}

int RPZVexa::ReleaseBootLine() {
    if (!RegistersUsable()) return 0;
    // Sets the bits that FinishCardBoot clears; the two calls in this order make one pulse.
    return PIAMaskRegisterBits(handle_, &kBootControlB, PIA_MASK_SET) == 0 ? 1 : 0;
}

int RPZVexa::FinishCardBoot() {
    if (!RegistersUsable()) return 0;
    // This alone decides the result; running out of time in the wait below does not change it.
    const int result = PIAMaskRegisterBits(handle_, &kBootControlB, PIA_MASK_CLEAR) == 0 ? 1 : 0;
    std::uint32_t mask = 0;
    PIAGetRegisterMask(handle_, &kReadyMask, &mask);
    const std::uint32_t start = platform::TickCount();
    for (;;) {
        std::uint32_t ready = 0, fourth = 0;
        const std::uint32_t e1 = PIAGetRegisterBits(handle_, &kReady, &ready);
        const std::uint32_t e2 = PIAGetRegisterBits(handle_, &kFourthStatus, &fourth);
        if ((ready & mask) != 0 || fourth != 0) break;
        // A card that is gone will never run.
        if ((e1 | e2) & PIA_ERR_NO_CARD) break;
        // Unsigned subtraction survives a tick wrap: from 0xFFFFFFF0 to 0x10 is still 32 ms.
        if (platform::TickCount() - start >= static_cast<std::uint32_t>(kReadyWaitMs)) break;
        platform::SleepMs(5);
    }
    // Merged into the existing flags, because RefreshCardState reads PIA_FLAG_ACTIVE from the same
    // word.
    SetRecordFlags(static_cast<std::uint16_t>(RecordFlags() | PIA_FLAG_PROGRAM));
    PIAFlush(handle_);
    PIAResetErrorLevel(handle_, &errorFlags_);
    RefreshCardState();
    return result;
}
