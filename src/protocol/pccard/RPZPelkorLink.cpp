/*
 * Packs frames for the card and unpacks its replies; Receive makes one read, checks it and decodes
 * it, without assembling a packet from several reads.
 */
#include "protocol/pccard/RPZPelkorLink.h"

#include "protocol/Vexa.h"

#include <algorithm>
#include <cstring>

RPZPelkorLink::RPZPelkorLink(Vexa& device, int timeout) : Link(device, timeout) {}

std::uint8_t RPZPelkorLink::Checksum(const std::uint8_t* bytes, int n) {
    return XorOf(bytes, n);
}

void RPZPelkorLink::Encode(const PelkorFrame& frame, Packet& packet) {
    const int n = std::clamp(frame.Length(), 0, kMaxFrame);
    // Five characters give L = 8: bytes 8 and 0, the text at 2 to 6, and the check at 7.
    const int L = n + 3;
    packet.data[0] = static_cast<std::uint8_t>(L % 256);
    packet.data[1] = static_cast<std::uint8_t>(L / 256);
    std::memcpy(packet.data + 2, frame.Text(), static_cast<std::size_t>(n));
    packet.data[n + 2] = Checksum(packet.data, n + 2);
    packet.size = L;
}

bool RPZPelkorLink::Valid(const Packet& packet) const {
    if (packet.size < 3) return false;
    const int L = std::min(packet.data[0] + packet.data[1] * 256, kPacketMax);
    // Bytes after the stated length are tolerated; a packet shorter than it is not.
    if (L < 3 || L > packet.size) return false;
    // XOR over the data and its own check byte cancels to 0.
    return XorOf(packet.data, L) == 0;
}

void RPZPelkorLink::Decode(const Packet& packet, PelkorFrame& frame) {
    if (!Valid(packet)) {
        frame.SetBytes(nullptr, 0);
        return;
    }
    const int L = std::min(packet.data[0] + packet.data[1] * 256, kPacketMax);
    frame.SetBytes(packet.data + 2, L - 3);
}

int RPZPelkorLink::Receive(PelkorFrame& frame) {
    Packet p;
    const int n = device_.ReadBytes(p.data, kPacketMax);
    // A negative count means the device has errors recorded and triggers a retry; an empty read
    // merely fails Valid.
    if (n < 0) {
        Retry();
        return 1;
    }
    p.size = std::min(n, kPacketMax);
    if (!Valid(p)) return 1;
    Decode(p, frame);
    TakeStatusFrame(frame);
    return 0;
}
