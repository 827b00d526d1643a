#pragma once
// Line protocol between the binary-protocol library (host) and an RSx modem in its
// configuration download, firmware download or factory mode (peer). Shared by both
// sides.
//
// Frame (every byte value may appear in the payload; the length locates the end):
//
//   offset  size  content
//   0       1     sync byte 0xA5
//   1       1     command; a reply carries the command of its request | 0x80
//   2       1     sequence number; a reply carries the number of its request
//   3       2     payload length L, least significant byte first, 0..kMaxPayload
//   5       L     payload
//   5+L     2     CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF, no
//                 reflection) over offsets 1..4+L, most significant byte first
//
// A receiver hunts for the sync byte, takes the header, refuses a length above
// kMaxPayload, waits for the rest and checks the CRC. A refused or damaged frame
// costs only its sync byte: the hunt goes on from the byte after it, so a frame
// hidden behind garbage or behind a broken frame is still found. Bytes outside
// frames are handed up as noise (the peer watches them for the 9600-baud mode
// probe of the host program, see BinPeer).
//
// Requests and replies. All numbers are little-endian. Every reply payload starts
// with a status byte (BinStatus); the data listed follows only when it is Ok.
// Every request is idempotent, so the host may repeat it with the same sequence
// number when a reply is lost; the host takes only the reply whose command and
// sequence number match its request and ignores everything else.
//
//   cmd   name          request payload                 reply data
//   0x01  Hello         -                               version u8, mode u8
//   0x02  GetMode       -                               mode u8 (BinMode)
//   0x03  ExitFactory   -                               - (status Busy: still in factory mode)
//   0x04  ReadRad       -                               RAD number u32
//   0x05  ReadSwInfo    -                               text, 1..99 bytes, no NUL
//   0x06  SetRate       rate code u8                    - (then both sides switch)
//   0x07  ConfigBegin   length u32 (1..4096)            -
//   0x08  ConfigData    offset u32, bytes               -
//   0x09  ConfigEnd     length u32, CRC-32 u32          - (volume A stored, rest zero)
//   0x0A  FwBegin       length u32, java flag u8        -
//   0x0B  FwErase       block u16 (64 KB of the image)  -
//   0x0C  FwData        offset u32, bytes               -
//   0x0D  FwEnd         length u32, CRC-32 u32          - (image accepted)
//   0x0E  FlashErase    sector u8 (0..31, 64 KB each)   -
//   0x0F  FlashWrite    address u32, bytes              -
//   0x10  FlashRead     address u32, count u16          bytes
//   0x11  FlashCrc      address u32, length u32         CRC-32 u32
//   0x12  Bye           -                               - (peer returns to 9600 baud)
//
// Data frames (ConfigData, FwData, FlashWrite) carry at most kDataChunk bytes; the
// host sends 512 bytes a frame below 38400 baud so that a slow line still shows
// progress several times a second. The host keeps up to a few data frames of one
// transfer on their way at once (HostTimings::window) instead of waiting for each
// answer: the peer handles frames in the order they arrive and answers each one,
// the host sends a frame whose answer does not come again on its own, and since a
// data frame names its own offset and taking it twice does no harm, order and
// repeats do not matter. A peer therefore takes a window of frames back to back.
// Data frames carry at most kDataChunk bytes. Flash and firmware memory behave as
// NOR flash: erasing sets bytes to 0xFF, writing can only clear bits, and a write
// over bytes that were not erased is refused (NotErased). CRC-32 is the common
// reflected polynomial 0xEDB88320 with initial value and final xor 0xFFFFFFFF.
//
// Line rate. Sessions start at 9600 baud, 8 data bits, no parity. SetRate with a
// code of kRateCodes is answered at the old rate; after the answer has left, the
// peer listens at the new rate and the host switches its port and checks the new
// rate with Hello. A peer that hears no good frame for kRateFallbackMs at a rate
// other than 9600 goes back to 9600, so a host that vanished never leaves the
// modem deaf; a host whose command fails at the fast rate looks for the modem at
// 9600 and switches again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace binprotocol {

