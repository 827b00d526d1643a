/*
 * Carries frames over the device as packets and repeats the last one when no answer comes. Send
 * encodes into packet_ and keeps it there, so that Retry can write it again once waitTime_ has
 * passed. The plain Link passes the text through unchanged, while SerialPelkorLink wraps it in a
 * header, check bytes and a closing 0x0D. Its receive side parses only what is already in the
 * shared ring, so the owning protocol must fill the ring first.
 */
#include "protocol/Link.h"

#include "platform/Messages.h"
#include "platform/PortTrace.h"
#include "protocol/Vexa.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A frame as the line trace marks it: its header (up to the first ':') and length.
std::string DescribeFrame(const PelkorFrame& frame) {
    std::string head;
    for (int i = 0; i < frame.Length() && head.size() < 24; ++i) {
        const std::uint8_t c = frame.Text()[i];
        // A quote in the frame is replaced as well, since it would end the quoted text in the
        // trace.
        head += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '.';
        if (c == ':') break;
    }
    return "service \"" + head + "\" " + std::to_string(frame.Length()) + " chars";
}

} // namespace

Link::Link(Vexa& device, int timeout)
    : device_(device), waitTime_(static_cast<std::uint32_t>(timeout)), deviceTimeout_(timeout) {
    // The device keeps this setting until the first Send puts deviceTimeout_ in its place.
    device_.SetTimeout(-1);
}

int Link::WritePacket() {
    const int size = std::clamp(packet_.size, 0, kPacketMax);
    const int written = device_.WriteBytes(packet_.data, size);
    // The sign is ignored, so a device that reports the full count as a negative number counts as
    // success.
    return std::abs(written) == size ? 0 : 1;
}

int Link::Send(const PelkorFrame& frame) {
    Encode(frame, packet_);
    transmissions_ = 1;
    if (!sentBefore_) device_.SetTimeout(deviceTimeout_);
    sentBefore_ = true;
    lastSend_ = platform::TickCount();
    platform::TraceFrame(platform::TraceDir::Tx, [&] { return DescribeFrame(frame); });
    return WritePacket();
}

// Returns 0 both when it is too early and when the packet was repeated; 1 means there is nothing
// to repeat or retryLimit_ is reached. The first sending counts too, so a limit of 3 allows two
// repeats.
int Link::Retry() {
    const std::uint32_t now = platform::TickCount();
    // The unsigned difference survives a wrap of the tick count: now 0x10 and lastSend_ 0xFFFFFFF0
    // give 0x20.
    if (sentBefore_ && now - lastSend_ < waitTime_) return 0;
    if (transmissions_ == 0 || transmissions_ >= retryLimit_) return 1;
    ++transmissions_;
    lastSend_ = now;
    platform::TraceFrame(platform::TraceDir::Tx,
                         [&] { return "retransmission " + std::to_string(transmissions_) + " of the last frame"; });
    // What came in before the repeat is dropped, so that a damaged packet or a late answer is not
    // taken for the new one.
    ClearReceiveSide();
    WritePacket();
    return 0;
}

void Link::ClearReceiveSide() {
    device_.FlushDevice();
}

int Link::Receive(PelkorFrame& frame) {
    Packet p;
    const int n = device_.ReadBytes(p.data, kPacketMax);
    // A read error is a chance to repeat the command, while a read of 0 bytes just means nothing
    // has come yet.
    if (n < 0) {
        Retry();
        return 1;
    }
    if (n == 0) return 1;
    p.size = std::min(n, kPacketMax);
    Decode(p, frame);
    return 0;
}

std::uint8_t Link::Checksum(const std::uint8_t*, int) {
    return 0;
}

void Link::Encode(const PelkorFrame& frame, Packet& packet) {
    const int n = std::clamp(frame.Length(), 0, kPacketMax);
    std::memcpy(packet.data, frame.Text(), static_cast<std::size_t>(n));
    packet.size = n;
}

void Link::Decode(const Packet& packet, PelkorFrame& frame) {
    frame.SetBytes(packet.data, std::clamp(packet.size, 0, kPacketMax));
}

SerialPelkorLink::SerialPelkorLink(Vexa& device, int timeout) : Link(device, timeout), ring_(device) {}

std::uint8_t Link::XorOf(const std::uint8_t* bytes, int n) {
    std::uint8_t x = 0;
    for (int i = 0; i < n; ++i)
        x ^= bytes[i];
    return x;
}

// The two characters after "ST" are a hexadecimal wait: "ST0A" holds repeats back for 10 ticks
// from now. Unreadable digits count as 0.
void Link::TakeStatusFrame(const PelkorFrame& frame) {
    if (!frame.HasPrefix("ST")) return;
    unsigned wait = 0;
    char digits[3] = {static_cast<char>(frame.Length() > 2 ? frame.Text()[2] : 0),
                      static_cast<char>(frame.Length() > 3 ? frame.Text()[3] : 0), 0};
    if (std::sscanf(digits, "%X", &wait) != 1) wait = 0;
    // This must be set before Retry: with a wait of 0 its time check no longer holds the repeat
    // back. The value also stays in force for later sends.
    waitTime_ = wait;
    if (wait == 0)
        Retry();
    else
        lastSend_ = platform::TickCount();
}

