/*
 * Holds the flash as one byte array. The item directory and the sector map live inside that array,
 * so writing to their addresses changes what Item, SectorType and the firmware functions report.
 * Initialise builds the contents in layers, later ones overwriting earlier ones, while Load
 * replaces the whole array. Read, Store, Program and Erase check the range first: one that does
 * not fit is ignored as a whole, and Read then returns no bytes.
 */
#include "ModemMemory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "SampleVolumes.h"
#include "SimOptions.h"

namespace modemsim {

namespace {

// Save puts these bytes ahead of the flash image, and Load refuses a file that does not start with
// them.
constexpr char kStateMagic[8] = {'Q', 'M', 'S', 'I', 'M', 'S', 'T', '1'};

// Deterministic filler for code areas, so that reads return varied bytes.
void FillPattern(Bytes& flash, std::uint32_t from, std::uint32_t to, std::uint32_t seed) {
    // A linear congruential generator: unsigned overflow wraps, so a seed gives the same bytes on
    // each run. Bits 16 to 23 are used because the lowest bits of such a generator repeat after
    // very few steps. The end address is not filled.
    std::uint32_t x = seed;
    for (std::uint32_t a = from; a < to; ++a) {
        x = x * 1103515245u + 12345u;
        flash[a] = static_cast<std::uint8_t>(x >> 16);
    }
}

bool ReadWholeFile(const std::string& path, Bytes& out, std::size_t limit, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    out.clear();
    char buf[4096];
    // The last, short block makes read() fail although it delivered bytes; without the gcount()
    // test the tail of the file would be lost.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.insert(out.end(), buf, buf + in.gcount());
        // Tested after each block, so an oversized file is given up early and not read to its end.
        if (out.size() > limit) {
            error = path + " is too large";
            return false;
        }
    }
    return true;
}

} // namespace

int DefaultSectorType(int sector) {
    if (sector < 8) return 1;
    // The division gives 0x20000 / 0x2000 = 16, so the parameter sector is the last one of type 2
    // and firmware starts at 17.
    if (sector <= static_cast<int>(kParameterSector / kSectorSize)) return 2;
    if (sector < 32) return 3;
    return 0;
}

ModemMemory::ModemMemory() : flash_(kFlashSize, 0xFF) {}

void ModemMemory::WriteItem(int code, std::uint32_t offset, std::uint16_t size, bool carriesSize) {
    // The code is not checked, so callers must keep it within 0 to kItemCount - 1. Code 10 lands
    // at 0x2200 + 80 = 0x2250.
    std::uint8_t* e = &flash_[kItemDirectory + static_cast<std::uint32_t>(code) * 8];
    e[0] = static_cast<std::uint8_t>(offset);
    e[1] = static_cast<std::uint8_t>(offset >> 8);
    e[2] = static_cast<std::uint8_t>(offset >> 16);
    e[3] = static_cast<std::uint8_t>(offset >> 24);
    // The size is stored below in either case; this flag tells a reader of the entry whether to
    // use it.
    e[4] = static_cast<std::uint8_t>(0x01 | (carriesSize ? 0x02 : 0x00));
    e[5] = static_cast<std::uint8_t>(size);
    e[6] = static_cast<std::uint8_t>(size >> 8);
    e[7] = 0;
}

void ModemMemory::WriteSectorMap() {
    // Two bits for each of 128 sectors make 32 bytes, the lowest sector in the lowest bits,
    // followed by a 16-bit sum. Sectors 16 to 19 have types 2, 3, 3, 3, so byte 4 becomes 2 + 12 +
    // 48 + 192 = 0xFE.
    std::uint8_t map[34] = {};
    for (int s = 0; s < 128; ++s)
        map[s / 4] |= static_cast<std::uint8_t>(DefaultSectorType(s) << (2 * (s % 4)));
    // For the default types the 32 bytes add up to 1529 = 0x05F9, stored as F9 05. The largest
    // possible sum, 32 * 255 = 8160, fits in the two bytes.
    unsigned sum = 0;
    for (int i = 0; i < 32; ++i)
        sum += map[i];
    map[32] = static_cast<std::uint8_t>(sum);
    map[33] = static_cast<std::uint8_t>(sum >> 8);
    std::memcpy(&flash_[kItemBase + 0x22], map, sizeof map);
}

