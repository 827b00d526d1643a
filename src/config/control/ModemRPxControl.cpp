/*
 * Keeps one PC Card modem open and booted, and decides for each operation whether that still
 * holds. Connect() is the gate: it opens the card if state_ is not 1, boots it if the service
 * protocol is not current or bootNeeded_ is set, and otherwise returns at once. A firmware
 * download sets bootNeeded_, so the operation after it boots the card again. Close() clears the
 * protocol, the flag, the state and the serial number.
 */
#include "config/control/ModemRPxControl.h"

#include "errors/ErrorMgr.h"
#include "protocol/ProtocolState.h"
#include "protocol/pccard/BootProtocol.h"

#include <new>

namespace {

constexpr int kErrProtocol = 13;
constexpr int kErrNoCard = 15;
constexpr int kErrOutOfMemory = 25;
constexpr int kErrOtherModel = 26;
// A status for ReportStatus(), unlike the numbers above, which go to ReportError().
constexpr int kCardBusyStatus = 7;

} // namespace

ModemRPxControl::ModemRPxControl(std::string installPath)
    : ModemControl(std::move(installPath)), device_(eventHandler_.Window(), 0) {}

ModemRPxControl::~ModemRPxControl() {
    if (EventHandler* eh = ProtocolState().currentEventHandler) eh->Stop();
    Close();
}

void ModemRPxControl::TakeReportedPort() {
    RPZVexa::DriverConfig cfg{};
    device_.GetDriverConfig(cfg);
    // Entry 14 wins unless it is 0: with 3 in entry 13 and 0 in entry 14 the port is 3. The array
    // starts zeroed, so a driver that fills in nothing gives 0.
    reportedPort_ = cfg[14] != 0 ? cfg[14] : cfg[13];
}

int ModemRPxControl::Open(platform::WindowHandle ownerWindow, int mode) {
    if (mode == 0) return 1;
    if (mode == state_) return 0;
    if (state_ == 1) {
        state_ = 2;
        return 0;
    }
    if (state_ != 0) device_.CloseDevice();
    if (!device_.OpenDevice(kDeviceBufferSize, kDeviceBufferSize)) {
        std::uint32_t level = 0;
        device_.TakeErrorLevel(level);
        // The missing card is tested first and so wins if both bits are set; with neither set,
        // error 13 is reported.
        if (level & PIA_ERR_NO_CARD)
            ReportError(kErrNoCard);
        else if (level & PIA_ERR_BUSY)
            ReportStatus(kCardBusyStatus); // another program has the card
        else
            ReportError(kErrProtocol);
        return 1;
    }
    state_ = static_cast<std::uint8_t>(mode);
    ownerWindow_ = ownerWindow;
    TakeReportedPort();
    return 0;
}

int ModemRPxControl::Close() {
    if (state_ == 0) return 0;
    protocol_.reset();
    bootNeeded_ = false;
    device_.CloseDevice();
    state_ = 0;
    serialNumber_.Set("");
    return 0;
}

int ModemRPxControl::Connect(platform::WindowHandle window) {
    // The window the card was connected to hears of the card's removal (and the service
    // protocol's other notices) also after operations that ran without a window of their own.
    if (window) connectedWindow_ = window;
    // Worked out before Open(0, 1) below, which overwrites ownerWindow_ with 0.
    const platform::WindowHandle owner = connectedWindow_ ? connectedWindow_ : ownerWindow_;
    if (state_ == 1 && InServiceMode() && !bootNeeded_) return 0;
    if (state_ != 1 && Open(0, 1) != 0) return -1;
    bootNeeded_ = false;
    protocol_.reset();
    protocol_.reset(new (std::nothrow) PelkorProtocol(device_, installPath_, owner));
    if (!protocol_) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    protocol_->SetOwnerWindow(owner);
    int result;
    {
        BootProtocol boot(device_, installPath_, ownerWindow_);
        result = boot.Boot(*protocol_, window);
    }
    // Close() also sets state_ back to 0, so the next Connect() opens the card afresh before
    // booting it.
    if (result != 0) {
        ReportStatus(result);
        protocol_.reset();
        Close();
    }
    return result;
}

std::uint16_t ModemRPxControl::GetModemType() {
    if (Connect(0) != 0) return 0;
    std::string t;
    const int r = protocol_->QueryMhText(t, 0);
    if (r != 0) {
        ReportStatus(r);
        return 0;
    }
    // The length test comes first, so a short answer such as "RPZ5" is refused instead of being
    // read past its end. "RPZ56" gives model 56.
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    if (t.rfind("RPZ", 0) != 0 || !digit(3) || !digit(4)) {
        ReportError(kErrProtocol);
        return 0;
    }
    const int model = (t[3] - '0') * 10 + (t[4] - '0');
    return static_cast<std::uint16_t>((model << 8) | kFamilyRPx);
}

ESerialNumParam* ModemRPxControl::ReadSerialNumber() {
    return ReadSerialNumberInServiceMode();
}

int ModemRPxControl::GetComPort() {
    if (state_ != 0 || Open(0, 1) == 0) return reportedPort_;
    return -1;
}

int ModemRPxControl::DownloadFirmware(const std::string& path, platform::WindowHandle window) {
    const int r = DownloadFirmwareInServiceMode(path, window);
    // The download's request was the current protocol and is gone, and the card no longer runs
    // the service image. The service protocol becomes the current one again, idle, so that the
    // card's removal still reaches the connected window; the next operation boots the card anew.
    if (protocol_ && state_ == 1 && !InServiceMode()) {
        protocol_->Activate();
        // Activate() makes InServiceMode() true again, so without this flag Connect() would skip
        // the boot.
        bootNeeded_ = true;
    }
    // Tested only now, so that a failed download also leaves the card marked for a new boot.
    if (r != 0) return 1;
    TakeReportedPort();
    return 0;
}

int ModemRPxControl::WriteConfig(ModemCfg* cfg, platform::WindowHandle window) {
    TransparentErrorMgr scope;
    if (Connect(window) != 0) return 1;
    if (!cfg) return 1;
    // Only a configuration of this card's model goes in.
    const std::uint16_t type = GetModemType();
    // GetModemType() answers 0 on failure, which would pass for model 0 in the comparison below;
    // the scope's error tells the two apart.
    if (scope.Error() != 0) return 1;
    if ((type >> 8) != cfg->Model()) {
        ReportError(kErrOtherModel);
        return 1;
    }
    if (WriteVolumes(*cfg, window) != 0) return 1;
    return scope.Error() != 0 ? 1 : 0;
}

int ModemRPxControl::ReadConfig(ModemCfg* cfg, platform::WindowHandle window) {
    VexaDisk regionA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    VexaDisk regionB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    return ReadVolumes(cfg, window, regionA, regionB);
}

void ModemRPxControl::TookVolumes(ModemCfg& cfg) {
    // A failed query gives 0, which stores model 0 here and family 0 below.
    cfg.SetModel(static_cast<std::uint8_t>(GetModemType() >> 8));
    cfg.SetFamily(static_cast<std::uint8_t>(GetModemType() & 0xFF));
}