constexpr std::uint8_t kSync = 0xA5;
constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kTrailerSize = 2;
constexpr std::size_t kDataChunk = 1024;
constexpr std::size_t kMaxPayload = kDataChunk + 8;
constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPayload + kTrailerSize;
constexpr std::uint8_t kProtocolVersion = 1;

constexpr std::uint32_t kBaseRate = 9600;
constexpr std::uint32_t kRateFallbackMs = 3000;

// Rate codes of SetRate (ChangeBaudFlash): 0 back to 9600, 7 the flash rate.
struct RateCode {
    int code;
    std::uint32_t rate;
};
constexpr RateCode kRateCodes[] = {{0, 9600}, {5, 38400}, {6, 57600}, {7, 115200}};
// The rate of a code; 0 for a code that is not defined.
std::uint32_t RateForCode(int code);

// Memory of the modem as the protocol addresses it.
constexpr std::uint32_t kVolumeASize = 4096;
constexpr std::uint32_t kFlashSize = 0x200000;
constexpr std::uint32_t kSectorSize = 0x10000;
constexpr std::uint32_t kSectorCount = kFlashSize / kSectorSize;
constexpr std::uint32_t kJavaArea = 0x100000;
constexpr std::uint32_t kJavaAreaSize = 0xF0000;
constexpr std::uint32_t kJavaHeader = 0x1F0000;
constexpr std::uint32_t kFirmwareCapacity = 0x200000;
constexpr std::size_t kSwInfoMax = 99;

enum class BinCommand : std::uint8_t {
    Hello = 0x01,
    GetMode = 0x02,
    ExitFactory = 0x03,
    ReadRad = 0x04,
    ReadSwInfo = 0x05,
    SetRate = 0x06,
    ConfigBegin = 0x07,
    ConfigData = 0x08,
    ConfigEnd = 0x09,
    FwBegin = 0x0A,
    FwErase = 0x0B,
    FwData = 0x0C,
    FwEnd = 0x0D,
    FlashErase = 0x0E,
    FlashWrite = 0x0F,
    FlashRead = 0x10,
    FlashCrc = 0x11,
    Bye = 0x12,
};

enum class BinStatus : std::uint8_t {
    Ok = 0,
    BadLength = 1,
    BadAddress = 2,
    WrongMode = 3,
    Busy = 4,
    CheckFailed = 5,
    UnknownCommand = 6,
    NotErased = 7,
    BadRate = 8,
    NoTransfer = 9,
};

// The modem's mode flag (CheckModemMode): 1 is factory mode.
enum class BinMode : std::uint8_t {
    ConfigDownload = 0,
    Factory = 1,
    FirmwareDownload = 2,
};

std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF);
std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// One complete frame (sync, header, payload, CRC) for the command byte.
std::vector<std::uint8_t> EncodeFrame(std::uint8_t command, std::uint8_t seq,
                                      std::span<const std::uint8_t> payload);

struct Frame {
    std::uint8_t command = 0;
    std::uint8_t seq = 0;
    std::vector<std::uint8_t> payload;
};

// Takes bytes as they arrive, in any split, and hands out the good frames in order.
// Holds at most one frame's worth of bytes.
class FrameParser {
public:
    // Adds bytes; complete good frames go to the frame list, bytes that are not
    // part of a good frame go to the noise list (both in arrival order; either
    // list may be null when the caller does not want it).
    void Feed(std::span<const std::uint8_t> bytes, std::vector<Frame>* frames,
              std::vector<std::uint8_t>* noise);
    // Forgets a partly received frame.
    void Reset() { buf_.clear(); }
    std::size_t Pending() const { return buf_.size(); }
    // Frames refused for their length or CRC since construction.
    std::uint32_t Rejected() const { return rejected_; }

private:
    void Scan(std::vector<Frame>* frames, std::vector<std::uint8_t>* noise);

    std::vector<std::uint8_t> buf_;
    std::uint32_t rejected_ = 0;
};

// Little-endian helpers for payloads.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v);
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v);
std::uint16_t GetU16(std::span<const std::uint8_t> in, std::size_t at);
std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t at);

} // namespace binprotocol
