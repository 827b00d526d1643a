#include "config/control/ModemControl.h"

#include "config/VolumeA.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "protocol/FlashProtocol.h"
#include "protocol/PelkorSerProtocol.h"
#include "protocol/VexaDisk.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Error numbers of the controls.
constexpr int kErrReadWrite = 21;
constexpr int kErrOutOfMemory = 25;

} // namespace

ModemControl::ModemControl(std::string installPath) : installPath_(std::move(installPath)) {}

ModemControl::~ModemControl() = default;

int ModemControl::Open(platform::WindowHandle, int) {
    return 1;
}

int ModemControl::Close() {
    return 1;
}

std::uint16_t ModemControl::GetModemType() {
    return 0;
}

int ModemControl::Connect(platform::WindowHandle) {
    return 1;
}

int ModemControl::DownloadFirmware(const std::string&, platform::WindowHandle) {
    return 1;
}

int ModemControl::GetComPort() {
    return reportedPort_;
}

// Writes a configuration back only to the modem it came from: the serial number kept in cfg must
// equal the one read now, otherwise error 14. A null cfg counts as an empty serial number.
int ModemControl::RestoreConfig(ModemCfg* cfg, platform::WindowHandle window) {
    TransparentErrorMgr scope;
    ESerialNumParam wanted;
    if (cfg) cfg->LoadParam(wanted);
    ESerialNumParam* actual = ReadSerialNumber();
    if (std::strcmp(wanted.Text(), actual ? actual->Text() : "") != 0) {
        ReportError(14);
        return 1;
    }
    // A failed read can yield an empty serial number, which would match an empty one in cfg; the
    // error recorded meanwhile stops that case.
    if (scope.Error() != 0) return 1;
    return WriteConfig(cfg, window);
}

int ModemControl::WriteConfig(ModemCfg*, platform::WindowHandle window) {
    Connect(window);
    return 1;
}

// Fills cfg with what is known without reading the volumes, whatever Connect returns, and still
// returns 1. The model is the high byte of the modem type, so 0x0B02 would give 11.
int ModemControl::ReadConfig(ModemCfg* cfg, platform::WindowHandle window) {
    Connect(window);
    if (cfg) {
        cfg->StoreParam(serialNumber_);
        cfg->SetModel(static_cast<std::uint8_t>(GetModemType() >> 8));
    }
    return 1;
}

ESerialNumParam* ModemControl::ReadSerialNumber() {
    return &serialNumber_;
}

int ModemControl::WriteConfigBinary(ModemCfg*, platform::WindowHandle) {
    return 0;
}

std::uint16_t ModemControl::GetModemTypeBinary() {
    return 11;
}

int ModemControl::CheckFirmwareFile(const std::string&, platform::WindowHandle) {
    return 0;
}

// Splits at the last separator of either kind; a bare file name is looked for in the install
// folder. "/fw.bin" gives "/" and "fw.bin".
void ModemControl::SplitFirmwarePath(const std::string& path, std::string& directory,
                                     std::string& fileName) const {
    // The desktop names files with backslashes; on this system '/' separates folders too.
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
        directory = installPath_;
        fileName = path;
        return;
    }
    directory = path.substr(0, cut);
    if (directory.empty()) directory = path.substr(0, 1); // a file in the root folder
    fileName = path.substr(cut + 1);
}

// Asked again between transfers, because the protocol can be replaced while one is running.
bool ModemControl::InServiceMode() const {
    const PelkorSerProtocol* p = ServiceProtocol();
    return p && p->IsCurrent();
}

int ModemControl::ReadSerialTextOnce(std::string& text) {
    PelkorSerProtocol* p = ServiceProtocol();
    return p ? p->ReadSerialText(text, 0) : 1;
}

bool ModemControl::Answers(int timeoutMs) {
    PelkorSerProtocol* p = ServiceProtocol();
    return p && InServiceMode() && p->Ping(timeoutMs);
}

// Does not return null: on failure the serial number is emptied, so that one from an earlier modem
// cannot be taken for this one's.
ESerialNumParam* ModemControl::ReadSerialNumberInServiceMode() {
    if (Connect(0) != 0) {
        serialNumber_.Set("");
        return &serialNumber_;
    }
    std::string text;
    int r = 1;
    // Stops at the first success. r starts at 1 so that leaving before any attempt counts as
    // failure, and text is cleared each time so that a broken attempt leaves nothing behind.
    for (int attempt = 0; attempt < kSerialReadTries && r != 0; ++attempt) {
        text.clear();
        if (!InServiceMode()) break; // the protocol was replaced meanwhile
        r = ReadSerialTextOnce(text);
    }
    if (r != 0) {
        serialNumber_.Set("");
        // Only the status of the last attempt is reported; earlier failures stay silent.
        ReportStatus(r);
    } else {
        serialNumber_.Set(text.c_str());
    }
    return &serialNumber_;
}

