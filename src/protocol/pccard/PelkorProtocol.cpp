/*
 * Fits the shared service protocol to the card through its overridable steps, with the directory,
 * sector map and counter kept in ProtocolState().
 */
#include "protocol/pccard/PelkorProtocol.h"

#include "protocol/ProtocolState.h"

PelkorProtocol::PelkorProtocol(RPZVexa& device, const std::string& directory, platform::WindowHandle owner)
    : PelkorSerProtocol(device, cardLink_, directory, "DSYSTPCM.RAM", owner), card_(device),
      cardLink_(device, 500) {}

bool PelkorProtocol::FirstReply(const char*) {
    NextReply();
    return true;
}

int PelkorProtocol::FlashPrecheck() {
    RPZVexa::DriverConfig config{};
    card_.GetDriverConfig(config);
    // Either value alone can refuse: 120 and 119 fail, 120 and 120 pass.
    if (config[13] < kMinLinkQuality || config[14] < kMinLinkQuality) return result::kLinkTooWeak;
    return 0;
}

void PelkorProtocol::FirmwareWriteEnded() {
    card_.ReleaseBootLine();
    card_.FinishCardBoot();
}

void PelkorProtocol::OnDriverError(int) {
    // The level itself is not used; fetching it clears the device's error flags, which would
    // otherwise keep making ReadBytes return negative counts.
    std::uint32_t level = 0;
    card_.TakeErrorLevel(level);
    if (WritingFirmware() && state_ <= 2) OnTimer();
}

ItemDirectory& PelkorProtocol::Items() {
    return ProtocolState().pcItems;
}

SectorMap& PelkorProtocol::Sectors() {
    return ProtocolState().pcSectorMap;
}

int& PelkorProtocol::ReadChunkCounter() {
    return ProtocolState().pcReadChunkCounter;
}