std::uint8_t SerialPelkorLink::Checksum(const std::uint8_t* bytes, int n) {
    return XorOf(bytes, n);
}

void SerialPelkorLink::Encode(const PelkorFrame& frame, Packet& packet) {
    const int n = std::clamp(frame.Length(), 0, kMaxFrame);
    // Seven bytes surround the text: five of header, a check byte and 0x0D. "CS:" becomes 5E 00 00
    // 0A 54 43 53 3A 2A 0D, with L = 10.
    const int L = n + 7;
    packet.data[0] = '^';
    packet.data[1] = 0x00;
    packet.data[2] = static_cast<std::uint8_t>(L / 256);
    packet.data[3] = static_cast<std::uint8_t>(L % 256);
    packet.data[4] = Checksum(packet.data, 4);
    std::memcpy(packet.data + 5, frame.Text(), static_cast<std::size_t>(n));
    // This check runs over the header as well, so it must come after the header's own check byte
    // is in place.
    packet.data[n + 5] = Checksum(packet.data, n + 5);
    packet.data[n + 6] = 0x0D;
    packet.size = L;
}

void SerialPelkorLink::Decode(const Packet& packet, PelkorFrame& frame) {
    int L = packet.data[2] * 256 + packet.data[3];
    // The length in the header is not relied on beyond the bytes that are there; one below 7 gives
    // an empty frame.
    L = std::min({L, kPacketMax, static_cast<int>(packet.size)});
    frame.SetBytes(packet.data + 5, std::max(0, L - 7));
}

// Returns 0 with one frame, or 1 when none can be taken. Incomplete packets stay in the ring
// untouched, so a later call parses them again from the start.
int SerialPelkorLink::Receive(PelkorFrame& frame) {
    CircularRead& r = ring_;
    for (;;) {
        if (r.IsEmpty()) return 1;
        if (r.Peek(0) != '^') return 1;
        if (r.Count() < 2) return 1;
        const std::uint8_t kind = r.Peek(1);
        if (kind == '*' || kind == '?') {
            if (r.Count() < 3 || r.Peek(2) != 0x0D) return 1;
            r.Consume(3);
            platform::TraceFrame(platform::TraceDir::Rx, [&] {
                return std::string(kind == '?' ? "negative acknowledgement" : "acknowledgement");
            });
            // A refusal does not force a repeat: Retry still waits until waitTime_ has passed. If
            // it does repeat, the ring is cleared and the loop ends on the empty check.
            if (kind == '?') Retry();
            continue;
        }
        if (kind != 0x00) return 1;
        if (r.Count() < 4) return 1;
        const int L = r.Peek(2) * 256 + r.Peek(3);
        // A length outside what a packet can be is damage: it stays at the head of the
        // ring until the next retransmission clears it.
        if (L < kMinPacket || L > kPacketMax) return 1;
        // The header's check byte guards the length: a header that fails it is damage
        // and stays at the head of the ring like a bad length.
        if ((r.Peek(0) ^ r.Peek(1) ^ r.Peek(2) ^ r.Peek(3)) != r.Peek(4)) return 1;
        if (r.Count() < L) return 1;
        if (r.Peek(L - 1) != 0x0D) return 1;
        Packet p;
        for (int i = 0; i < L; ++i)
            p.data[i] = r.Peek(i);
        p.size = L;
        r.Consume(L);
        // A packet whose characters fail their check byte was not received: it is
        // dropped, and the retransmission of the command asks for it again.
        if (Checksum(p.data, L - 2) != p.data[L - 2]) continue;
        Decode(p, frame);
        platform::TraceFrame(platform::TraceDir::Rx, [&] { return DescribeFrame(frame); });
        // A status frame adjusts the repeat timing here and is still handed to the caller.
        TakeStatusFrame(frame);
        return 0;
    }
}

int SerialPelkorLink::ReceiveBootAck(PelkorFrame& frame) {
    // The answer is three bytes; take it only when all three are there.
    if (ring_.Count() < 3 || ring_.Peek(0) != 0xFE) return 1;
    const std::uint8_t fe = 0xFE;
    // Only the leading 0xFE reaches the frame; the other two bytes are consumed without being
    // looked at.
    frame.SetBytes(&fe, 1);
    ring_.Consume(3);
    platform::TraceFrame(platform::TraceDir::Rx, [] { return std::string("boot loader acknowledgement"); });
    return 0;
}

void SerialPelkorLink::ClearReceiveSide() {
    // Only the ring is emptied; bytes still queued in the device come in with the next Fill.
    ring_.Clear();
}
