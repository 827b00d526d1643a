/*
 * Builds the volume-A image in one static PackState that BuildVolumeA resets at the start of each
 * run. All output goes through PutByte, which moves a block/record/byte cursor, while At patches
 * fields whose values are known only later. AddFile appends an entry and its data, then fills in
 * that entry's link and record count from where the cursor stopped. The header's file count, index
 * position, size and checksum follow once the walk over the files is done, with the checksum last
 * because it covers the others.
 */
#include "config/VolumeA.h"

#include "config/ModemParam.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/FileSys.h"
#include "errors/ErrorMgr.h"

#include <cstring>
#include <string>

namespace volumea {
namespace {
PackState g_state;
} // namespace

PackState& State() {
    return g_state;
}

void ResetForTesting() {
    std::memset(&g_state, 0, sizeof g_state);
}
} // namespace volumea

namespace {
constexpr int kFileError = 19;
constexpr int kFullError = 20;
constexpr int kBlockBytes = 2048;
constexpr int kRecordsPerBlock = 256;
constexpr int kBlocks = 2;

using volumea::PackState;

// The caller keeps block below kBlocks, since nothing is checked here. Block 1, record 3 is at
// 2048 + 24 = 2072.
std::uint8_t* At(PackState& st, int block, int record) {
    return st.image + block * kBlockBytes + record * 8;
}

// Past the last block the byte is dropped, the cursor stays put and error 20 is reported once per
// build; callers test overflow afterwards.
void PutByte(PackState& st, std::uint8_t b) {
    if (st.block >= kBlocks) {
        if (!st.overflow) ReportError(kFullError);
        st.overflow = true;
        return;
    }
    // The count restarts with the next record's first byte, not when a record fills up, so data
    // that ends exactly on a record boundary still shows 8.
    if (st.byte == 0) st.recordBytes = 0;
    At(st, st.block, st.record)[st.byte] = b;
    ++st.recordBytes;
    if (++st.byte == 8) {
        st.byte = 0;
        if (++st.record == kRecordsPerBlock) {
            st.record = 0;
            ++st.block;
        }
    }
}

void PutRecord(PackState& st, const std::uint8_t (&r)[8]) {
    for (std::uint8_t b : r)
        PutByte(st, b);
}

// Packs up to four characters into three bytes; the name must not be empty. The last two become
// nibbles of (character + 1), so that 0 can mean "no character": "MX12" gives 'M', 'X', 0x23 and
// "MX2" gives 'M', 'X', 0x30.
void EncodeName(const char* name, std::uint8_t out[3]) {
    std::size_t len = std::strlen(name);
    out[0] = static_cast<std::uint8_t>(name[0]);
    out[1] = len >= 2 ? static_cast<std::uint8_t>(name[1]) : 0x20;
    out[2] = 0;
    if (len >= 3) {
        out[2] = static_cast<std::uint8_t>(((name[2] + 1) & 0x0F) << 4);
        if (len >= 4) out[2] |= static_cast<std::uint8_t>((name[3] + 1) & 0x0F);
    }
}

// Names must arrive in strictly rising order, compared on four blank-padded characters. A file out
// of order, or with the same first four characters as the one before, is reported as error 19 and
// left out, while the build goes on with the next file.
void AddFile(PackState& st, File& f, const char* name) {
    char cmp[4];
    for (int i = 0; i < 4; ++i)
        cmp[i] = ' ';
    for (int i = 0; i < 4 && name[i]; ++i)
        cmp[i] = name[i];
    if (std::memcmp(reinterpret_cast<const unsigned char*>(cmp),
                    reinterpret_cast<const unsigned char*>(st.prevName), 4) <= 0) {
        ReportError(kFileError);
        return;
    }
    std::memcpy(st.prevName, cmp, 4);

    st.entryBlock = st.block;
    st.entryRecord = st.record;
    std::uint8_t entry[8] = {};
    EncodeName(name, entry + 4);
    PutRecord(st, entry);
    // The entry itself has just counted 8 bytes; without this reset a file with no lines would
    // claim a full last record.
    st.recordBytes = 0;

    // Whole lines, however long; a carriage return ends the line's text.
    std::string line;
    while (cfgline::ReadWholeLine(f, line)) {
        std::size_t end = line.find_first_of("\r\n");
        if (end == std::string::npos) end = line.size();
        for (std::size_t i = 0; i < end; ++i)
            PutByte(st, static_cast<std::uint8_t>(line[i]));
        // Every line gets its newline here, including a last line that had none in the file.
        PutByte(st, 0x0A);
        if (st.overflow) return;
    }

    if (st.overflow || st.entryBlock >= kBlocks) return;
    std::uint8_t* e = At(st, st.entryBlock, st.entryRecord);
    // Taken before the padding below, because PutByte counts padding bytes too.
    e[2] = static_cast<std::uint8_t>(0x20 + st.recordBytes);
    while (st.byte != 0 && !st.overflow)
        PutByte(st, 0);
    if (st.overflow) return;
    // The cursor is now at the first free record, so the data records lie between the entry and
    // it. Entry at record 3 and cursor at 6 gives 6 - 3 - 1 = 2. Entry at record 250 and cursor at
    // record 4 of the next block gives 255 - 250 + 4 = 9. A span of more than 255 records does not
    // fit the byte and takes the last branch, which also changes two header bytes.
    const int eb = st.entryBlock, er = st.entryRecord, cb = st.block, cr = st.record;
    if (cb == eb) {
        e[7] = static_cast<std::uint8_t>(cr - er - 1);
    } else if (cb == eb + 1 && cr <= er) {
        e[7] = static_cast<std::uint8_t>(255 - er + cr);
    } else {
        e[7] = 0;
        e[2] = 0x20;
        st.image[16] = 1;
        st.image[17] = 0;
    }
    // Links to the place where the next entry will start; BuildVolumeA clears the link of the last
    // entry.
    e[0] = static_cast<std::uint8_t>(cb);
    e[1] = static_cast<std::uint8_t>(cr);
    if (st.fileCount < static_cast<int>(sizeof st.entryPos / sizeof st.entryPos[0])) {
        st.entryPos[st.fileCount][0] = static_cast<std::uint8_t>(eb);
        st.entryPos[st.fileCount][1] = static_cast<std::uint8_t>(er);
    }
    ++st.fileCount;
}
} // namespace

