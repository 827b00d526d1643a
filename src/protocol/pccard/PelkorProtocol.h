#pragma once
// The service protocol of the PC-card modem: the commands and operations of the COM-port service
// protocol over the card's link, with the card's own item directory, sector map and chunk
// counter. It differs where the card does:
//  - the first reply to a command is the next packet the card delivers, framed or not;
//  - a flash download or erase needs both link-quality values at kMinLinkQuality or above
//    (else result 9, nothing sent);
//  - the erase waits as long as the card takes (heartbeats only move the bar);
//  - a firmware write ends by releasing and restarting the card's boot lines;
//  - a driver error during the first steps of a firmware write counts as a heartbeat.
#include "protocol/PelkorSerProtocol.h"
#include "protocol/pccard/RPZPelkorLink.h"
#include "protocol/pccard/RPZVexa.h"

class PelkorProtocol : public PelkorSerProtocol {
public:
    static constexpr int kMinLinkQuality = 120;

    PelkorProtocol(RPZVexa& device, const std::string& directory, platform::WindowHandle owner);

    void OnDriverError(int code) override;
    RPZPelkorLink& CardLink() { return cardLink_; }

protected:
    void FillReceiveBuffer() override {}
    bool FirstReply(const char* prefix) override;
    int FlashPrecheck() override;
    bool EraseHasLimit() const override { return false; }
    void FirmwareWriteEnded() override;
    ItemDirectory& Items() override;
    SectorMap& Sectors() override;
    int& ReadChunkCounter() override;

private:
    RPZVexa& card_;
    RPZPelkorLink cardLink_;
};
