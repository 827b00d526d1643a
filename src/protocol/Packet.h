#pragma once
// One packet on the wire: its size and up to 644 bytes.
#include <cstdint>

constexpr int kPacketMax = 644;

struct Packet {
    std::int32_t size = 0;
    std::uint8_t data[kPacketMax] = {};
};