const std::uint8_t* BuildVolumeA(FileSys& fs, long limit) {
    PackState& st = volumea::State();
    std::memset(st.image, 0, sizeof st.image);
    st.block = st.record = st.byte = 0;
    st.recordBytes = 0;
    st.entryBlock = st.entryRecord = 0;
    st.fileCount = 0;
    std::memset(st.prevName, ' ', sizeof st.prevName);
    st.limit = limit;
    st.overflow = false;

    const std::uint8_t record0[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t record1[8] = {0, 0, 0, 0, 0, 0x41, 0x88, 0};
    const std::uint8_t record2[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    PutRecord(st, record0);
    PutRecord(st, record1);
    PutRecord(st, record2);

    // The order of this walk is the order of the entries, so the file set has to deliver names in
    // the rising order AddFile demands.
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        std::string name = f->Name();
        if (name.empty() || C7FileSys::DriveForName(name.c_str()) != 'A') continue;
        AddFile(st, *f, name.c_str());
        if (st.overflow) {
            // Finish the walk so that no file stays open.
            for (File* g = fs.NextFile(f); g; g = fs.NextFile(g)) {
            }
            return nullptr;
        }
    }

    // Ends the chain. A refused file leaves entryBlock and entryRecord alone, so they still point
    // at the last entry written.
    if (st.fileCount > 0) {
        std::uint8_t* last = At(st, st.entryBlock, st.entryRecord);
        last[0] = 0;
        last[1] = 0;
    }

    // Doubles d until a group holds at most 5 files by whole division, or d reaches 64. Up to 5
    // files need no index; 23 files give 23, 11, 5 and so d = 4.
    int d = 1;
    while (d < 64 && st.fileCount / d > 5)
        d *= 2;
    st.image[21] = static_cast<std::uint8_t>(st.fileCount & 0xFF);
    st.image[22] = static_cast<std::uint8_t>((st.fileCount >> 8) & 0xFF);
    if (d > 1) {
        // Noted before the index is written, while the cursor still points at its first record.
        st.image[19] = static_cast<std::uint8_t>(st.block);
        st.image[20] = static_cast<std::uint8_t>(st.record);
        st.image[23] = static_cast<std::uint8_t>(d);
        PutByte(st, 0x00);
        PutByte(st, 0x03);
        for (int i = 1; i < d; ++i) {
            // Picks the first file of every group but the first: 23 files with d = 4 give entries
            // 5, 11 and 17.
            int k = static_cast<int>(static_cast<long>(i) * st.fileCount / d);
            if (k >= 512) k = 511;
            PutByte(st, st.entryPos[k][0] & 0x0F);
            PutByte(st, st.entryPos[k][1]);
        }
        // The index takes 2 * d bytes, so only d = 2 leaves half a record to fill.
        while (st.byte != 0 && !st.overflow)
            PutByte(st, 0xFF);
        if (st.overflow) return nullptr;
    }

    const int size = kBlockBytes * st.block + 8 * st.record;
    st.image[11] = static_cast<std::uint8_t>(size & 0xFF);
    st.image[12] = static_cast<std::uint8_t>((size >> 8) & 0xFF);
    // A volume filled to its last byte leaves the cursor just past block 1.
    st.image[15] = static_cast<std::uint8_t>(st.block + 1 > kBlocks ? kBlocks : st.block + 1);
    st.image[8] = st.image[9] = 0;
    // Sums all used bytes with the checksum field at zero and keeps the low 16 bits. A header byte
    // changed after this point would make the sum wrong.
    unsigned sum = 0;
    for (int i = 0; i < size; ++i)
        sum += st.image[i];
    st.image[8] = static_cast<std::uint8_t>(sum & 0xFF);
    st.image[9] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);

    // A limit of zero or less leaves the buffer size as the only bound.
    if (limit > 0 && size > limit) {
        ReportError(kFullError);
        return nullptr;
    }
    return st.image;
}
