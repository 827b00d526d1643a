#pragma once
// Links turn frames into packets on the wire and back, keep the last packet for
// retransmission and decide when to give up on it.
#include "protocol/CircularRead.h"
#include "protocol/Packet.h"
#include "protocol/PelkorFrame.h"

#include <cstdint>

class Vexa;

class Link {
public:
    Link(Vexa& device, int timeout);
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // 0 sent, 1 the device took less than the whole packet.
    virtual int Send(const PelkorFrame& frame);
    // 0 a frame was received, 1 none.
    virtual int Receive(PelkorFrame& frame);
    // 0 still waiting or resent, 1 give up.
    virtual int Retry();
    virtual std::uint8_t Checksum(const std::uint8_t* bytes, int n);
    virtual void Encode(const PelkorFrame& frame, Packet& packet);
    virtual void Decode(const Packet& packet, PelkorFrame& frame);

    Vexa& Device() { return device_; }
    std::uint32_t WaitTime() const { return waitTime_; }
    void SetWaitTime(std::uint32_t ms) { waitTime_ = ms; }
    int Transmissions() const { return transmissions_; }
    const Packet& LastPacket() const { return packet_; }

protected:
    // Drops what has been received before a retransmission.
    virtual void ClearReceiveSide();
    // The check byte both framings use: the XOR of the bytes.
    static std::uint8_t XorOf(const std::uint8_t* bytes, int n);
    // A received status frame ("ST" and two hex digits) sets the time to wait for the
    // modem; "ST00" asks for the last packet again at once. Other frames change nothing.
    void TakeStatusFrame(const PelkorFrame& frame);
    int WritePacket();

    Vexa& device_;
    std::uint32_t waitTime_;
    std::uint32_t lastSend_ = 0;
    bool sentBefore_ = false; // nothing sent yet: the device time-out is still to be set
    Packet packet_;
    int retryLimit_ = 3;
    int transmissions_ = 0;
    int deviceTimeout_;
};

// The framing on a COM port: '^', 0, length (big-endian), XOR, characters, XOR, CR.
// Bytes arrive through the program-wide ring. Both check bytes of a received packet
// are checked: a damaged header stays at the head of the ring until a retransmission
// clears it, a complete packet with damaged characters is dropped; either way no
// frame is received and the command's retransmission asks again.
class SerialPelkorLink : public Link {
public:
    explicit SerialPelkorLink(Vexa& device, int timeout = 500);

    int Receive(PelkorFrame& frame) override;
    std::uint8_t Checksum(const std::uint8_t* bytes, int n) override;
    void Encode(const PelkorFrame& frame, Packet& packet) override;
    void Decode(const Packet& packet, PelkorFrame& frame) override;
    // The boot loader's three-byte answer beginning 0xFE: 0 and the frame holds 0xFE.
    int ReceiveBootAck(PelkorFrame& frame);

    CircularRead& Ring() { return ring_; }

    // Shortest and longest packet the link accepts.
    static constexpr int kMinPacket = 7;
    // Longest frame that fits a packet.
    static constexpr int kMaxFrame = kPacketMax - 7;

protected:
    void ClearReceiveSide() override;

private:
    CircularRead ring_;
};
