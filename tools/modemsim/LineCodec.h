#pragma once
// Byte-level helpers of the simulated serial line: what a receiver at one baud rate
// makes of bytes sent at another, and the service-link packet framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

using Bytes = std::vector<std::uint8_t>;

// What a UART listening at rxBaud receives when bytes (8N1, sent back to back)
// arrive at txBaud: the bit stream is sampled at the receiver's rate, so bytes are
// merged, split or corrupted as on a real line. Equal rates return the input.
Bytes GarbleForBaud(const Bytes& sent, int txBaud, int rxBaud);

// Service-link packet: '^', 0, length (big-endian, frame length + 7), XOR of the
// four header bytes, the frame's characters, their XOR, carriage return.
Bytes EncodeServicePacket(std::string_view frame);

constexpr std::size_t kMaxServicePacket = 644;

// The acknowledgement and negative acknowledgement control packets.
inline const Bytes kServiceAck{'^', '*', '\r'};
inline const Bytes kServiceNak{'^', '?', '\r'};

// Incremental parser of service packets sent by the host. Bytes that do not form a
// well-framed packet are skipped; the buffer is bounded.
class ServicePacketParser {
public:
    enum class Result { None, Frame, BadChecksum };
    void Feed(const std::uint8_t* data, std::size_t n);
    // Takes the next complete packet out of the buffer. Frame: text holds the
    // frame's characters. BadChecksum: a well-framed packet whose check byte is wrong
    // was removed.
    Result Next(std::string& text);
    void Clear() { buf_.clear(); }
    bool Empty() const { return buf_.empty(); }

private:
    Bytes buf_;
};

} // namespace modemsim