bool ModemMemory::Initialise(const SimOptions& options, std::string& error) {
    // Everything starts out erased, so areas that no later step fills read as 0xFF.
    flash_.assign(kFlashSize, 0xFF);
    FillPattern(flash_, 0x00000, kItemBase, 0x51);
    FillPattern(flash_, 0x04000, 0x1C000, 0x52);
    FillPattern(flash_, 0x22000, 0x30000, 0x53); // the firmware that came with the modem
    FillPattern(flash_, 0x20000, 0x20400, 0x54);

    // Item area: directory and the items the service tools ask for.
    std::memset(&flash_[kItemBase], 0x00, 0x400);
    for (int code = 0; code < kItemCount; ++code) {
        std::memset(&flash_[kItemDirectory + static_cast<std::uint32_t>(code) * 8], 0, 8);
    }
    WriteItem(10, kItemBase, 1024, true);
    WriteItem(18, 0x98, 1, false); // descriptors without size: the host keeps its default
    WriteItem(19, 0x99, 1, false);
    WriteItem(20, 0x9A, 3, true);
    WriteItem(27, 0x22, 34, true);
    WriteSectorMap();
    flash_[kItemBase + 0x98] = static_cast<std::uint8_t>(options.serialA);
    flash_[kItemBase + 0x99] = static_cast<std::uint8_t>(options.serialB);
    // The third serial number is stored high byte first, unlike the directory fields: 0x012345
    // becomes 01 23 45. Bits above the lowest 24 are lost.
    const auto c = static_cast<std::uint32_t>(options.serialC);
    flash_[kItemBase + 0x9A] = static_cast<std::uint8_t>(c >> 16);
    flash_[kItemBase + 0x9B] = static_cast<std::uint8_t>(c >> 8);
    flash_[kItemBase + 0x9C] = static_cast<std::uint8_t>(c);
    // Has to come after the pattern fills, because the one from 0x20000 to 0x203FF covers this
    // address.
    flash_[kModelByteAddress] = static_cast<std::uint8_t>(options.modelByte);

    Bytes a, b;
    if (!options.volumeAFile.empty()) {
        if (!ReadWholeFile(options.volumeAFile, a, kVolumeASize, error)) return false;
        // Longer files were refused while reading; this catches shorter ones.
        if (a.size() != kVolumeASize) {
            error = options.volumeAFile + ": volume A must be 4096 bytes";
            return false;
        }
    }
    if (!options.volumeBFile.empty()) {
        if (!ReadWholeFile(options.volumeBFile, b, kVolumeBSize, error)) return false;
        if (b.size() != kVolumeBSize) {
            error = options.volumeBFile + ": volume B must be 3072 bytes";
            return false;
        }
    }
    // One missing volume is enough to build the sample pair, but a volume read from a file is
    // kept.
    if (a.empty() || b.empty()) {
        Bytes sa, sb;
        if (!BuildSampleVolumes(sa, sb, error)) return false;
        if (a.empty()) a = sa;
        if (b.empty()) b = sb;
    }
    // Volume A ends at 0x21400, where volume B starts, and B ends at 0x22000, where the firmware
    // region starts. A longer volume would overwrite its neighbour.
    Store(kVolumeAAddress, a.data(), a.size());
    Store(kVolumeBAddress, b.data(), b.size());
    return true;
}

bool ModemMemory::Load(const std::string& path, std::string& error) {
    Bytes data;
    if (!ReadWholeFile(path, data, kFlashSize + sizeof kStateMagic, error)) return false;
    // The length is compared first, so memcmp does not read past the end of a short file. The
    // flash is replaced only after both tests pass, so a failed load leaves it unchanged.
    if (data.size() != kFlashSize + sizeof kStateMagic ||
        std::memcmp(data.data(), kStateMagic, sizeof kStateMagic) != 0) {
        error = path + " is not a modem state file";
        return false;
    }
    flash_.assign(data.begin() + sizeof kStateMagic, data.end());
    return true;
}

