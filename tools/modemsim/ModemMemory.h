#pragma once
// The simulated modem's 1 MB flash memory and the fixed layout the service image
// serves from it:
//
//   0x00000-0x01FFF  boot code (sector 0, type 1)
//   0x02000-0x023FF  item area; item 10 (the base) points here
//                      +0x022  item 27: sector map (34 bytes)
//                      +0x098  item 18, +0x099 item 19, +0x09A item 20 (serial number)
//                      +0x200  item directory: 40 entries of 8 bytes (below)
//   0x04000-0x0FFFF  system code (sectors 2-7, type 1)
//   0x10000-0x1FFFF  system data (sectors 8-15, type 2)
//   0x20000-0x21FFF  parameter sector (sector 16, type 2): identity byte at 0x2005E,
//                    volume A at 0x20400 (4096 bytes), volume B at 0x21400 (3072 bytes)
//   0x22000-0x3FFFF  firmware region: sectors 17-31 have type 3
//   0x40000-0xFFFFF  unused (type 0)
//
// The flash erase clears exactly the sectors the map marks as firmware (type 3), so
// the configuration volumes outlive a firmware download.
//
// An item-directory entry: offset (4 bytes, LSB first; absolute for item 10,
// relative to the base for the others), flags (bit 0 present, bit 1 the descriptor
// carries the size), size (2 bytes, LSB first), reserved.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "LineCodec.h"

namespace modemsim {

struct SimOptions;

constexpr std::uint32_t kFlashSize = 0x100000;
constexpr std::uint32_t kSectorSize = 0x2000;
constexpr std::uint32_t kItemBase = 0x2000;
constexpr std::uint32_t kItemDirectory = kItemBase + 0x200;
constexpr int kItemCount = 40;
constexpr std::uint32_t kVolumeAAddress = 0x20400;
constexpr std::uint32_t kVolumeASize = 4096;
constexpr std::uint32_t kVolumeBAddress = 0x21400;
constexpr std::uint32_t kVolumeBSize = 3072;
constexpr std::uint32_t kModelByteAddress = 0x2005E;
constexpr std::uint32_t kParameterSector = 0x20000; // not firmware: kept across an erase

struct ItemDescriptor {
    bool present = false;
    bool carriesSize = false;
    std::uint32_t offset = 0;
    std::uint16_t size = 0;
};

class ModemMemory {
public:
    ModemMemory();

    // Lays out a fresh modem: boot and system code, item area, identity, and the
    // configuration volumes (from files or built as a sample configuration).
    // Returns false with a message when a volume file cannot be used.
    bool Initialise(const SimOptions& options, std::string& error);

    // Memory persistence: the whole flash with a small header; saved atomically.
    bool Load(const std::string& path, std::string& error);
    bool Save(const std::string& path, std::string& error) const;

    bool InRange(std::uint32_t address, std::size_t n) const {
        return address <= kFlashSize && n <= kFlashSize - address;
    }
    Bytes Read(std::uint32_t address, std::size_t n) const;
    // Plain store (reprogramming), used for the parameter sector and by tests.
    void Store(std::uint32_t address, const std::uint8_t* data, std::size_t n);
    // Flash programming: bits can only be cleared; erased bytes (0xFF) take the data.
    void Program(std::uint32_t address, const std::uint8_t* data, std::size_t n);
    // Sets every byte of [address, address + n) to 0xFF.
    void Erase(std::uint32_t address, std::size_t n);

    // Sector types from the sector-map item; first type-3 run (the firmware region).
    int SectorType(int sector) const;
    void FirmwareRegion(std::uint32_t& start, std::uint32_t& length) const;
    // The flash erase: every sector the map marks as firmware. Returns the bytes erased.
    std::uint32_t EraseFirmwareSectors();

    ItemDescriptor Item(int code) const;

    const Bytes& Flash() const { return flash_; }

private:
    void WriteItem(int code, std::uint32_t offset, std::uint16_t size, bool carriesSize);
    void WriteSectorMap();

    Bytes flash_;
};

// Sector types of the simulated flash: 0-7 boot, items and code (1), 8-15 system
// data and 16 the parameter sector (2), 17-31 firmware (3), the rest unused (0).
int DefaultSectorType(int sector);

} // namespace modemsim
