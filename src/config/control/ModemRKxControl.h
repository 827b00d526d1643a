#pragma once
// The control of a modem on a COM port (families RKx, RLx, RWx, and RSx, whose
// configuration and firmware download modes go through the binary-protocol
// library). The modem is in service mode while this control's protocol is the
// program's current protocol; the next operation after that ended boots it again.
#include "config/control/ModemControl.h"
#include "protocol/PelkorSerProtocol.h"
#include "protocol/Protocol.h"
#include "protocol/SerialVexa.h"

#include <memory>
#include <string>

class ModemRKxControl : public ModemControl {
public:
    // Modem family and model answers of GetModemType when the model query is not
    // understood: the identity byte at this address decides.
    static constexpr std::uint32_t kIdentityByteAddress = 0x2005E;

    explicit ModemRKxControl(std::string installPath);

    // Bytes of a packed volume that are sent: up to and including the last nonzero one.
    static long PackedLength(const std::uint8_t* block, long size);
    ~ModemRKxControl() override;

    void SetPortNumber(int n);
    int PortNumber() const { return portNumber_; }
    // How Open probes for the modem (SerialVexa::ProbeScope).
    void SetProbeScope(SerialVexa::ProbeScope scope) { device_.SetProbeScope(scope); }
    int State() const { return state_; }

    // Runs the detection: 0 boot loader listening (the device is opened), 1 failure
    // (errors 28, 29, 30, 32), 2 RSx in configuration download mode, 3 RSx in
    // firmware download mode.
    int Open(platform::WindowHandle ownerWindow, int mode) override;
    int Close() override;
    std::uint16_t GetModemType() override;
    int Connect(platform::WindowHandle window) override;
    int DownloadFirmware(const std::string& path, platform::WindowHandle window) override;
    int GetComPort() override;
    int WriteConfig(ModemCfg* cfg, platform::WindowHandle window) override;
    int ReadConfig(ModemCfg* cfg, platform::WindowHandle window) override;
    ESerialNumParam* ReadSerialNumber() override;
    int WriteConfigBinary(ModemCfg* cfg, platform::WindowHandle window) override;
    std::uint16_t GetModemTypeBinary() override;
    // Reads the whole firmware file without contacting the modem: 0 when it is well
    // formed, 1 when it is missing or malformed.
    int CheckFirmwareFile(const std::string& path, platform::WindowHandle window) override;

protected:
    PelkorSerProtocol* ServiceProtocol() const override { return protocol_.get(); }
    // Runs the operating-mode probe on the device.
    virtual int DetectMode();

    SerialVexa& Device() { return device_; }

private:
    int portNumber_ = 0;
    std::uint8_t state_ = 0;
    platform::WindowHandle ownerWindow_ = 0;
    EventHandler eventHandler_;
    SerialVexa device_;
    std::unique_ptr<PelkorSerProtocol> protocol_;
};
