#pragma once
// Boots the PC-card modem into its service image: the first frame's worth of the loader image
// "BOOTPCM.RAM" goes straight into the card while its boot lines are held, the loader then takes
// the service image "DSYSTPCM.RAM" in write frames over the card's link, and a final block
// starts it; the service protocol takes over.
#include "protocol/FirmwareFile.h"
#include "protocol/PelkorFrame.h"
#include "protocol/Protocol.h"
#include "protocol/pccard/RPZPelkorLink.h"

class PelkorProtocol;
class RPZVexa;

class BootProtocol : public Protocol {
public:
    static constexpr int kLeadingZeros = 64;
    static constexpr int kFinalBlock = 565;
    static constexpr int kImageFrameCapacity = 512;

    BootProtocol(RPZVexa& device, const std::string& directory, platform::WindowHandle owner);
    ~BootProtocol() override;

    int Boot(PelkorProtocol& service, platform::WindowHandle window);
    // The block that starts the service image: 560 zero bytes, then 0xEA 0x00 0x00 0x40 0x00.
    static std::vector<std::uint8_t> FinalBlock();

protected:
    void FillReceiveBuffer() override {}

private:
    void BootHandler();
    bool SendLoader();

    RPZVexa& card_;
    RPZPelkorLink cardLink_;
    PelkorFrame reply_;
    PelkorProtocol* service_ = nullptr;
    FirmwareReader image_;
    std::int32_t segment_ = 0;
};
