#include "config/control/ModemRPxControl.h"

#include "config/VolumeA.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "protocol/FlashProtocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/VexaDisk.h"
#include "protocol/pccard/BootProtocol.h"

#include <algorithm>
#include <new>

namespace {

constexpr int kErrProtocol = 13;
constexpr int kErrNoCard = 15;
constexpr int kErrReadWrite = 21;
constexpr int kErrOutOfMemory = 25;
constexpr int kErrOtherModel = 26;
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
    device_.CloseDevice();
    state_ = 0;
    serialNumber_.Set("");
    return 0;
}

int ModemRPxControl::Connect(platform::WindowHandle window) {
    if (state_ == 1 && InServiceMode()) return 0;
    if (state_ != 1 && Open(0, 1) != 0) return -1;
    protocol_.reset();
    protocol_.reset(new (std::nothrow) PelkorProtocol(device_, installPath_, ownerWindow_));
    if (!protocol_) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    protocol_->SetOwnerWindow(ownerWindow_);
    int result;
    {
        BootProtocol boot(device_, installPath_, ownerWindow_);
        result = boot.Boot(*protocol_, window);
    }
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
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    if (t.rfind("RPZ", 0) != 0 || !digit(3) || !digit(4)) {
        ReportError(kErrProtocol);
        return 0;
    }
    const int model = (t[3] - '0') * 10 + (t[4] - '0');
    return static_cast<std::uint16_t>((model << 8) | kFamilyRPx);
}

ESerialNumParam* ModemRPxControl::ReadSerialNumber() {
    if (Connect(0) != 0) {
        serialNumber_.Set("");
        return &serialNumber_;
    }
    std::string text;
    int r = 1;
    for (int attempt = 0; attempt < kSerialReadTries && r != 0; ++attempt) {
        text.clear();
        if (!InServiceMode()) break;
        r = protocol_->ReadSerialText(text, 0);
    }
    if (r != 0) {
        serialNumber_.Set("");
        ReportStatus(r);
    } else {
        serialNumber_.Set(text.c_str());
    }
    return &serialNumber_;
}

int ModemRPxControl::GetComPort() {
    if (state_ != 0 || Open(0, 1) == 0) return reportedPort_;
    return -1;
}

int ModemRPxControl::DownloadFirmware(const std::string& path, platform::WindowHandle window) {
    if (Connect(window) != 0) return 1;
    std::string directory, fileName;
    SplitFirmwarePath(path, directory, fileName);
    FlashProtocol request(device_, directory, fileName, -1, 0);
    const int r = protocol_->Download(request, window);
    if (r != 0) {
        ReportStatus(r);
        return 1;
    }
    TakeReportedPort();
    return 0;
}

int ModemRPxControl::WriteConfig(ModemCfg* cfg, platform::WindowHandle window) {
    TransparentErrorMgr scope;
    if (Connect(window) != 0) return 1;
    if (!cfg) return 1;
    // Only a configuration of this card's model goes in.
    const std::uint16_t type = GetModemType();
    if (scope.Error() != 0) return 1;
    if ((type >> 8) != cfg->Model()) {
        ReportError(kErrOtherModel);
        return 1;
    }

    // Volume A packed and volume B built before anything is written: a configuration that does
    // not fit leaves the modem untouched.
    {
        MX8Tim5Param tim5;
        cfg->StoreParam(tim5);
    }
    MemFileSys* files = cfg->Files();
    if (!files) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    VexaDisk regionA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    const std::uint8_t* imageA = BuildVolumeA(*files, 0);
    if (!imageA) return 1;
    regionA.CopyFrom(imageA);
    VexaDisk regionB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    bool builtB = false;
    {
        ErrorMgr quiet;
        C7FileSys volumes(*files);
        if (const std::uint8_t* imageB = volumes.ImageB()) {
            regionB.CopyFrom(imageB);
            builtB = true;
        }
    }
    if (!builtB) {
        ReportError(kErrOutOfMemory);
        return 1;
    }

    int r = protocol_->WriteMemory(regionA, window);
    if (r != 0) {
        ReportStatus(r);
        return 1;
    }
    if (!InServiceMode()) return 1;
    r = protocol_->WriteMemory(regionB, window);
    if (r != 0) {
        ReportStatus(r);
        return 1;
    }
    if (window) platform::PostMessage(window, EV_VALIDATING, 0, 0);

    // Validation: both volumes read back must mount and hold exactly what was written.
    // The read-back reports its progress to the window like any read, so that the bar
    // keeps moving while the modem validates.
    ModemRPxCfg check;
    VexaDisk backA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    VexaDisk backB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    if (ReadVolumes(&check, window, backA, backB) != 0) return 1;
    if (!std::equal(regionA.Buffer(), regionA.Buffer() + regionA.Size(), backA.Buffer()) ||
        !std::equal(regionB.Buffer(), regionB.Buffer() + regionB.Size(), backB.Buffer())) {
        ReportError(kErrReadWrite);
        return 1;
    }
    return scope.Error() != 0 ? 1 : 0;
}

int ModemRPxControl::ReadConfig(ModemCfg* cfg, platform::WindowHandle window) {
    VexaDisk regionA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    VexaDisk regionB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    return ReadVolumes(cfg, window, regionA, regionB);
}

int ModemRPxControl::ReadVolumes(ModemCfg* cfg, platform::WindowHandle window, VexaDisk& regionA,
                                 VexaDisk& regionB) {
    TransparentErrorMgr scope;
    const int connected = Connect(window);
    if (connected != 0) return connected;
    if (!cfg) return 1;
    if (!regionA.Buffer() || !regionB.Buffer()) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    int r = protocol_->ReadMemory(regionA, window);
    if (r == 0) {
        if (!InServiceMode()) return 1;
        r = protocol_->ReadMemory(regionB, window);
    }
    if (r != 0) return ReportStatus(r);

    {
        C7FileSys volumes(regionA.Buffer(), regionB.Buffer());
        ModemRPxCfg read(volumes);
        *cfg = read;
    }
    if (auto* rpx = dynamic_cast<ModemRPxCfg*>(cfg)) {
        ESerialNumParam none;
        rpx->StoreParam(none);
    }
    ESerialNumParam* serial = ReadSerialNumber();
    cfg->StoreParam(*serial);
    cfg->SetModel(static_cast<std::uint8_t>(GetModemType() >> 8));
    cfg->SetFamily(static_cast<std::uint8_t>(GetModemType() & 0xFF));
    return scope.Error() != 0 ? 1 : 0;
}
