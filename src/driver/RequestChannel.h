// RPZVDD95 across a process boundary: the 32-bit request binding carried as messages between the
// card library in the program and the process that hosts the driver.
//
// The host gives each attached client a window of guest memory; the client places its buffers
// there and builds parameter blocks whose pointers are guest addresses inside it. A request carries
// the block, the bytes to copy into the window before the call and the window range to send back
// after it. Every message is length-prefixed and bounded; a reader never trusts a length it has
// not checked.
//
//   message   u32 length of what follows (1..kMaxMessage), u8 type, payload (little-endian)
//   Request   u32 code, u8 block length (<= kMaxBlock), block, u32 in offset, u32 in length, in bytes,
//             u32 out offset, u32 out length
//   Reply     u32 completion, u16 status, u32 out length, out bytes
//   Hello     u8 result (0 attached, 1 the card is used by another program), u32 window base,
//             u32 window size
//   Event     u8 kind (1 interrupt signalled, 2 card event), u32 parameter
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rpzvdd {

inline constexpr std::uint32_t kChannelWindowSize = 0x10000;
inline constexpr std::uint32_t kMaxBlock = 64;
inline constexpr std::uint32_t kMaxMessage = kChannelWindowSize + 128;

struct DriverRequest {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> block;
    std::uint32_t inOffset = 0;
    std::vector<std::uint8_t> in;
    std::uint32_t outOffset = 0;
    std::uint32_t outLength = 0;
};

struct DriverReply {
    std::uint32_t completion = 0xFFFFFFFFu;
    std::uint16_t status = 0xFFFF;
    std::vector<std::uint8_t> out;
};

enum class ChannelEvent : std::uint8_t { Interrupt = 1, CardEvent = 2 };

struct ChannelHello {
    std::uint8_t result = 0;
    std::uint32_t windowBase = 0;
    std::uint32_t windowSize = 0;
};

enum class MessageType : std::uint8_t { Request = 1, Reply = 2, Hello = 3, Event = 4 };

// True when the request's ranges lie inside a window of `windowSize` bytes and its block is short.
bool RequestInBounds(const DriverRequest& r, std::uint32_t windowSize);

std::vector<std::uint8_t> EncodeRequest(const DriverRequest& r);
std::vector<std::uint8_t> EncodeReply(const DriverReply& r);
std::vector<std::uint8_t> EncodeHello(const ChannelHello& h);
std::vector<std::uint8_t> EncodeEvent(ChannelEvent kind, std::uint32_t parameter);

// Gathers bytes from a stream and takes whole messages out of them.
class MessageReader {
public:
    enum class Result { None, Message, Broken };
    void Feed(const std::uint8_t* data, std::size_t n);
    // Message: type and payload hold the next message. Broken: the stream cannot be trusted any
    // more (a length out of bounds); the caller drops the connection.
    Result Next(MessageType& type, std::vector<std::uint8_t>& payload);

private:
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;
};

// Payload decoders: false when the payload is malformed (short, long, or out of bounds).
bool DecodeRequest(const std::vector<std::uint8_t>& p, DriverRequest& r);
bool DecodeReply(const std::vector<std::uint8_t>& p, DriverReply& r);
bool DecodeHello(const std::vector<std::uint8_t>& p, ChannelHello& h);
bool DecodeEvent(const std::vector<std::uint8_t>& p, ChannelEvent& kind, std::uint32_t& parameter);

} // namespace rpzvdd
