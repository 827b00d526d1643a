#pragma once
// The framing between the program and the PC card: the packet length (n + 3, least significant
// byte first), the frame's n characters, and the XOR of everything before it. No start
// character, no terminator; each read from the card delivers one packet.
#include "protocol/Link.h"

class RPZPelkorLink : public Link {
public:
    explicit RPZPelkorLink(Vexa& device, int timeout = 500);

    // 0 when the read held a packet with a good check; status frames ("ST") set the wait time
    // as on the COM port.
    int Receive(PelkorFrame& frame) override;
    std::uint8_t Checksum(const std::uint8_t* bytes, int n) override;
    void Encode(const PelkorFrame& frame, Packet& packet) override;
    // The frame from a packet whose check is good; an empty frame otherwise.
    void Decode(const Packet& packet, PelkorFrame& frame) override;
    // True when the packet's length bytes and check byte are right.
    bool Valid(const Packet& packet) const;

    static constexpr int kMaxFrame = kPacketMax - 3;
};
