/*
 * Supplies the starting offsets and sizes of the known items and decodes the sector map that one
 * of them holds. Load unpacks the map, and the two searches work on the unpacked types without
 * looking at valid.
 */
#include "protocol/ItemDirectory.h"

ItemDirectory::ItemDirectory() {
    entries[kBase] = {false, 0x2000, 1024};
    entries[kSerial1] = {false, 0x98, 1};
    entries[kSerial2] = {false, 0x99, 1};
    entries[kSerial3] = {false, 0x9A, 3};
    entries[kSectorMap] = {false, 0x22, 34};
}

ItemDirectory ItemDirectory::PcCardDefaults() {
    ItemDirectory d;
    d.entries[kSerial1] = {false, 0x6C, 1};
    d.entries[kSerial2] = {false, 0x6D, 1};
    d.entries[kSerial3] = {false, 0x6E, 3};
    d.entries[kSectorMap] = {false, 0x29, 34};
    return d;
}

void SectorMap::Load(const std::uint8_t* value, int length) {
    if (!value || length != 34) return;
    unsigned sum = 0;
    for (int i = 0; i < 32; ++i) {
        sum += value[i];
        for (int k = 0; k < 4; ++k)
            types[4 * i + k] = static_cast<std::uint8_t>((value[i] >> (2 * k)) & 3);
    }
    const unsigned stored = static_cast<unsigned>(value[32]) | (static_cast<unsigned>(value[33]) << 8);
    // The types are already overwritten when the sum fails, so callers must check valid before
    // relying on them.
    valid = (sum & 0xFFFFu) == stored;
}

std::int32_t SectorMap::FirstSectorOfType(int t) const {
    for (int s = 0; s < kSectors; ++s)
        if (types[s] == t) return static_cast<std::int32_t>(s * kSectorSize);
    return -1;
}

std::uint32_t SectorMap::RunLength(std::uint32_t address, int t) const {
    // Whole sectors are counted: address 0x2100 with only sectors 1 and 2 of type t gives 0x4000,
    // measured from 0x2000.
    std::uint32_t s = address / kSectorSize;
    std::uint32_t len = 0;
    while (s < static_cast<std::uint32_t>(kSectors) && types[s] == t) {
        len += kSectorSize;
        ++s;
    }
    return len;
}
