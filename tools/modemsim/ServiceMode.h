#pragma once
// The service image, running at 19200 baud. It speaks the framed service link and
// answers:
//   "CS:"                     the acknowledgement '^' '*' CR (connection check)
//   "RM aaaaa,nnnn:"          status frame, then "DMaaaaa:" + n bytes of memory
//   "WM aaaaa:" + data        status frame, then "IWM:" once the data is written
//   "RD cccc:"                status frame, then "DDcccc:" + item descriptor (4 or 7
//                             bytes; none for an unknown item)
//   "QR name:"                "QA" + answer + ":" ("MH": the model text)
//   "E:"                      status frame, then after the erase time "IEF:"
// (addresses and counts in upper-case hexadecimal). Badly framed commands get a
// negative acknowledgement; packets with a wrong check byte likewise. A status frame
// and its data frame go out in one write every burstEvery-th time.
//
// Writes into the parameter sector reprogram it; elsewhere they program the flash
// (bits can only be cleared). The erase clears the sectors the sector map marks as
// firmware (type 3); the parameter sector is not one of them. Once a firmware
// download has written to the erased flash, the modem restarts into its boot loader
// when no command has come for restartIdleMs (longer than the host's retransmission
// time), or sooner when the host starts probing the line with non-packet bytes.
#include "ModeHandler.h"

#include <string>

namespace modemsim {

class ServiceMode : public ModeHandler {
public:
    explicit ServiceMode(ModemContext& context) : ModeHandler(context) {}
    SimMode Mode() const override { return SimMode::Service; }
    int Baud() const override { return 19200; }
    void OnBytes(const std::uint8_t* data, std::size_t n) override;
    void OnTick() override;

private:
    enum class State { Ready, Erasing, Downloading };
    void Handle(const std::string& text);
    void Nak();
    // The firmware download is over: the modem restarts into its boot loader.
    void Restart();
    std::string StatusFrame() const;
    void ReplyWithStatus(const std::string& data);
    void ReadMemory(const std::string& text);
    void WriteMemory(const std::string& text);
    void ReadDescriptor(const std::string& text);
    void Query(const std::string& text);

    ServicePacketParser parser_;
    State state_ = State::Ready;
    ModemContext::Clock::time_point eraseDone_{};
    ModemContext::Clock::time_point lastActivity_{}; // last bytes received
    ModemContext::Clock::time_point lastCommand_{};  // last well-framed packet
    bool downloadWritten_ = false;
    int statusFrames_ = 0;
};

} // namespace modemsim
