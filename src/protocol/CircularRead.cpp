/*
 * Queues received bytes between the device and the packet parsers, with the bytes and both
 * positions held in ProtocolState. Fill and Put advance the write position and Consume the read
 * position; equal positions mean empty. Parsers can look ahead with Peek and consume only once a
 * packet is complete.
 */
#include "protocol/CircularRead.h"

#include "protocol/ProtocolState.h"
#include "protocol/Vexa.h"

#include <algorithm>
#include <cstring>

namespace {
SerialRing& Ring() {
    return ProtocolState().ring;
}
} // namespace

bool CircularRead::Put(std::uint8_t byte) {
    SerialRing& r = Ring();
    const int next = (r.writePos + 1) % SerialRing::kSize;
    if (next == r.readPos) return false;
    r.bytes[r.writePos] = byte;
    r.writePos = next;
    return true;
}

void CircularRead::Fill() {
    // ReadBytes never waits: it answers what the receive queue holds, so reading until
    // it answers 0 moves exactly the bytes that have arrived.
    std::uint8_t chunk[512];
    for (;;) {
        const int n = device_.ReadBytes(chunk, static_cast<int>(sizeof chunk));
        if (n <= 0) break;
        for (int i = 0; i < std::min(n, static_cast<int>(sizeof chunk)); ++i)
            Put(chunk[i]);
    }
}

// The index wraps in both directions but is not checked against Count, so the caller must do that
// first or it sees old bytes.
std::uint8_t CircularRead::Peek(int i) const {
    const SerialRing& r = Ring();
    const int pos = ((r.readPos + i) % SerialRing::kSize + SerialRing::kSize) % SerialRing::kSize;
    return r.bytes[pos];
}

void CircularRead::Consume(int n) {
    SerialRing& r = Ring();
    n = std::clamp(n, 0, Count());
    r.readPos = (r.readPos + n) % SerialRing::kSize;
}

int CircularRead::Count() const {
    const SerialRing& r = Ring();
    // Adding kSize covers a wrapped write position: write 10 and read 4990 give 20.
    return (r.writePos - r.readPos + SerialRing::kSize) % SerialRing::kSize;
}

void CircularRead::Clear() {
    SerialRing& r = Ring();
    std::memset(r.bytes, 0, sizeof r.bytes);
    r.writePos = 0;
    r.readPos = 0;
}

bool CircularRead::IsEmpty() const {
    const SerialRing& r = Ring();
    return r.writePos == r.readPos;
}
