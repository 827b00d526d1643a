#pragma once
// Packs the volume-A files of a file set into the 4096-byte flat image the modem reads:
// each entry directly followed by its data records, the volume write-protected and flat.
#include <cstdint>

class FileSys;

constexpr int kVolumeASize = 4096;

// The image, or null (error 20) when the files do not fit or the size passes a positive
// limit. The image is the packer's own buffer and stays valid until the next build.
const std::uint8_t* BuildVolumeA(FileSys& fs, long limit = 0);

namespace volumea {
// Everything the packer keeps between builds lives here; one build runs at a time.
struct PackState {
    std::uint8_t image[kVolumeASize];
    // Write cursor: block 0 or 1, record 0-255, byte 0-7.
    int block;
    int record;
    int byte;
    int recordBytes; // bytes put into the record at the cursor since it was started
    int entryBlock;  // where the current entry starts
    int entryRecord;
    char prevName[4]; // comparison name of the previous file
    int fileCount;
    long limit;
    bool overflow;
    // Position (block, record) of every entry written, for the index.
    std::uint8_t entryPos[512][2];
};

PackState& State();
// Clears the packer's state (tests).
void ResetForTesting();
} // namespace volumea