// Returns 0 or 1 only; the protocol's own status goes to ReportStatus.
int ModemControl::DownloadFirmwareInServiceMode(const std::string& path, platform::WindowHandle window) {
    if (Connect(window) != 0) return 1;
    PelkorSerProtocol* protocol = ServiceProtocol();
    if (!protocol) return 1;
    std::string directory, fileName;
    SplitFirmwarePath(path, directory, fileName);
    FlashProtocol request(protocol->Device(), directory, fileName, -1, 0);
    const int r = protocol->Download(request, window);
    if (r != 0) {
        ReportStatus(r);
        return 1;
    }
    return 0;
}

// Copies the packed volume A into region and returns the file set, which still belongs to cfg, for
// building volume B. Null means the error has already been reported.
MemFileSys* ModemControl::PackVolumeA(ModemCfg& cfg, VexaDisk& region) {
    {
        MX8Tim5Param tim5;
        cfg.StoreParam(tim5);
    }
    MemFileSys* files = cfg.Files();
    if (!files) {
        ReportError(kErrOutOfMemory);
        return nullptr;
    }
    const std::uint8_t* image = BuildVolumeA(*files, 0);
    if (!image) return nullptr;
    // The image is the packer's shared buffer and lasts only until the next build, hence the copy.
    region.CopyFrom(image);
    return files;
}

// Returns 0 only after both volumes were written, read back and found equal. Both images are
// complete before the first write.
int ModemControl::WriteVolumes(ModemCfg& cfg, platform::WindowHandle window) {
    // Volume A: packed; a configuration that does not fit stops here, before anything
    // is written.
    VexaDisk regionA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    MemFileSys* files = PackVolumeA(cfg, regionA);
    if (!files) return 1;

    // Volume B is built before volume A goes out, so that a failure to build it
    // leaves the modem untouched. Files that do not fit are dropped without a report.
    VexaDisk regionB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    bool builtB = false;
    {
        // Takes the reports made while volume B is built. It is gone again before the error below
        // is raised, so that one reaches the caller.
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

    PelkorSerProtocol* protocol = ServiceProtocol();
    if (!protocol) return 1;
    int r = protocol->WriteMemory(regionA, window);
    if (r != 0) {
        ReportStatus(r);
        return 1;
    }
    // Volume B goes out only if the service protocol is still current after the first transfer.
    if (!InServiceMode()) return 1;
    r = protocol->WriteMemory(regionB, window);
    if (r != 0) {
        ReportStatus(r);
        return 1;
    }

    if (window) platform::PostMessage(window, EV_VALIDATING, 0, 0);

    // Validation: both volumes read back must mount, and must hold exactly what was
    // written -- a modem that acknowledged the writes but kept other bytes has not
    // taken the configuration.
    // The read-back reports its progress to the window like any read, so that the bar
    // keeps moving while the modem validates.
    ModemRPxCfg check;
    VexaDisk backA(kVolumeASizeBytes, 'A', kVolumeAAddress);
    VexaDisk backB(kVolumeBSizeBytes, 'B', kVolumeBAddress);
    // The raw regions are passed in separately because the comparison needs the bytes as read, not
    // the parsed configuration in check.
    if (ReadVolumes(&check, window, backA, backB) != 0) return 1;
    if (!std::equal(regionA.Buffer(), regionA.Buffer() + regionA.Size(), backA.Buffer()) ||
        !std::equal(regionB.Buffer(), regionB.Buffer() + regionB.Size(), backB.Buffer())) {
        ReportError(kErrReadWrite);
        return 1;
    }
    return 0;
}

// Reads both volumes into the caller's regions and rebuilds cfg from them. A failed Connect
// returns its own code. cfg stays untouched until both transfers have succeeded.
int ModemControl::ReadVolumes(ModemCfg* cfg, platform::WindowHandle window, VexaDisk& regionA,
                              VexaDisk& regionB) {
    TransparentErrorMgr scope;
    const int connected = Connect(window);
    if (connected != 0) return connected;
    if (!cfg) return 1;
    if (!regionA.Buffer() || !regionB.Buffer()) {
        ReportError(kErrOutOfMemory);
        return 1;
    }
    PelkorSerProtocol* protocol = ServiceProtocol();
    if (!protocol) return 1;
    int r = protocol->ReadMemory(regionA, window);
    if (r == 0) {
        if (!InServiceMode()) return 1;
        r = protocol->ReadMemory(regionB, window);
    }
    if (r != 0) return ReportStatus(r);

    {
        // Errors reported from here on show up in scope at the end, when cfg already has its new
        // content.
        C7FileSys volumes(regionA.Buffer(), regionB.Buffer());
        ModemRPxCfg read(volumes);
        *cfg = read;
    }
    if (auto* rpx = dynamic_cast<ModemRPxCfg*>(cfg)) {
        ESerialNumParam none;
        rpx->StoreParam(none);
    }

    // The volumes do not carry the serial number, so it is added after the assignment, which would
    // otherwise overwrite it. TookVolumes comes last and sees the finished configuration.
    ESerialNumParam* serial = ReadSerialNumber();
    cfg->StoreParam(*serial);
    TookVolumes(*cfg);
    return scope.Error() != 0 ? 1 : 0;
}
