#pragma once
// The control of the modem in the PC Card slot (family RPx): the card is opened through the
// PC-card library, booted into its service image over the card's link, and then read, written
// and given new firmware with the same volume and configuration handling as a modem on a COM
// port. The modem is in service mode while this control's protocol is the program's current one.
#include "config/control/ModemControl.h"
#include "protocol/Protocol.h"
#include "protocol/VexaDisk.h"
#include "protocol/pccard/PelkorProtocol.h"
#include "protocol/pccard/RPZVexa.h"

#include <memory>
#include <string>

class ModemRPxControl : public ModemControl {
public:
    static constexpr int kDeviceBufferSize = 8192;

    explicit ModemRPxControl(std::string installPath);
    ~ModemRPxControl() override;

    // 0 when the card is open (errors 15 no card, 16 card used by another program, 13 else).
    int Open(platform::WindowHandle ownerWindow, int mode) override;
    int Close() override;
    // Model number in the high byte, family 0; 0 when the card does not answer as an RPx modem.
    std::uint16_t GetModemType() override;
    int Connect(platform::WindowHandle window) override;
    int DownloadFirmware(const std::string& path, platform::WindowHandle window) override;
    int GetComPort() override;
    int WriteConfig(ModemCfg* cfg, platform::WindowHandle window) override;
    int ReadConfig(ModemCfg* cfg, platform::WindowHandle window) override;
    ESerialNumParam* ReadSerialNumber() override;

    int State() const { return state_; }
    RPZVexa& Device() { return device_; }
    platform::WindowHandle EventWindow() const { return eventHandler_.Window(); }

protected:
    PelkorSerProtocol* ServiceProtocol() const override { return protocol_.get(); }
    // A configuration read from the card takes the card's model and family.
    void TookVolumes(ModemCfg& cfg) override;

private:
    void TakeReportedPort();

    std::uint8_t state_ = 0;
    platform::WindowHandle ownerWindow_ = 0;
    platform::WindowHandle connectedWindow_ = 0; // the last window given to Connect
    bool bootNeeded_ = false;                    // the card left the service image (new firmware)
    EventHandler eventHandler_;
    RPZVexa device_;
    std::unique_ptr<PelkorProtocol> protocol_;
};
