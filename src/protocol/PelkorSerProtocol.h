#pragma once
// The service protocol on a COM port: memory reads and writes of any length, data
// items through the modem's item directory, text queries, and the firmware download.
#include "protocol/FirmwareFile.h"
#include "protocol/ItemDirectory.h"
#include "protocol/Link.h"
#include "protocol/PelkorFrame.h"
#include "protocol/Protocol.h"
#include "protocol/VexaDisk.h"

#include <cstdint>
#include <string>

class FlashProtocol;

class PelkorSerProtocol : public Protocol {
public:
    static constexpr int kMaxChunk = 256;
    // "DM" answers without data accepted in a row for one chunk before giving up.
    static constexpr int kMaxEmptyRepeats = 16;
    static constexpr int kFlashFrameCapacity = 512;
    static constexpr int kFlashFrameData = kFlashFrameCapacity - WM_Frame::kHeader;
    // Check modes and results of CheckFlashRegion.
    static constexpr std::uint8_t NO_DIFFERENCE = 10;
    static constexpr std::uint8_t IS_EMPTY = 11;
    static constexpr std::uint8_t DIFFERENCE_FOUND = 12;
    static constexpr int kFirmwareSectorType = 3;
    static constexpr int kEraseHeartbeats = 100;

    PelkorSerProtocol(Vexa& device, const std::string& directory, platform::WindowHandle owner);
    ~PelkorSerProtocol() override;

    int ReadMemory(VexaDisk& region, platform::WindowHandle window);
    int WriteMemory(VexaDisk& region, platform::WindowHandle window);
    int ReadMemoryAt(std::uint8_t* buffer, std::uint32_t address, int length, platform::WindowHandle window);
    int WriteMemoryAt(const std::uint8_t* buffer, std::uint32_t address, int length,
                      platform::WindowHandle window);
    int ReadItem(int code, std::string& out, platform::WindowHandle window);
    int ReadSerialText(std::string& out, platform::WindowHandle window);
    // Sends the model query once, without retransmission, and waits up to timeoutMs
    // for the modem's first byte: true when it answers. What it answers is dropped.
    // A cheap check that the modem is still on the line, between operations.
    bool Ping(int timeoutMs);
    int QueryMhText(std::string& out, platform::WindowHandle window);

    int Download(FlashProtocol& request, platform::WindowHandle window);
    bool PrepareDownload(FlashProtocol& request);
    int EraseFlash(platform::WindowHandle window);
    int CheckFlashRegion(int sectorType, const char* comparisonFile, std::uint8_t& mode,
                         platform::WindowHandle window);

    void OnTimer() override;

    SerialPelkorLink& SerialLink() { return serialLink_; }
    std::uint32_t RegionStart() const { return regionStart_; }
    std::uint32_t RegionLength() const { return regionLength_; }

protected:
    // For a twin over another link (the PC card): its link, its service image.
    PelkorSerProtocol(Vexa& device, Link& link, const std::string& directory, const char* imageName,
                      platform::WindowHandle owner);

    void FillReceiveBuffer() override;
    // The step that waits for the first reply to a command: true when it has come. On a COM
    // port that is the next frame (beginning with prefix when one is given).
    virtual bool FirstReply(const char* prefix);
    // Checks before a flash download or erase; a nonzero result ends them before anything is sent.
    virtual int FlashPrecheck() { return 0; }
    // Whether the erase is given up after kEraseHeartbeats heartbeats.
    virtual bool EraseHasLimit() const { return true; }
    // The firmware write has ended (successfully or not), before the request is activated.
    virtual void FirmwareWriteEnded() {}
    virtual ItemDirectory& Items();
    virtual SectorMap& Sectors();
    virtual int& ReadChunkCounter();
    bool WritingFirmware() const { return op_ == Op::WriteFlash; }
    bool NextReply();

private:
    enum class Op { None, ReadMemory, WriteMemory, ReadItem, Query, Check, Erase, WriteFlash };

    // Operation window and a progress bar from 0 to progressHigh.
    void BeginOperation(platform::WindowHandle window, int progressHigh);
    // A memory transfer of length bytes from address, with the progress bar over its length.
    void BeginTransfer(std::uint32_t address, int length, platform::WindowHandle window);
    // A memory transfer's chunk of n bytes has gone through: on to the next chunk (state 1)
    // or, after the last, to the end of the transfer (state 4).
    void ChunkDone(int n);
    // Asks the modem for count bytes of memory from address.
    void SendReadRequest(std::uint32_t address, std::uint32_t count);
    int RunOperation(Op op, void (PelkorSerProtocol::*handler)());
    void ReadMemoryHandler();
    void WriteMemoryHandler();
    void ReadItemHandler();
    void QueryHandler();
    void CheckHandler();
    void EraseHandler();
    void WriteFlashHandler();

    SerialPelkorLink serialLink_;
    PelkorFrame reply_;
    Op op_ = Op::None;

    // Memory transfer.
    std::uint8_t* readBuffer_ = nullptr;
    const std::uint8_t* writeBuffer_ = nullptr;
    std::uint32_t address_ = 0;
    int length_ = 0;
    int done_ = 0;
    int chunk_ = 0;
    int emptyRepeats_ = 0; // consecutive "DM" replies with no data for the current chunk

    // Item and query requests.
    int itemCode_ = 0;
    std::string* itemOut_ = nullptr;
    std::string* queryOut_ = nullptr;

    // Firmware download.
    FlashProtocol* request_ = nullptr;
    WM_Frame flashFrame_;
    std::int32_t carriedSegment_ = 0;
    std::uint32_t regionStart_ = 0;
    std::uint32_t regionLength_ = 0;
    std::uint8_t checkMode_ = IS_EMPTY;
    std::uint8_t checkResult_ = NO_DIFFERENCE;
    std::string comparisonPath_;
    FirmwareReader firmware_;
};
