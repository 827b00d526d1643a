/*
 * Works one serial-port modem along two separate routes. On the service route Connect() boots the
 * modem for protocol_ over device_, and reading, writing, the serial number and the firmware
 * download run through the base class's shared sequences. On the binary route the methods ending
 * in Binary open the same port through the library's global functions and leave device_ and
 * protocol_ alone. SetPortNumber() has to come first, since both routes take their port from it.
 * Close() drops the protocol, the device and the remembered serial number together.
 */
#include "config/control/ModemRKxControl.h"

#include "binprotocol/binprotocol.h"
#include "config/VolumeA.h"
#include "errors/ErrorMgr.h"
#include "protocol/BootSerProtocol.h"
#include "protocol/FlashProtocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/VexaDisk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kDeviceBufferSize = 8192;

// Error numbers of the controls.
constexpr int kErrReadWrite = 21;
constexpr int kErrOutOfMemory = 25;
constexpr int kErrPortUnavailable = 28;
constexpr int kErrWrongModemState = 29;
constexpr int kErrNoAnswer = 30;
constexpr int kErrLibraryConnection = 31;
constexpr int kErrQtalMode = 32;
constexpr int kErrProtocol = 13;

// Model number from the two digits after a three-letter prefix (0 when the answer
// ends before them).
int TwoDigitModel(const std::string& t, std::size_t at) {
    // With at = 3, "RKM56" has the five characters needed and gives 5 * 10 + 6 = 56, while "RKM5"
    // gives 0. The two characters are not tested for being digits here; GetModemTypeBinary() does
    // that before it calls.
    if (t.size() < at + 2) return 0;
    const char a = t[at], b = t[at + 1];
    return (a - '0') * 10 + (b - '0');
}

} // namespace

// device_ is given the event handler's window, so eventHandler_ has to stay declared before
// device_ in the class: members are built in declaration order, whatever the order written here.
ModemRKxControl::ModemRKxControl(std::string installPath)
    : ModemControl(std::move(installPath)), device_(eventHandler_.Window(), 0) {}

ModemRKxControl::~ModemRKxControl() {
    // The handler comes from program-wide state and may be null; it is stopped while protocol_ and
    // device_ still exist.
    if (EventHandler* eh = ProtocolState().currentEventHandler) eh->Stop();
    Close();
}

void ModemRKxControl::SetPortNumber(int n) {
    portNumber_ = n;
    // The device learns it here too, so that a control that connects without a
    // detection (the modem known to wait in its boot loader) reaches the same port.
    device_.SetPortNumber(n);
}

int ModemRKxControl::DetectMode() {
    return device_.DetectMode();
}

int ModemRKxControl::Open(platform::WindowHandle ownerWindow, int mode) {
    if (mode == 0) return 1;
    if (mode == state_) return 0;
    if (state_ == 1) {
        state_ = 2;
        return 0;
    }
    // Whatever an earlier call left open is closed before the port is probed again.
    if (state_ != 0) device_.CloseDevice();

    device_.SetPortNumber(portNumber_);
    const int detected = DetectMode();
    state_ = 3;
    switch (detected) {
    case 0:
        ReportError(kErrPortUnavailable);
        return 1;
    case 1:
        device_.OpenDevice(kDeviceBufferSize, kDeviceBufferSize);
        return 0;
    case 2:
    case 4:
        ReportError(kErrWrongModemState);
        return 1;
    case 3:
        ReportError(kErrNoAnswer);
        return 1;
    case 5:
        ReportError(kErrQtalMode);
        return 1;
    case 6:
        return 2;
    case 7:
        return 3;
    default:
        ownerWindow_ = ownerWindow;
        return 0;
    }
}

int ModemRKxControl::Close() {
    // The protocol was built on device_, so it goes before the device is closed.
    protocol_.reset();
    device_.CloseDevice();
    state_ = 0;
    serialNumber_.Set("");
    return 0;
}

int ModemRKxControl::Connect(platform::WindowHandle window) {
    if (InServiceMode()) return 0;
    // Emptying the pointer first destroys the old protocol before the new one is constructed; the
    // reset below alone would construct the new one while the old one still existed.
    protocol_.reset();
    protocol_.reset(new (std::nothrow) PelkorSerProtocol(device_, installPath_, ownerWindow_));
    if (!protocol_) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    protocol_->SetOwnerWindow(ownerWindow_);
    int result;
    {
        BootSerProtocol boot(device_, installPath_, ownerWindow_);
        result = boot.Boot(*protocol_, window);
        // A failed boot drops the protocol as well as closing the device, so that no later call
        // finds a protocol_ whose modem was not booted. The caller gets Boot()'s own nonzero code.
        if (result != 0) {
            ReportStatus(result);
            protocol_.reset();
            device_.CloseDevice();
        }
    }
    return result;
}

std::uint16_t ModemRKxControl::GetModemType() {
    if (Connect(0) != 0) return 0;
    std::string t;
    const int r = protocol_->QueryMhText(t, 0);
    if (r != 0) {
        ReportStatus(r);
        return 0;
    }
    int family = -1;
    if (t.rfind("RKM", 0) == 0)
        family = kFamilyRKx;
    else if (t.rfind("RLM", 0) == 0)
        family = kFamilyRLx;
    else if (t.rfind("RWM", 0) == 0)
        family = kFamilyRWx;
    int model = 0;
    if (family >= 0) {
        model = TwoDigitModel(t, 3);
    } else {
        // Starts at 0, which no case matches, so a read that delivers nothing ends as family 10,
        // model 0.
        std::uint8_t b = 0;
        protocol_->ReadMemoryAt(&b, kIdentityByteAddress, 1, 0);
        switch (b) {
        case 4:
            family = 8, model = 90;
            break;
        case 5:
            family = 5, model = 50;
            break;
        case 6:
            family = 6, model = 60;
            break;
        case 7:
            family = 7, model = 70;
            break;
        case 8:
            family = 4, model = 60;
            break;
        default:
            family = 10, model = 0;
            break;
        }
    }
    // Identity byte 8, for example, gives model 60 (0x3C) and family 4, packed as 0x3C04.
    return static_cast<std::uint16_t>(((model & 0xFF) << 8) | (family & 0xFF));
}

