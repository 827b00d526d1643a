#include "config/control/ModemControl.h"

#include "errors/ErrorMgr.h"

#include <cstring>
#include <utility>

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

int ModemControl::RestoreConfig(ModemCfg* cfg, platform::WindowHandle window) {
    TransparentErrorMgr scope;
    ESerialNumParam wanted;
    if (cfg) cfg->LoadParam(wanted);
    ESerialNumParam* actual = ReadSerialNumber();
    if (std::strcmp(wanted.Text(), actual ? actual->Text() : "") != 0) {
        ReportError(14);
        return 1;
    }
    if (scope.Error() != 0) return 1;
    return WriteConfig(cfg, window);
}

int ModemControl::WriteConfig(ModemCfg*, platform::WindowHandle window) {
    Connect(window);
    return 1;
}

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
