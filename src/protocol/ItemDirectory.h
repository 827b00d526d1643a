#pragma once
// The modem's data items as the program knows them: where each item lies (offset
// from the base held by item 10) and how long it is. Entries are filled from the
// modem the first time an item is read and kept for the rest of the run.
#include <cstdint>

struct ItemEntry {
    bool valid = false;
    std::uint32_t offset = 0;
    std::uint16_t size = 0;
};

struct ItemDirectory {
    static constexpr int kEntries = 40;
    static constexpr int kBase = 10;
    static constexpr int kSerial1 = 18;
    static constexpr int kSerial2 = 19;
    static constexpr int kSerial3 = 20;
    static constexpr int kSectorMap = 27;

    ItemEntry entries[kEntries];

    ItemDirectory();
    // The PC-card modem's defaults: its serial-number items and sector map lie elsewhere.
    static ItemDirectory PcCardDefaults();
};

// The flash sector map: 128 sectors of 8 KB, a 2-bit type each.
struct SectorMap {
    static constexpr int kSectors = 128;
    static constexpr std::uint32_t kSectorSize = 0x2000;

    std::uint8_t types[kSectors] = {};
    bool valid = false;

    // Takes the types from a 34-byte item value; valid only when its sum matches.
    // A value of another length leaves the map as it is.
    void Load(const std::uint8_t* value, int length);
    // Address of the first sector of type t, or -1.
    std::int32_t FirstSectorOfType(int t) const;
    // Length of the run of type-t sectors starting at the sector holding address.
    std::uint32_t RunLength(std::uint32_t address, int t) const;
};
