#pragma once
// The serial receive ring: one ring of 5000 bytes for the whole program, filled from
// the COM port. Every CircularRead sees the same ring; it holds at most 4999 unread
// bytes (a full ring would look empty).
#include <cstdint>

class Vexa;

struct SerialRing {
    static constexpr int kSize = 5000;
    std::uint8_t bytes[kSize] = {};
    int writePos = 0;
    int readPos = 0;
};

class CircularRead {
public:
    explicit CircularRead(Vexa& device) : device_(device) {}

    // Moves every byte the device has received into the ring; bytes that find the
    // ring full are read and dropped.
    void Fill();
    std::uint8_t Peek(int i) const;
    void Consume(int n);
    int Count() const;
    void Clear();
    bool IsEmpty() const;
    // Stores one byte as if it had been received (false when the ring is full).
    static bool Put(std::uint8_t byte);

private:
    Vexa& device_;
};