bool ModemMemory::Save(const std::string& path, std::string& error) const {
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces the old state in one step; until then the old file remains intact.
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    auto writeAll = [fd](const void* p, std::size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            ssize_t w = ::write(fd, c, n);
            // A write may be interrupted or take only part of the data, so the loop goes on from
            // where the last one stopped.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            c += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    // The data is flushed to storage before the rename, so that after a crash the final name does
    // not refer to contents that were never written.
    bool ok = writeAll(kStateMagic, sizeof kStateMagic) && writeAll(flash_.data(), flash_.size()) &&
              ::fsync(fd) == 0;
    // close() stands first in the expression so that the descriptor is released even when writing
    // failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

Bytes ModemMemory::Read(std::uint32_t address, std::size_t n) const {
    if (!InRange(address, n)) return {};
    return Bytes(flash_.begin() + address, flash_.begin() + address + static_cast<long>(n));
}

void ModemMemory::Store(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    if (!InRange(address, n)) return;
    std::memcpy(&flash_[address], data, n);
}

void ModemMemory::Program(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    if (!InRange(address, n)) return;
    // Programming 0x3C over 0xF0 leaves 0x30; to bring a cleared bit back to 1 the range must be
    // erased first.
    for (std::size_t i = 0; i < n; ++i)
        flash_[address + i] &= data[i];
}

void ModemMemory::Erase(std::uint32_t address, std::size_t n) {
    if (!InRange(address, n)) return;
    std::memset(&flash_[address], 0xFF, n);
}

int ModemMemory::SectorType(int sector) const {
    if (sector < 0 || sector >= 128) return 0;
    // Sector 17 is in byte 4 at shift 2: 0xFE >> 2 is 0x3F, and its low two bits give type 3.
    return (flash_[kItemBase + 0x22 + static_cast<std::uint32_t>(sector / 4)] >> (2 * (sector % 4))) & 3;
}

void ModemMemory::FirmwareRegion(std::uint32_t& start, std::uint32_t& length) const {
    start = 0;
    length = 0;
    int s = 0;
    // Only the first run of type-3 sectors counts. The default map gives start 0x22000 and length
    // 15 * 0x2000 = 0x1E000; a map without type 3 leaves both at 0.
    while (s < 128 && SectorType(s) != 3)
        ++s;
    if (s == 128) return;
    start = static_cast<std::uint32_t>(s) * kSectorSize;
    while (s < 128 && SectorType(s) == 3) {
        length += kSectorSize;
        ++s;
    }
}

std::uint32_t ModemMemory::EraseFirmwareSectors() {
    std::uint32_t erased = 0;
    // Goes through all sectors, so it also erases type-3 sectors beyond the first run that
    // FirmwareRegion reports.
    for (int s = 0; s < static_cast<int>(kFlashSize / kSectorSize); ++s) {
        if (SectorType(s) != 3) continue;
        Erase(static_cast<std::uint32_t>(s) * kSectorSize, kSectorSize);
        erased += kSectorSize;
    }
    return erased;
}

ItemDescriptor ModemMemory::Item(int code) const {
    ItemDescriptor d;
    // A code outside the directory returns an empty descriptor with present false, just as an
    // unused entry reads.
    if (code < 0 || code >= kItemCount) return d;
    const std::uint8_t* e = &flash_[kItemDirectory + static_cast<std::uint32_t>(code) * 8];
    d.present = (e[4] & 0x01) != 0;
    d.carriesSize = (e[4] & 0x02) != 0;
    // Widened before shifting, because a byte promotes to a signed int and a set top bit shifted
    // by 24 would not fit in it.
    d.offset = static_cast<std::uint32_t>(e[0]) | (static_cast<std::uint32_t>(e[1]) << 8) |
               (static_cast<std::uint32_t>(e[2]) << 16) | (static_cast<std::uint32_t>(e[3]) << 24);
    d.size = static_cast<std::uint16_t>(e[5] | (e[6] << 8));
    return d;
}

} // namespace modemsim
