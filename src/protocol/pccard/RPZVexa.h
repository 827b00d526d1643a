#pragma once
// The modem in the PC Card slot. Its bytes travel through the PC-card library's read and write
// functions (access path 1) or through the COM port the card's UART occupies (access path 2, the
// serial code unchanged). Besides the device operations it drives the card's boot lines and keeps
// a card state record refreshed from the card's status registers.
//
// Every library call returns an error word; the words are ORed into ErrorFlags, which
// TakeErrorLevel hands to the owner. Reads and writes report failure as a negative count.
#include "protocol/SerialVexa.h"
#include "rpzdrv32/rpzdrv32.h"

#include <array>
#include <cstdint>

class RPZVexa : public SerialVexa {
public:
    // ErrorFlags bits of the device's own.
    static constexpr std::uint32_t kOtherPath = 0x40;        // Setup asked for an unknown access path
    static constexpr std::uint32_t kTransferPath = 0x16;     // a transfer on an unknown access path
    static constexpr std::uint32_t kCondition400 = 0x400;    // card conditions from the shadow comparison
    static constexpr std::uint32_t kCondition800 = 0x800;
    static constexpr std::uint32_t kCondition1000 = 0x1000;
    static constexpr std::uint32_t kCardStateFailed = 0x8000; // the card state could not be read
    static constexpr std::uint32_t kSetupPathFailed = 0x80000;
    static constexpr int kClosePauseMs = 2000;  // between a close and reopening the card's COM port
    static constexpr int kReadyWaitMs = 1000;   // FinishCardBoot's wait for the card to run
    static constexpr std::size_t kConfigSize = 15;
    static constexpr std::size_t kCardStateSize = 11;

    // Card modes (card state byte 8).
    static constexpr std::uint8_t kModeActive = 5, kModeInactive = 6, kModeBootHeld = 8;
    // Connection states (card state byte 7).
    static constexpr std::uint8_t kConnectionOpen = 3, kConnectionClosed = 4;

    using CardState = std::array<std::uint8_t, kCardStateSize>;
    using DriverConfig = std::array<std::uint8_t, kConfigSize>;

    RPZVexa(platform::WindowHandle eventWindow, int eventTarget);
    ~RPZVexa() override;

    int OpenDevice(int bufferSize, int secondBufferSize) override;
    int CloseDevice() override;
    int IsCardOpen() override { return handle_ != nullptr ? 1 : 0; }
    int FlushDevice() override;
    int SetTimeout(int milliseconds) override;
    int ReadBytes(std::uint8_t* buffer, int count) override;
    int WriteBytes(const std::uint8_t* buffer, int count) override;
    int IsAvailable() override { return handle_ != nullptr ? 1 : 0; }
    int Setup(const PortSettings& settings) override;
    void TakeErrorLevel(std::uint32_t& out) override;

    // Refreshes (with a connection) and copies the card state; 1 when refreshed without error.
    int GetCardState(CardState& out);
    void GetDriverConfig(DriverConfig& out);

    int BeginCardBoot();
    int EndCardBoot();
    int ReleaseBootLine();
    int FinishCardBoot();

    PIAHANDLE Handle() const { return handle_; }
    const CardState& State() const { return state_; }
    std::uint8_t AccessPath() const { return config_[3]; }

    // The register selectors of the card.
    static const PIA_REGSEL kReady, kReadyMask, kShadow, kWatchedStatus, kSecondStatus, kThirdStatus,
        kFourthStatus, kCond400, kCond800, kCond1000, kStateByte0, kStateByte3, kStateByte4One,
        kStateByte4Two, kBootControlA, kBootControlB, kReset;

private:
    int RefreshCardState();
    void ResetCardState(bool whole);
    std::uint16_t RecordFlags() const;
    void SetRecordFlags(std::uint16_t flags);
    bool RegistersUsable() const { return handle_ != nullptr && (RecordFlags() & PIA_FLAG_REGISTERS) != 0; }

    PIAHANDLE handle_ = nullptr;
    DriverConfig config_{};
    CardState state_{};
};
