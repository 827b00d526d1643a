#pragma once
// The modem's ordinary firmware, speaking the asynchronous host protocol QTAL at
// 9600 baud. A frame is '^', four hexadecimal digits giving its length in
// characters (the '^' and the closing carriage return included), the command
// letter, a space, the argument, ':', two hexadecimal digits of the XOR of every
// character before them, and a carriage return. "^*0\r" and "^*1\r" acknowledge a
// frame (the two alternate); "^!x" and "^?x" are three-character control frames.
//
// Every frame the host sends is acknowledged. The host's mode probe (command 'B')
// is answered as QtalOptions says: an acknowledgement run, the frame "X C" (which
// the host returns), then the error frame 'E'. Bytes that are not QTAL, such as
// the binary-protocol library's frames, are skipped.
#include <string>
#include <string_view>

#include "ModeHandler.h"

namespace modemsim {

class QtalMode : public ModeHandler {
public:
    explicit QtalMode(ModemContext& context) : ModeHandler(context) {}
    SimMode Mode() const override { return SimMode::Qtal; }
    int Baud() const override { return 9600; }
    void OnBytes(const std::uint8_t* data, std::size_t n) override;
    void OnTick() override;

    // A frame with its length and check characters: "^llll" + body + ":cc\r",
    // body being the command letter, a space and the argument.
    static std::string MakeFrame(std::string_view body);
    static constexpr std::size_t kMaxFrame = 0x400; // longer announced lengths are not frames

private:
    void HandleFrame(const std::string& frame);
    std::string NextAck();
    void SendEFrame();

    std::string pending_;
    int ackToggle_ = 0; // 0: "^*0\r" next
    bool awaitingCAnswer_ = false;
    // Writes through the queue of pieces when the answer goes out in pieces.
    void Send(const std::string& bytes);
    void Flush();

    std::string queue_; // bytes still to send, one piece at nextPiece_
    ModemContext::Clock::time_point nextPiece_{};
};

} // namespace modemsim
