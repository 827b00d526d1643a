#pragma once
// The reply parser of the operating-mode probe's QTAL stage.
//
// The probe sends the QTAL probe frame at 9600 7E1 and collects whatever comes
// back. A QTAL frame is '^', four hexadecimal digits giving the frame length in
// characters (the '^' and the closing carriage return included), the command
// letter at position 5, its argument from position 7, and a carriage return as
// the last character. Short frames "^*0\r" / "^*1\r" (4 characters) and "^!x" /
// "^?x" (3 characters) are acknowledgement-type frames. RSx modems in their
// download modes answer with a line feed followed by "?CO..." (configuration
// download) or with 'A' (firmware download).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

class QtalReplyParser {
public:
    // What Parse found.
    enum Result {
        Handled = 0,        // a complete frame was handled: acknowledge it
        Undecided = 1,      // nothing decisive yet (incomplete, or not a frame)
        ErrorFrame = 2,     // a complete frame with command 'E': the modem runs QTAL
        ConfigDownload = 4, // RSx configuration download mode
        FirmwareDownload = 5,
    };

    static constexpr std::size_t kBufferSize = 4097;
    static constexpr std::string_view kProbeFrame = "^0010B 47E,0:5D\r";
    static constexpr std::string_view kAck0 = "^*0\r";
    static constexpr std::string_view kAck1 = "^*1\r";
    static constexpr std::string_view kCFrame = "^000CX C:2C\r";
    static constexpr std::string_view kTFrame = "^000CX T:3B\r";

    // `send` puts a frame on the line.
    explicit QtalReplyParser(std::function<void(std::string_view)> send) : send_(std::move(send)) {}

    // Start of a probe: empty buffer, acknowledgement 0 next, no T-frame sent.
    void Reset();
    // Appends received bytes. False when the buffer is full: the bytes that did
    // not fit are not kept (a modem that talks this much is not answering a probe).
    bool Append(const std::uint8_t* data, std::size_t count);
    // Parses the first unparsed reply; may consume bytes and send frames.
    int Parse();
    // Sends "^*0\r" and "^*1\r" alternately, the first one first.
    void SendAck();

    std::size_t Received() const { return received_; }
    std::size_t Consumed() const { return consumed_; }
    bool TFrameSent() const { return tFrameSent_; }

private:
    // The byte at index i of the buffer; 0 for bytes not received yet.
    std::uint8_t At(std::size_t i) const { return i < received_ ? buffer_[i] : 0; }
    std::size_t Available() const { return received_ - consumed_; }
    void Consume(std::size_t n);
    void SendTFrameOnce();

    std::function<void(std::string_view)> send_;
    std::uint8_t buffer_[kBufferSize] = {};
    std::size_t received_ = 0;
    std::size_t consumed_ = 0;
    std::uint8_t ackToggle_ = 1; // 1: acknowledgement 0 goes out next
    bool tFrameSent_ = false;
};
