#pragma once
// The modem side of the binary line protocol (see binprotocol/BinFrames.h): an RSx
// modem in its configuration download, firmware download or factory mode, as a pure
// byte-stream machine. Bytes from the line go in through Feed; the bytes to send
// come back, together with the line rate to use afterwards. Time only matters for
// the fall-back to 9600 baud, which the owner drives with Elapse.
//
// Memory of the modem: RAD number, software information text, mode flag, the
// 4096-byte configuration volume A, a firmware image store and a 2 MB flash of
// 64 KB sectors whose Java area begins at 0x100000 with its header sector at
// 0x1F0000. Flash and firmware store behave as NOR flash (erase to 0xFF, writing
// clears bits only, writing over unerased bytes is refused).
//
// Outside frames the machine watches for the host program's 9600-baud mode probe
// (a text frame "^llllC..." ended by a carriage return) and answers it the way the
// download modes do: a line feed, a carriage return and "CO..." in configuration
// download mode, a text beginning with 'A' in firmware download mode, nothing in
// factory mode.
//
// Embedding: pass every chunk read from the line to Feed, send the returned bytes
// at the rate the line had before the call, and only then move the line to
// newRate when it is set; call Elapse with the time that passed whenever nothing
// arrives (a few times a second is enough). Bytes the host sends at a rate other
// than Rate() should reach Feed garbled, as they would on a real line.
#include "binprotocol/BinFrames.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace binprotocol {

struct PeerOutput {
    std::vector<std::uint8_t> bytes; // to send, in order
    std::uint32_t newRate = 0;       // non-zero: the line changes to this rate after the bytes went out
    std::uint32_t busyMs = 0;        // the modem works this long (erasing flash) before the bytes go out
};

class BinPeer {
public:
    // Answers to the mode probe.
    static constexpr std::string_view kConfigProbeReply = "\n\rCONFIGURATION DOWNLOAD MODE\r\n";
    static constexpr std::string_view kFirmwareProbeReply = "AWAITING FIRMWARE\r\n";
    // Software information of a new machine: the last field names the model.
    static constexpr std::string_view kDefaultSwInfo = "RSx radio modem;3.10;RSM70";

    BinPeer();
    // Back to the state of a new machine (memory erased, 9600 baud), reusing its buffers.
    void Reset();

    // Bytes received from the line. When a rate change is answered, the rest of
    // the input is dropped: it was sent before the host switched and would arrive
    // garbled at the new rate.
    PeerOutput Feed(std::span<const std::uint8_t> bytes);
    // Time without a good frame; after kRateFallbackMs at a rate other than 9600
    // the machine listens at 9600 again (newRate tells the owner).
    PeerOutput Elapse(std::uint32_t ms);
    // The rate the machine listens and answers at.
    std::uint32_t Rate() const { return rate_; }

    // Mode: the download mode the modem is in, and whether it is held in factory
    // mode (the mode flag then reads 1 until ExitFactory succeeds).
    BinMode DownloadMode() const { return downloadMode_; }
    void SetDownloadMode(BinMode mode);
    bool Factory() const { return factory_; }
    // exitRefusals: how many ExitFactory requests are answered Busy before it leaves.
    void SetFactory(bool on, int exitRefusals = 0);
    BinMode ModeFlag() const { return factory_ ? BinMode::Factory : downloadMode_; }
    // Whether the mode probe is answered (a modem that stays silent to it: false).
    void SetAnswerProbe(bool on) { answerProbe_ = on; }
    // Time one 64 KB sector erase takes (0 at first); reported as PeerOutput::busyMs
    // for the owner to wait before the answer leaves.
    void SetSectorEraseMs(std::uint32_t ms) { sectorEraseMs_ = ms; }

    std::uint32_t Rad() const { return rad_; }
    void SetRad(std::uint32_t rad) { rad_ = rad; }
    const std::string& SwInfo() const { return swInfo_; }
    // Kept to at most 99 characters without NUL; an empty text is refused.
    bool SetSwInfo(std::string_view text);

    // Volume A as last stored (4096 bytes, zero beyond the stored length).
    std::span<const std::uint8_t> VolumeA() const { return volumeA_; }
    std::span<std::uint8_t> VolumeAMutable() { return volumeA_; }
    std::uint32_t ConfigStores() const { return configStores_; }
    // The firmware image last accepted (empty before any).
    std::span<const std::uint8_t> Firmware() const {
        return std::span<const std::uint8_t>(fwStore_).first(firmwareLength_);
    }
    std::span<const std::uint8_t> Flash() const { return flash_; }
    std::span<std::uint8_t> FlashMutable() { return flash_; }

    // Counters for the owner's diagnostics.
    std::uint32_t FramesHandled() const { return framesHandled_; }
    std::uint32_t FramesRejected() const { return parser_.Rejected(); }
    std::uint32_t ProbesAnswered() const { return probesAnswered_; }
    std::uint32_t SectorErases() const { return sectorErases_; }

private:
    std::vector<std::uint8_t> Handle(const Frame& f, std::uint32_t& newRate);
    void WatchNoise(std::span<const std::uint8_t> noise, std::vector<std::uint8_t>& out);
    BinStatus NeedFirmwareMode() const;
    static BinStatus Program(std::span<std::uint8_t> mem, std::uint32_t at,
                             std::span<const std::uint8_t> data);
    std::span<std::uint8_t> FwTarget();

    FrameParser parser_;
    std::uint32_t rate_ = kBaseRate;
    std::uint32_t idleMs_ = 0;
    std::uint32_t sectorEraseMs_ = 0;
    std::uint32_t busyMs_ = 0; // work of the frames handled in the current Feed

    BinMode downloadMode_ = BinMode::ConfigDownload;
    bool factory_ = false;
    int exitRefusals_ = 0;
    bool answerProbe_ = true;
    std::string probeLine_;

    std::uint32_t rad_ = 0;
    std::string swInfo_;

    std::vector<std::uint8_t> volumeA_;
    std::vector<std::uint8_t> configStaging_;
    bool configActive_ = false;
    std::uint32_t configStores_ = 0;

    std::vector<std::uint8_t> fwStore_;
    std::size_t firmwareLength_ = 0;
    std::uint32_t fwLength_ = 0;
    bool fwJava_ = false;
    bool fwActive_ = false;

    std::vector<std::uint8_t> flash_;

    std::uint32_t framesHandled_ = 0;
    std::uint32_t probesAnswered_ = 0;
    std::uint32_t sectorErases_ = 0;
};

} // namespace binprotocol