ESerialNumParam* ModemRKxControl::ReadSerialNumber() {
    return ReadSerialNumberInServiceMode();
}

int ModemRKxControl::GetComPort() {
    if (state_ != 0 || Open(0, 1) == 0) return reportedPort_;
    return -1;
}

int ModemRKxControl::DownloadFirmware(const std::string& path, platform::WindowHandle window) {
    return DownloadFirmwareInServiceMode(path, window);
}

int ModemRKxControl::WriteConfig(ModemCfg* cfg, platform::WindowHandle window) {
    TransparentErrorMgr scope;
    if (Connect(window) != 0) return 1;
    if (!cfg) return 1;
    if (WriteVolumes(*cfg, window) != 0) return 1;
    // A step can report an error and still return 0; the error held by the scope then turns the
    // result into a failure.
    return scope.Error() != 0 ? 1 : 0;
}

int ModemRKxControl::ReadConfig(ModemCfg* cfg, platform::WindowHandle window) {
    VexaDisk regionA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    VexaDisk regionB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    return ReadVolumes(cfg, window, regionA, regionB);
}

// Scans back from the end, so zeros between data bytes stay counted: 5 0 7 0 0 gives 3. A block of
// zeros, or a size of 0, gives 0.
long ModemRKxControl::PackedLength(const std::uint8_t* block, long size) {
    for (long i = size; i > 0; --i)
        if (block[i - 1] != 0) return i;
    return 0;
}

int ModemRKxControl::WriteConfigBinary(ModemCfg* cfg, platform::WindowHandle window) {
    TransparentErrorMgr scope;
    if (!cfg) return 1;
    VexaDisk regionA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    // Packing comes before the port is opened, so a configuration that cannot be packed never
    // reaches the modem.
    if (!PackVolumeA(*cfg, regionA)) return 1;

    std::vector<std::uint8_t> block(regionA.Buffer(), regionA.Buffer() + kVolumeASizeBytes);
    const long length = PackedLength(block.data(), static_cast<long>(block.size()));

    // The leading :: selects the library's global functions; without it the names Open and Close
    // would find this class's own methods.
    if (!::Open(portNumber_)) {
        ReportError(kErrLibraryConnection);
        return 1;
    }
    ::SetWindowHandle(window);
    if (!::StoreBinConfig(length, block.data())) {
        ReportError(kErrReadWrite);
        return 1;
    }
    // A close that fails makes the whole write fail, even though StoreBinConfig() has already
    // succeeded.
    if (!::Close()) {
        ReportError(kErrLibraryConnection);
        return 1;
    }
    return 0;
}

std::uint16_t ModemRKxControl::GetModemTypeBinary() {
    TransparentErrorMgr scope;
    constexpr std::uint16_t kUnknown = kFamilyUnknown;
    char info[100];
    std::memset(info, 0, sizeof info);
    if (!::Open(portNumber_)) {
        ReportError(kErrLibraryConnection);
        ::Close();
        return kUnknown;
    }
    if (!::ReadSwInfo(info)) {
        ReportError(kErrReadWrite);
        ::Close();
        return kUnknown;
    }
    if (!::Close()) {
        ReportError(kErrLibraryConnection);
        return kUnknown;
    }
    // Forces an end to the text, so that building the string cannot run past the 100 bytes even if
    // the library filled them all.
    info[sizeof info - 1] = '\0';
    // The last semicolon-separated field names the model; a text without any
    // semicolon is taken whole.
    std::string text(info);
    const std::size_t cut = text.find_last_of(';');
    const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
    // For "A;B;RSM56" the last field is "RSM56", which gives model 56 in the high byte. Characters
    // after the two digits are ignored, and a text ending in a semicolon leaves an empty field,
    // which is reported as error 13.
    if (last.size() >= 5 && last.rfind("RSM", 0) == 0 && last[3] >= '0' && last[3] <= '9' && last[4] >= '0' &&
        last[4] <= '9') {
        const int model = TwoDigitModel(last, 3);
        return static_cast<std::uint16_t>((model << 8) | kFamilyRSx);
    }
    ReportError(kErrProtocol);
    return kUnknown;
}

int ModemRKxControl::CheckFirmwareFile(const std::string& path, platform::WindowHandle) {
    if (InServiceMode()) return 0;
    protocol_.reset();
    // This protocol only serves to read the file: it is not booted, and it is dropped again below
    // so that the next Connect() starts with a new one.
    protocol_.reset(new (std::nothrow) PelkorSerProtocol(device_, installPath_, ownerWindow_));
    if (!protocol_) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    std::string directory, fileName;
    SplitFirmwarePath(path, directory, fileName);
    bool wellFormed;
    {
        // The request lives in its own block so that it is gone before the protocol that worked on
        // it is destroyed.
        FlashProtocol request(device_, directory, fileName, -1, 0);
        wellFormed = protocol_->PrepareDownload(request);
    }
    protocol_.reset();
    // 0 (success) for a well-formed file, as every caller expects of a check.
    return wellFormed ? 0 : 1;
}
