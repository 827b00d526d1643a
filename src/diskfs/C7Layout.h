#pragma once
// Internal view of one mounted volume for the engine: bounds-checked access to its
// records. Every position handed out by these helpers lies inside the image.
#include "diskfs/C7Engine.h"

namespace c7 {

constexpr int RecordSize = 8;
constexpr int BlockSize = 2048;
constexpr int RecordsPerBlock = 256;
constexpr int MaxBlocks = 16;
constexpr int HeadRecord = 24; // directory head (normal layout) or first entry (flat layout)

// Volume header and directory descriptor fields.
constexpr int OffChecksum = 8;
constexpr int OffMethod = 10;
constexpr int OffSize = 11;
constexpr int OffLetter = 13;
constexpr int OffFlags = 14;
constexpr int OffBlocks = 15;
constexpr int OffLevel = 16;
constexpr int OffArgument = 18;
constexpr int OffIndexBlock = 19;
constexpr int OffIndexRecord = 20;
constexpr int OffEntryCount = 21;
constexpr int OffIndexSize = 23;

constexpr std::uint8_t FlagProtected = 0x80;
constexpr std::uint8_t FlagFlat = 0x08;

// Entry flags.
constexpr std::uint8_t EntryContinued = 0x80;
constexpr std::uint8_t EntryShort = 0x40;
constexpr std::uint8_t EntryReadOnly = 0x20;
constexpr std::uint8_t EntryCountMask = 0x0F;

inline int Get16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}
inline void Put16(std::uint8_t* p, int v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// A reference (block in the low 4 bits of byte 0, record index in byte 1) as an offset.
inline int RefAt(const std::uint8_t* p) {
    return (p[0] & 0x0F) * BlockSize + p[1] * RecordSize;
}
inline void PutRef(std::uint8_t* p, int offset) {
    p[0] = static_cast<std::uint8_t>(offset / BlockSize);
    p[1] = static_cast<std::uint8_t>((offset % BlockSize) / RecordSize);
}

struct Vol {
    int row = -1;
    std::uint8_t* img = nullptr;
    int limit = 0;  // bytes of the volume that are looked at: recorded size within the image
    int blocks = 0; // blocks within the limit
    bool flat = false;
    bool protectedVolume = false;
    std::uint8_t method = 0;
    std::uint8_t argument = 0;

    // Records of block b that lie inside the volume (0 for a block outside).
    int RecordsIn(int b) const;
    // A record of the normal layout that may hold an entry or data: not a block header,
    // nor one of the volume's own records at the start of block 0.
    bool IsRecord(int offset) const;
    int FirstUsable(int b) const;
    bool IsHead(int offset) const { return !flat && offset == HeadRecord; }
    std::uint8_t* At(int offset) const { return img + offset; }
    // The record index i of block b as an offset, or 0 when there is no such record.
    int InBlock(int b, int i) const;
    // Next element of the directory chain, or 0 at the end (or for a reference outside).
    int ChainNext(int offset) const;
    int MaxSteps() const { return limit / RecordSize + 1; }
    std::uint8_t FreeFirst(int b) const { return img[b * BlockSize]; }
    std::uint8_t FreeCount(int b) const { return img[b * BlockSize + 1]; }
};

// A view of the mounted volume in volume-table row `row` of the tables.
bool LoadVol(C7Tables& t, int row, Vol& v);
// Writes one record through the record writer with the volume's method and argument.
std::int16_t PutRecord(const Vol& v, int offset, const std::uint8_t* bytes);
// Where the index of a normal volume lies (0 when it does not fit inside the volume).
int IndexOffset(const Vol& v);
int IndexSize(const Vol& v);

} // namespace c7
