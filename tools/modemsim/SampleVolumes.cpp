#include "SampleVolumes.h"

#include <cstring>

namespace modemsim {

namespace {

// Formatted, empty volume in the modem's layout (records of 8 bytes, blocks of 256
// records, header, directory descriptor, directory head, 16-slot index).
Bytes FormatVolume(std::size_t size, char letter) {
    Bytes v(size, 0);
    const std::size_t n = size / 8, full = n / 256, partial = n % 256;
    auto rec = [&](std::size_t block, std::size_t index) { return &v[block * 2048 + index * 8]; };
    for (std::size_t b = 0; b < full + (partial ? 1 : 0); ++b) {
        const std::size_t count = b < full ? 256 : partial;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t* r = rec(b, i);
            std::memset(r, 0xFF, 7);
            r[7] = static_cast<std::uint8_t>(b < full ? (i + 1) % 256 : (i + 1 == count ? 0 : i + 1));
        }
    }
    const std::size_t reserved = 8;
    std::uint8_t* h0 = rec(0, 0);
    std::memset(h0, 0, 8);
    h0[0] = reserved;
    h0[1] = static_cast<std::uint8_t>(full > 0 ? 256 - reserved : partial - reserved);
    for (std::size_t b = 1; b < full + (partial ? 1 : 0); ++b) {
        std::uint8_t* h = rec(b, 0);
        std::memset(h, 0, 8);
        h[0] = 1;
        h[1] = static_cast<std::uint8_t>(b < full ? 255 : partial - 1);
    }
    const std::uint8_t header[8] = {0,
                                    0,
                                    3,
                                    static_cast<std::uint8_t>(size),
                                    static_cast<std::uint8_t>(size >> 8),
                                    static_cast<std::uint8_t>(letter),
                                    0,
                                    static_cast<std::uint8_t>(full + (partial ? 1 : 0))};
    std::memcpy(rec(0, 1), header, 8);
    const std::uint8_t descriptor[8] = {0, 1, 0, 0, 4, 1, 0, 16};
    std::memcpy(rec(0, 2), descriptor, 8);
    const std::uint8_t head[8] = {0, 0, 0, 0, 0x20, 0x20, 0, 0};
    std::memcpy(rec(0, 3), head, 8);
    for (std::size_t i = 4; i < 8; ++i) {
        const std::uint8_t slots[8] = {0, 3, 0, 3, 0, 3, 0, 3};
        std::memcpy(rec(0, i), slots, 8);
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (i != 8 && i != 9) sum += v[i];
    v[8] = static_cast<std::uint8_t>(sum);
    v[9] = static_cast<std::uint8_t>(sum >> 8);
    return v;
}

} // namespace

bool BuildSampleVolumes(Bytes& volumeA, Bytes& volumeB, std::string&) {
    volumeA = FormatVolume(4096, 'A');
    volumeB = FormatVolume(3072, 'B');
    return true;
}

} // namespace modemsim
