#pragma once
// A modem control: the object through which the program works on one attached
// modem. ModemControl is the common interface with its default behaviour, and the
// sequences every modem in service mode shares (reading the volumes, packing, writing
// and validating them, the serial number, the firmware download); ModemRKxControl
// serves the modems on a COM port, ModemRPxControl the one in the PC Card slot.
//
// Results are 0 for success and nonzero for failure; the reason travels as an error
// number to the innermost error manager.
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "platform/Messages.h"

#include <cstdint>
#include <string>

class MemFileSys;
class PelkorSerProtocol;
class VexaDisk;

// Message posted while the modem validates a newly written configuration.
constexpr std::uint32_t EV_VALIDATING = 2125;

// The two configuration volumes in the modem's memory.
constexpr std::uint32_t kVolumeAAddress = 0x20400;
constexpr std::uint32_t kVolumeASizeBytes = 4096;
constexpr std::uint32_t kVolumeBAddress = 0x21400;
constexpr std::uint32_t kVolumeBSizeBytes = 3072;

class ModemControl {
public:
    static constexpr int kSerialReadTries = 10;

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
    // In service mode: one question, without connecting and without retransmission,
    // answered within timeoutMs. A cheap check that the modem is still there.
    bool Answers(int timeoutMs);
    virtual int WriteConfigBinary(ModemCfg* cfg, platform::WindowHandle window);
    virtual std::uint16_t GetModemTypeBinary();
    virtual int CheckFirmwareFile(const std::string& path, platform::WindowHandle window);

    const std::string& InstallPath() const { return installPath_; }
    // In service mode: the control's service protocol is the program's current one.
    bool InServiceMode() const;

    // Splits a firmware path at its last folder separator into folder and file name;
    // a bare name is looked for in the installation folder. Both '\' and '/' separate.
    void SplitFirmwarePath(const std::string& path, std::string& directory, std::string& fileName) const;

protected:
    // The control's service protocol while it has one (null otherwise); the shared
    // sequences below send their commands through it.
    virtual PelkorSerProtocol* ServiceProtocol() const { return nullptr; }
    // One attempt at reading the serial-number text in service mode.
    virtual int ReadSerialTextOnce(std::string& text);
    // Called at the end of ReadVolumes with the configuration just read.
    virtual void TookVolumes(ModemCfg&) {}

    // Connects, reads volumes A and B into the regions (which keep the images), mounts
    // them into cfg and gives it the modem's serial number.
    int ReadVolumes(ModemCfg* cfg, platform::WindowHandle window, VexaDisk& regionA, VexaDisk& regionB);
    // For a connected modem: builds both volumes of cfg, writes them and validates them by
    // reading them back (which must give exactly what was written).
    int WriteVolumes(ModemCfg& cfg, platform::WindowHandle window);
    // Volume A of a configuration packed into region, with the configuration's TIM5
    // parameter stored first. Returns the configuration's files, or null when there are
    // none (error reported here) or they do not fit (the packer has reported error 20).
    static MemFileSys* PackVolumeA(ModemCfg& cfg, VexaDisk& region);
    // The serial number read in service mode, with a few tries; empty on failure.
    ESerialNumParam* ReadSerialNumberInServiceMode();
    // Connects and downloads the firmware file into the modem's flash.
    int DownloadFirmwareInServiceMode(const std::string& path, platform::WindowHandle window);

    std::int32_t reportedPort_ = 0;
    ESerialNumParam serialNumber_;
    std::string installPath_;
};
