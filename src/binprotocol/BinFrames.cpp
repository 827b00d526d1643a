/*
 * Turns commands into checked frames and a raw byte stream back into frames. EncodeFrame builds
 * the bytes and seals them with Crc16; FrameParser collects incoming bytes in a buffer, where Scan
 * repeats the same calculation before it hands a frame out. Crc32 serves whole images rather than
 * frames. The Put and Get helpers fix the byte order of numbers in headers and payloads, while the
 * frame CRC goes the other way round, high byte first.
 */
#include "binprotocol/BinFrames.h"

#include <array>

namespace binprotocol {

std::uint32_t RateForCode(int code) {
    for (const RateCode& r : kRateCodes) {
        if (r.code == code) return r.rate;
    }
    return 0;
}

std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t crc) {
    for (std::uint8_t b : data) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            // The top bit decides before it is shifted out, which makes this the unreflected form,
            // unlike Crc32 below.
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

namespace {
// Each entry is the effect of one byte value on the CRC. For 0x80, seven shifts leave 1 and the
// eighth gives 0xEDB88320.
std::array<std::uint32_t, 256> MakeCrc32Table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}
} // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = MakeCrc32Table();
    // Inverting on entry and again on exit lets a caller pass an earlier result as crc and go on
    // with the next piece of data.
    crc = ~crc;
    for (std::uint8_t b : data)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<std::uint8_t> EncodeFrame(std::uint8_t command, std::uint8_t seq,
                                      std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    // A longer payload is cut without notice, so callers have to keep within kMaxPayload.
    const std::size_t len = payload.size() > kMaxPayload ? kMaxPayload : payload.size();
    out.reserve(kHeaderSize + len + kTrailerSize);
    out.push_back(kSync);
    out.push_back(command);
    out.push_back(seq);
    PutU16(out, static_cast<std::uint16_t>(len));
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
    // Runs before the CRC bytes are appended and skips the sync byte, matching the range Scan
    // checks.
    const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(out).subspan(1));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return out;
}

void FrameParser::Feed(std::span<const std::uint8_t> bytes, std::vector<Frame>* frames,
                       std::vector<std::uint8_t>* noise) {
    for (std::uint8_t b : bytes) {
        if (buf_.empty() && b != kSync) {
            if (noise) noise->push_back(b);
            continue;
        }
        buf_.push_back(b);
        Scan(frames, noise);
    }
}

// buf_ starts with a sync byte or is empty. Takes every complete frame; a refused
// frame gives up only its sync byte and the hunt resumes behind it.
void FrameParser::Scan(std::vector<Frame>* frames, std::vector<std::uint8_t>* noise) {
    // Goes round again after each frame or refused sync byte, because the buffer may already hold
    // the next frame.
    for (;;) {
        std::size_t skip = 0;
        while (skip < buf_.size() && buf_[skip] != kSync)
            ++skip;
        if (skip > 0) {
            if (noise)
                noise->insert(noise->end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(skip));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(skip));
        }
        if (buf_.size() < kHeaderSize) return;
        const std::size_t len = GetU16(buf_, 3);
        bool good = false;
        if (len <= kMaxPayload) {
            const std::size_t total = kHeaderSize + len + kTrailerSize;
            // A stray sync byte with a plausible length waits here too, until enough bytes have
            // come to fail the CRC or Reset drops them.
            if (buf_.size() < total) return;
            const std::uint16_t crc =
                Crc16(std::span<const std::uint8_t>(buf_).subspan(1, kHeaderSize - 1 + len));
            const std::uint16_t got =
                static_cast<std::uint16_t>((buf_[kHeaderSize + len] << 8) | buf_[kHeaderSize + len + 1]);
            if (crc == got) {
                good = true;
                if (frames) {
                    Frame f;
                    f.command = buf_[1];
                    f.seq = buf_[2];
                    f.payload.assign(buf_.begin() + kHeaderSize,
                                     buf_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + len));
                    frames->push_back(std::move(f));
                }
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
            }
        }
        if (!good) {
            // Reached for an excessive length as well as for a wrong CRC. Dropping one byte
            // shortens the buffer, so the loop ends.
            ++rejected_;
            if (noise) noise->push_back(buf_.front());
            buf_.erase(buf_.begin());
        }
    }
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

std::uint16_t GetU16(std::span<const std::uint8_t> in, std::size_t at) {
    // Out of range reads as 0, which looks like a real zero; callers that care check the size
    // first.
    if (at + 2 > in.size()) return 0;
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t at) {
    if (at + 4 > in.size()) return 0;
    std::uint32_t v = 0;
    // Starts at the highest byte: 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | in[at + static_cast<std::size_t>(i)];
    return v;
}

} // namespace binprotocol
