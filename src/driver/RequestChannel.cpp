/*
 * Converts driver requests, replies, hellos and events to and from length-prefixed little-endian
 * messages. Encoders build a message in a Writer, whose Done fills in the length. On the receiving
 * side, MessageReader gathers arbitrary pieces of the byte stream through Feed, and Next cuts out
 * one payload at a time for the matching decoder. Decoders read fields through a Reader in the
 * encoder's order and reject short, oversized or trailing data, so a change to one side needs the
 * same change on the other.
 */
#include "driver/RequestChannel.h"

#include <cstring>

namespace rpzvdd {

namespace {

class Writer {
public:
    explicit Writer(MessageType type) {
        // Four bytes are reserved for the length, which is unknown until Done.
        bytes_.assign(4, 0);
        bytes_.push_back(static_cast<std::uint8_t>(type));
    }
    Writer& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Writer& u16(std::uint16_t v) {
        for (int i = 0; i < 2; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& raw(const std::vector<std::uint8_t>& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    std::vector<std::uint8_t> Done() {
        // The length counts the type byte and payload but not itself: an event has 1 + 1 + 4
        // bytes, so the prefix is 6 and the message 10 bytes long.
        const std::uint32_t n = static_cast<std::uint32_t>(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        // The buffer is moved out, so a Writer yields one message and must not be reused.
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Cursor over a payload held by reference, which must outlive it. A read that does not fit returns
// false and leaves the position unchanged, so decoders can chain reads with && or || and stop at
// the first failure.
class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& p) : p_(p) {}
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = p_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(p_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool raw(std::vector<std::uint8_t>& out, std::uint32_t n, std::uint32_t limit) {
        // Both checks come before the copy, so a false length cannot cause a large allocation or a
        // read past the end.
        if (n > limit || left() < n) return false;
        out.assign(p_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   p_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool AtEnd() const { return pos_ == p_.size(); }

private:
    std::size_t left() const { return p_.size() - pos_; }
    const std::vector<std::uint8_t>& p_;
    std::size_t pos_ = 0;
};

bool RangeIn(std::uint32_t offset, std::uint32_t length, std::uint32_t size) {
    // Subtracting avoids the wrap that offset + length could suffer: with size 16 and offset 10,
    // at most 6 bytes fit, and a length of 0xFFFFFFFF is refused. An empty range at offset == size
    // is accepted.
    return offset <= size && length <= size - offset;
}

} // namespace

bool RequestInBounds(const DriverRequest& r, std::uint32_t windowSize) {
    return r.block.size() <= kMaxBlock &&
           RangeIn(r.inOffset, static_cast<std::uint32_t>(r.in.size()), windowSize) &&
           RangeIn(r.outOffset, r.outLength, windowSize);
}

std::vector<std::uint8_t> EncodeRequest(const DriverRequest& r) {
    Writer w(MessageType::Request);
    // The block length travels as one byte, so a block must stay below 256 bytes to be encoded
    // correctly.
    w.u32(r.code).u8(static_cast<std::uint8_t>(r.block.size())).raw(r.block);
    w.u32(r.inOffset).u32(static_cast<std::uint32_t>(r.in.size())).raw(r.in);
    w.u32(r.outOffset).u32(r.outLength);
    return w.Done();
}

std::vector<std::uint8_t> EncodeReply(const DriverReply& r) {
    Writer w(MessageType::Reply);
    w.u32(r.completion).u16(r.status).u32(static_cast<std::uint32_t>(r.out.size())).raw(r.out);
    return w.Done();
}

std::vector<std::uint8_t> EncodeHello(const ChannelHello& h) {
    return Writer(MessageType::Hello).u8(h.result).u32(h.windowBase).u32(h.windowSize).Done();
}

std::vector<std::uint8_t> EncodeEvent(ChannelEvent kind, std::uint32_t parameter) {
    return Writer(MessageType::Event).u8(static_cast<std::uint8_t>(kind)).u32(parameter).Done();
}

void MessageReader::Feed(const std::uint8_t* data, std::size_t n) {
    // Once everything has been consumed, the buffer is emptied without moving any bytes.
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

// Takes the next complete message, if there is one. None means more bytes are needed, and nothing
// is consumed, so the caller can Feed and try again.
MessageReader::Result MessageReader::Next(MessageType& type, std::vector<std::uint8_t>& payload) {
    const std::size_t avail = buf_.size() - start_;
    if (avail < 4) return Result::None;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<std::uint32_t>(buf_[start_ + static_cast<std::size_t>(i)]) << (8 * i);
    // Zero is invalid because the type byte is always counted. Broken leaves start_ where it is,
    // so further calls report Broken again.
    if (n < 1 || n > kMaxMessage) return Result::Broken;
    if (avail - 4 < n) return Result::None;
    type = static_cast<MessageType>(buf_[start_ + 4]);
    // The payload starts after the 4 length bytes and the type byte. For n = 6 it is the 5 bytes
    // at offsets 5 to 9, and start_ advances by 10; n = 1 gives an empty payload.
    payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 5),
                   buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + n));
    start_ += 4 + n;
    // Keep the buffer from growing with consumed bytes.
    if (start_ > kMaxMessage) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return Result::Message;
}

// On failure r may already hold some decoded fields, so it must be used only after a true result.
bool DecodeRequest(const std::vector<std::uint8_t>& p, DriverRequest& r) {
    Reader rd(p);
    std::uint8_t blockLength = 0;
    std::uint32_t inLength = 0;
    if (!rd.u32(r.code) || !rd.u8(blockLength) || !rd.raw(r.block, blockLength, kMaxBlock)) return false;
    if (!rd.u32(r.inOffset) || !rd.u32(inLength) || !rd.raw(r.in, inLength, kChannelWindowSize)) return false;
    if (!rd.u32(r.outOffset) || !rd.u32(r.outLength)) return false;
    // Leftover bytes fail the message, and both data ranges must lie inside the channel window.
    return rd.AtEnd() && RequestInBounds(r, kChannelWindowSize);
}

bool DecodeReply(const std::vector<std::uint8_t>& p, DriverReply& r) {
    Reader rd(p);
    std::uint32_t outLength = 0;
    return rd.u32(r.completion) && rd.u16(r.status) && rd.u32(outLength) &&
           rd.raw(r.out, outLength, kChannelWindowSize) && rd.AtEnd();
}

bool DecodeHello(const std::vector<std::uint8_t>& p, ChannelHello& h) {
    Reader rd(p);
    // The announced window may be smaller than kChannelWindowSize but not larger.
    return rd.u8(h.result) && rd.u32(h.windowBase) && rd.u32(h.windowSize) && rd.AtEnd() &&
           h.windowSize <= kChannelWindowSize;
}

bool DecodeEvent(const std::vector<std::uint8_t>& p, ChannelEvent& kind, std::uint32_t& parameter) {
    Reader rd(p);
    std::uint8_t k = 0;
    if (!rd.u8(k) || !rd.u32(parameter) || !rd.AtEnd()) return false;
    // The kind is checked before the cast, so kind never receives a value other than 1 or 2;
    // parameter may already have been overwritten when this fails.
    if (k != 1 && k != 2) return false;
    kind = static_cast<ChannelEvent>(k);
    return true;
}

} // namespace rpzvdd
