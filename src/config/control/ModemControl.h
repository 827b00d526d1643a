#pragma once
// A modem control: the object through which the program works on one attached
// modem. ModemControl is the common interface with its default behaviour;
// ModemRKxControl serves the modems on a COM port.
//
// Results are 0 for success and nonzero for failure; the reason travels as an error
// number to the innermost error manager.
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "platform/Messages.h"

#include <cstdint>
#include <string>

// Message posted while the modem validates a newly written configuration.
constexpr std::uint32_t EV_VALIDATING = 2125;

// The two configuration volumes in the modem's memory.
constexpr std::uint32_t kVolumeAAddress = 0x20400;
constexpr std::uint32_t kVolumeASizeBytes = 4096;
constexpr std::uint32_t kVolumeBAddress = 0x21400;
constexpr std::uint32_t kVolumeBSizeBytes = 3072;

class ModemControl {
public:
    explicit ModemControl(std::string installPath);
    virtual ~ModemControl();
    ModemControl(const ModemControl&) = delete;
    ModemControl& operator=(const ModemControl&) = delete;

    virtual int Open(platform::WindowHandle ownerWindow, int mode);
    virtual int Close();
    // Model number in the high byte, family code in the low byte.
    virtual std::uint16_t GetModemType();
    virtual int Connect(platform::WindowHandle window);
    virtual int DownloadFirmware(const std::string& path, platform::WindowHandle window);
    virtual int GetComPort();
    // Writes cfg back after checking that it belongs to the attached modem (same
    // serial number); error 14 otherwise.
    virtual int RestoreConfig(ModemCfg* cfg, platform::WindowHandle window);
    virtual int WriteConfig(ModemCfg* cfg, platform::WindowHandle window);
    virtual int ReadConfig(ModemCfg* cfg, platform::WindowHandle window);
    virtual ESerialNumParam* ReadSerialNumber();
    virtual int WriteConfigBinary(ModemCfg* cfg, platform::WindowHandle window);
    virtual std::uint16_t GetModemTypeBinary();
    virtual int CheckFirmwareFile(const std::string& path, platform::WindowHandle window);

    const std::string& InstallPath() const { return installPath_; }

    // Splits a firmware path at its last folder separator into folder and file name;
    // a bare name is looked for in the installation folder. Both '\' and '/' separate.
    void SplitFirmwarePath(const std::string& path, std::string& directory, std::string& fileName) const;

protected:
    std::int32_t reportedPort_ = 0;
    ESerialNumParam serialNumber_;
    std::string installPath_;
};
