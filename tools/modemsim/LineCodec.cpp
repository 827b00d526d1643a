#include "LineCodec.h"

#include <algorithm>

namespace modemsim {

namespace {

// Level of the sender's line at bit position k (0 = first start bit): each byte is
// one start bit (0), eight data bits LSB first, one stop bit (1); idle (1) after.
int LineLevel(const Bytes& sent, long long k) {
    if (k < 0) return 1;
    long long frame = k / 10;
    if (frame >= static_cast<long long>(sent.size())) return 1;
    int pos = static_cast<int>(k % 10);
    if (pos == 0) return 0;
    if (pos == 9) return 1;
    return (sent[static_cast<std::size_t>(frame)] >> (pos - 1)) & 1;
}

} // namespace

Bytes GarbleForBaud(const Bytes& sent, int txBaud, int rxBaud) {
    if (txBaud == rxBaud || txBaud <= 0 || rxBaud <= 0 || sent.empty()) return sent;
    // Work in sender bit units: one receiver bit lasts ratio sender bits.
    const double ratio = static_cast<double>(txBaud) / rxBaud;
    const long long totalBits = static_cast<long long>(sent.size()) * 10;
    Bytes out;
    double t = 0.0; // in sender bits
    auto level = [&](double at) { return LineLevel(sent, static_cast<long long>(at)); };
    while (t < totalBits) {
        // Find the next start bit: the first sender bit at or after t that is low.
        long long k = static_cast<long long>(t);
        while (k < totalBits && LineLevel(sent, k) != 0)
            ++k;
        if (k >= totalBits) break;
        double edge = std::max(t, static_cast<double>(k));
        unsigned value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (level(edge + (1.5 + bit) * ratio)) value |= 1u << bit;
        }
        // A low stop bit is a framing error; the receiver still delivers the byte.
        out.push_back(static_cast<std::uint8_t>(value));
        t = edge + 9.5 * ratio;
        if (out.size() > sent.size() * 4 + 16) break; // cannot happen; keeps the loop bounded
    }
    return out;
}

Bytes EncodeServicePacket(std::string_view frame) {
    const std::size_t length = frame.size() + 7;
    Bytes p;
    p.reserve(length);
    p.push_back('^');
    p.push_back(0);
    p.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
    p.push_back(static_cast<std::uint8_t>(length & 0xFF));
    p.push_back(static_cast<std::uint8_t>(p[0] ^ p[1] ^ p[2] ^ p[3]));
    std::uint8_t x = 0;
    for (char c : frame) {
        p.push_back(static_cast<std::uint8_t>(c));
        x ^= static_cast<std::uint8_t>(c);
    }
    p.push_back(x);
    p.push_back('\r');
    return p;
}

void ServicePacketParser::Feed(const std::uint8_t* data, std::size_t n) {
    // A well-framed packet is never longer than kMaxServicePacket; keep at most a few
    // of them so that a flood of junk cannot grow the buffer.
    constexpr std::size_t kLimit = 4 * kMaxServicePacket;
    buf_.insert(buf_.end(), data, data + n);
    if (buf_.size() > kLimit) buf_.erase(buf_.begin(), buf_.end() - static_cast<long>(kLimit));
}

ServicePacketParser::Result ServicePacketParser::Next(std::string& text) {
    for (;;) {
        auto start = std::find(buf_.begin(), buf_.end(), static_cast<std::uint8_t>('^'));
        buf_.erase(buf_.begin(), start);
        if (buf_.size() < 5) return Result::None;
        const std::size_t length = static_cast<std::size_t>(buf_[2]) * 256 + buf_[3];
        const bool headerOk = buf_[1] == 0 && (buf_[0] ^ buf_[1] ^ buf_[2] ^ buf_[3]) == buf_[4] &&
                              length >= 7 && length <= kMaxServicePacket;
        if (!headerOk) {
            buf_.erase(buf_.begin());
            continue;
        }
        if (buf_.size() < length) return Result::None;
        if (buf_[length - 1] != '\r') {
            // Not a packet after all (a lost byte, or junk that looked like a header).
            buf_.erase(buf_.begin());
            continue;
        }
        std::uint8_t x = 0;
        for (std::size_t i = 5; i < length - 2; ++i)
            x ^= buf_[i];
        Result r = Result::Frame;
        if (x != buf_[length - 2]) {
            r = Result::BadChecksum;
            text.clear();
        } else {
            text.assign(reinterpret_cast<const char*>(buf_.data()) + 5, length - 7);
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(length));
        return r;
    }
}

} // namespace modemsim
