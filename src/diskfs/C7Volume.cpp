// Volume-level operations of the C7 engine: the drive configuration, the record
// writer, names, checksum, format, verification, mounting and flushing.
#include "diskfs/C7Engine.h"
#include "diskfs/C7Layout.h"
#include "diskfs/C7State.h"

#include <algorithm>
#include <cstring>

// A drive's position here is also its index into C7Tables::images, so the two must keep the same
// order.
const C7DriveDescriptor c7_drives[C7_DRIVES] = {
    {'A', 4096, 3, 0, 16},
    {'B', 3072, 3, 0, 16},
};

namespace c7 {

namespace {
constexpr char AliasLetter = 'C';
constexpr const char* AliasList = "AB";
} // namespace

// A block outside the volume has no records, which makes every bounds test built on this fail for
// it. With a limit of 3072, block 0 gives 384 clamped to 256, and block 1 gives (3072 - 2048) / 8
// = 128.
int Vol::RecordsIn(int b) const {
    if (b < 0 || b >= blocks) return 0;
    int n = (limit - b * BlockSize) / RecordSize;
    return std::clamp(n, 0, RecordsPerBlock);
}

// Offset 0 is always refused, which lets the other helpers use 0 to mean "no record".
bool Vol::IsRecord(int offset) const {
    if (offset <= 0 || offset % RecordSize != 0) return false;
    int b = offset / BlockSize;
    int i = (offset % BlockSize) / RecordSize;
    return i >= FirstUsable(b) && i < RecordsIn(b);
}

int Vol::FirstUsable(int b) const {
    // Block 0 starts with the volume header, the directory descriptor and the
    // directory head, which no chain may lead into.
    return !flat && b == 0 ? HeadRecord / RecordSize + 1 : 1;
}

int Vol::InBlock(int b, int i) const {
    if (i < FirstUsable(b) || i >= RecordsIn(b)) return 0;
    return b * BlockSize + i * RecordSize;
}

// The link sits in the first two bytes of the record. A zero link ends the chain because offset 0
// is no record. Loops are not detected here, so a walk must be bounded by the caller, for example
// with MaxSteps.
int Vol::ChainNext(int offset) const {
    int next = RefAt(At(offset));
    return IsRecord(next) ? next : 0;
}

bool LoadVol(C7Tables& t, int row, Vol& v) {
    if (row < 0 || row >= C7_ROWS) return false;
    const C7Volume& vr = t.volumes[row];
    if (vr.letter == C7_FREE || !vr.image || vr.imageSize < 32) return false;
    v.row = row;
    v.img = vr.image;
    int size = Get16(vr.image + OffSize);
    // The recorded size comes from the image itself, so it counts only up to the real buffer size.
    // Rounding down to whole records keeps a partial record at the end out of reach.
    v.limit = std::min(size, vr.imageSize) / RecordSize * RecordSize;
    v.limit = std::min(v.limit, MaxBlocks * BlockSize);
    int maxBlocks = (v.limit + BlockSize - 1) / BlockSize;
    // The inner max keeps the upper bound of clamp from dropping below the lower one when the
    // recorded size is 0. A limit of 3072 allows (3072 + 2047) / 2048 = 2 blocks.
    v.blocks = std::clamp<int>(vr.image[OffBlocks], 1, std::max(1, maxBlocks));
    v.flat = (vr.image[OffFlags] & FlagFlat) != 0;
    v.protectedVolume = (vr.image[OffFlags] & FlagProtected) != 0;
    v.method = vr.image[OffMethod];
    v.argument = vr.image[OffArgument];
    return true;
}

std::int16_t PutRecord(const Vol& v, int offset, const std::uint8_t* bytes) {
    if (offset < 0 || offset + RecordSize > v.limit) return C7_ERR_CONFIG;
    // The local copy allows bytes to point into the same image, even at a place overlapping the
    // target.
    std::uint8_t copy[RecordSize];
    std::memcpy(copy, bytes, RecordSize);
    return write_record(copy, v.img + offset, v.method, v.argument);
}

int IndexSize(const Vol& v) {
    return v.img[OffIndexSize];
}

int IndexOffset(const Vol& v) {
    int d = IndexSize(v);
    if (d == 0) return 0;
    int at = (v.img[OffIndexBlock] & 0x0F) * BlockSize + v.img[OffIndexRecord] * RecordSize;
    // Each slot takes two bytes. An index below offset 32 would overlap the header, the descriptor
    // or the directory head, so it counts as absent.
    if (at < 32 || at + 2 * d > v.limit) return 0;
    return at;
}

namespace {

// Fills every slot of a normal volume's index from the directory chain.
void RebuildIndex(const Vol& v) {
    // Slot j is meant for entry number j * n / d, where entry 0 is the head. With n = 40 and d =
    // 16 the slots take entries 0, 2, 5, 7 and so on. These numbers never decrease, so walk and i
    // carry over from slot to slot and the chain is followed only once.
    int at = IndexOffset(v);
    if (at == 0) return;
    int d = IndexSize(v);
    long n = Get16(v.img + OffEntryCount);
    int walk = HeadRecord;
    long i = 0;
    bool ended = false;
    for (int j = 0; j < d; ++j) {
        long t = (static_cast<long>(j) * n) / d;
        // The head is the fallback: it stays in the slot when the entry number equals the one
        // already reached, when the chain has ended, or when the step budget runs out.
        int slot = HeadRecord;
        if (t != i && !ended) {
            // The budget stops the walk on a chain that loops back on itself.
            int steps = v.MaxSteps();
            while (i < t && steps-- > 0) {
                int next = v.ChainNext(walk);
                // Records whose byte 4 is zero are passed over without being counted as entries.
                while (next && v.At(next)[4] == 0 && steps-- > 0)
                    next = v.ChainNext(next);
                if (!next) {
                    ended = true; // the count says more entries than the chain holds
                    break;
                }
                walk = next;
                ++i;
            }
            if (!ended && i == t) slot = walk;
        }
        PutRef(v.img + at + 2 * j, slot);
    }
}

} // namespace
} // namespace c7

using namespace c7;

std::int16_t write_record(const std::uint8_t* source, std::uint8_t* target, std::uint8_t method,
                          std::uint8_t /*argument*/) {
    if (!source || !target) return C7_ERR_CONFIG;
    if (method == 1) {
        std::memmove(target, source, RecordSize);
        return 0;
    }
    if (method != 3) return C7_ERR_CONFIG;
    ProgrammingRoutine program = State().program ? State().program : &CopyProgram;
    int previous = 0;
    int failures = 0;
    for (;;) {
        int r = program(target, source, RecordSize);
        if (r == 0) return 0;
        if (r == -1) return C7_ERR_CONFIG;
        ++failures;
        // Gives up when the same code comes twice in a row, or at the third failure whatever the
        // codes. Results 5, 5 fail after two calls, 5, 6, 7 after three, while 5, 6, 0 succeeds.
        if ((failures > 1 && r == previous) || failures >= 3) return C7_ERR_WRITE;
        previous = r;
    }
}

// Packs a name of one to four characters into three bytes: two whole characters, then two half
// bytes. A star is accepted only as the last character and within the first three places; it fills
// its own byte and those after it with 0xFF.
bool c7_encode_name(const char* name, std::uint8_t key[3]) {
    if (!name) return false;
    auto c = [&](int i) { return static_cast<std::uint8_t>(name[i]); };
    std::size_t len = std::strlen(name);
    // Space and 0xFF are refused because the key uses them itself, as padding and as wildcard.
    auto printable = [](std::uint8_t ch) { return ch > 0x20 && ch != 0xFF && ch != '*'; };
    if (len == 1 && c(0) == '*') {
        key[0] = key[1] = key[2] = 0xFF;
        return true;
    }
    if (len == 2 && c(1) == '*' && printable(c(0))) {
        key[0] = c(0);
        key[1] = key[2] = 0xFF;
        return true;
    }
    if (len == 3 && c(2) == '*' && printable(c(0)) && printable(c(1))) {
        key[0] = c(0);
        key[1] = c(1);
        key[2] = 0xFF;
        return true;
    }
    if (len < 1 || len > 4 || !printable(c(0)) || (len >= 2 && !printable(c(1)))) return false;
    key[0] = c(0);
    key[1] = len >= 2 ? c(1) : 0x20;
    key[2] = 0;
    if (len >= 3) {
        // Adding 1 keeps half byte 0 free to mean "no character". "AB12" gives 0x41, 0x42, 0x23.
        // Only the low four bits are kept, so digits come back unchanged from c7_decode_name,
        // while 'A' in third place packs like '1'.
        int hi = (c(2) + 1) & 0x0F;
        int lo = len >= 4 ? ((c(3) + 1) & 0x0F) : 0;
        key[2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Reverses the packing, so out needs room for five bytes. A padded second byte ends the name, and
// a missing third character rules out a fourth.
void c7_decode_name(const std::uint8_t key[3], char* out) {
    int n = 0;
    out[n++] = static_cast<char>(key[0]);
    if (key[1] != 0x20) {
        out[n++] = static_cast<char>(key[1]);
        int h = (key[2] >> 4) | 0x30;
        if (h != '0') {
            out[n++] = static_cast<char>(h - 1);
            int l = (key[2] & 0x0F) | 0x30;
            if (l != '0') out[n++] = static_cast<char>(l - 1);
        }
    }
    out[n] = 0;
}

// The two checksum bytes are left out, so the result is the same before and after it is stored.
// The sum wraps at 16 bits.
std::uint16_t c7_checksum(const std::uint8_t* image, int imageSize) {
    int size = std::min(Get16(image + OffSize), imageSize);
    unsigned sum = 0;
    for (int i = 0; i < size; ++i)
        if (i != OffChecksum && i != OffChecksum + 1) sum += image[i];
    return static_cast<std::uint16_t>(sum);
}

std::int16_t c7_verify(const C7DriveDescriptor& drive, const std::uint8_t* image) {
    if (!image) return C7_ERR_CONFIG;
    // The letter is tested first, so an image of the other drive is reported as the wrong volume
    // even when its checksum is bad too.
    if (image[OffLetter] != static_cast<std::uint8_t>(drive.letter)) return C7_ERR_WRONG_VOLUME;
    std::uint8_t level = image[OffLevel];
    if (level != 0 && !(level == 1 && (image[OffFlags] & FlagFlat))) return C7_ERR_BAD_LEVEL;
    if (c7_checksum(image, drive.imageSize) != Get16(image + OffChecksum)) return C7_ERR_CHECKSUM;
    return 0;
}

namespace {

// Enters the volume of a descriptor into the volume table: its row, or -12.
std::int16_t Mount(C7Tables& t, int drive) {
    const C7DriveDescriptor& d = c7_drives[drive];
    // A row that already has this letter is reused first, so mounting again after a format never
    // leaves two rows for one drive.
    for (int r = 0; r < C7_ROWS; ++r)
        if (t.volumes[r].letter == static_cast<std::uint8_t>(d.letter)) {
            t.volumes[r].image = t.images[drive];
            t.volumes[r].imageSize = d.imageSize;
            return static_cast<std::int16_t>(r);
        }
    for (int r = 0; r < C7_ROWS; ++r)
        if (t.volumes[r].letter == C7_FREE) {
            t.volumes[r] = C7Volume{static_cast<std::uint8_t>(d.letter), t.images[drive], d.imageSize};
            return static_cast<std::int16_t>(r);
        }
    return C7_ERR_CONFIG;
}

} // namespace

std::int16_t c7_format(char letter) {
    C7Tables* t = Current();
    if (!t) return C7_ERR_CONFIG;
    int drive = -1;
    for (int i = 0; i < C7_DRIVES; ++i)
        if (c7_drives[i].letter == letter) drive = i;
    if (drive < 0 || !t->images[drive]) return C7_ERR_CONFIG;
    // The row is looked for before anything is written, so a format that could not be mounted
    // leaves the image as it was.
    bool freeRow = false;
    for (const C7Volume& v : t->volumes)
        freeRow = freeRow || v.letter == C7_FREE || v.letter == static_cast<std::uint8_t>(letter);
    if (!freeRow) return C7_ERR_CONFIG;

    const C7DriveDescriptor& d = c7_drives[drive];
    std::uint8_t* img = t->images[drive];
    // For 4096 bytes: n = 512, full = 2, part = 0. For 3072 bytes: n = 384, full = 1, part = 128.
    // An index record holds four slots, so 16 slots need x = 4 records, and h = 8 is the first
    // record after the system area.
    const int n = d.imageSize / RecordSize;
    const int full = n / RecordsPerBlock;
    const int part = n % RecordsPerBlock;
    const int x = d.indexSize > 0 ? std::max(1, d.indexSize / 4) : 0;
    const int h = x + 4;
    std::uint8_t rec[RecordSize];
    auto put = [&](int offset) { return write_record(rec, img + offset, d.writeMethod, d.writeArgument); };

    // Every record free, linked to the next one of its block.
    for (int b = 0; b <= full; ++b) {
        int count = b < full ? RecordsPerBlock : part;
        for (int i = 0; i < count; ++i) {
            std::memset(rec, 0xFF, 7);
            // Link 0 ends the free list of a block, since record 0 is its header. In a full block
            // (255 + 1) % 256 gives that 0.
            rec[7] = static_cast<std::uint8_t>(b < full ? (i + 1) % RecordsPerBlock
                                                        : (i == count - 1 ? 0 : i + 1));
            if (std::int16_t r = put(b * BlockSize + i * RecordSize); r < 0) return r;
        }
    }
    // Block headers.
    std::memset(rec, 0, RecordSize);
    // A block header holds the first free record and the free count. Block 0 gets 8 and 248, so
    // its free list starts past the system records written below; block 1 of the 3072-byte image
    // gets 1 and 127.
    rec[0] = static_cast<std::uint8_t>(h);
    rec[1] = static_cast<std::uint8_t>(full > 0 ? RecordsPerBlock - h : part - h);
    if (std::int16_t r = put(0); r < 0) return r;
    for (int b = 1; b <= full; ++b) {
        if (b == full && part == 0) break;
        std::memset(rec, 0, RecordSize);
        rec[0] = 1;
        rec[1] = static_cast<std::uint8_t>(b < full ? RecordsPerBlock - 1 : part - 1);
        if (std::int16_t r = put(b * BlockSize); r < 0) return r;
    }
    // Volume header, directory descriptor, directory head, index.
    auto volumeHeader = [&](std::uint16_t checksum) {
        Put16(rec, checksum);
        rec[2] = d.writeMethod;
        Put16(rec + 3, n * RecordSize);
        rec[5] = static_cast<std::uint8_t>(d.letter);
        rec[6] = 0;
        rec[7] = static_cast<std::uint8_t>(part > 0 ? full + 1 : full);
        return put(RecordSize);
    };
    // This first write puts the size field in place, which c7_checksum reads to know how far to
    // sum.
    if (std::int16_t r = volumeHeader(0); r < 0) return r;
    // The index lies at block 0, record 4, and the entry count starts at 1 because the head is
    // counted.
    const std::uint8_t descriptor[RecordSize] = {0, 1, d.writeArgument, 0, 4, 1, 0, d.indexSize};
    std::memcpy(rec, descriptor, RecordSize);
    if (std::int16_t r = put(2 * RecordSize); r < 0) return r;
    if (n > 3) {
        const std::uint8_t head[RecordSize] = {0, 0, 0, 0, 0x20, 0x20, 0, 0};
        std::memcpy(rec, head, RecordSize);
        if (std::int16_t r = put(HeadRecord); r < 0) return r;
    }
    if (n > h)
        for (int i = 4; i < h; ++i) {
            // Each slot refers to record 3, the directory head, so a lookup in the empty volume
            // starts there.
            const std::uint8_t slots[RecordSize] = {0, 3, 0, 3, 0, 3, 0, 3};
            std::memcpy(rec, slots, RecordSize);
            if (std::int16_t r = put(i * RecordSize); r < 0) return r;
        }
    // Must stay the last write, because the sum covers all the records written above.
    if (std::int16_t r = volumeHeader(c7_checksum(img, d.imageSize)); r < 0) return r;
    return Mount(*t, drive);
}

// Rebuilds the tables from nothing, so open handles are forgotten. An image that is absent or
// fails verification is skipped and turns the result into 2, while the other one is still mounted.
std::int16_t c7_mount_all() {
    C7Tables* t = Current();
    if (!t) return C7_ERR_CONFIG;
    for (C7Alias& a : t->aliases)
        a = C7Alias{};
    t->aliases[0].letter = static_cast<std::uint8_t>(AliasLetter);
    std::strcpy(t->aliases[0].list, AliasList);
    for (C7Volume& v : t->volumes)
        v = C7Volume{};
    for (C7OpenFile& f : t->files)
        f = C7OpenFile{};
    std::int16_t result = 0;
    for (int i = 0; i < C7_DRIVES; ++i) {
        if (!t->images[i] || c7_verify(c7_drives[i], t->images[i]) != 0) {
            result = 2;
            continue;
        }
        std::int16_t r = Mount(*t, i);
        if (r < 0) return r;
    }
    return result;
}

std::int16_t c7_flush() {
    C7Tables* t = Current();
    if (!t) return C7_ERR_CONFIG;
    // Entries are dropped without completing any file, so files being written must be closed
    // beforehand.
    for (C7OpenFile& f : t->files)
        f = C7OpenFile{};
    for (int r = 0; r < C7_ROWS; ++r) {
        Vol v;
        if (!LoadVol(*t, r, v) || v.protectedVolume) continue;
        // A flat volume's index sits after its files; the engine never changes such a
        // volume, so only the checksum is brought up to date there.
        if (!v.flat && v.limit > HeadRecord) RebuildIndex(v);
        // The checksum comes after the index, whose bytes are part of the sum. Otherwise the next
        // c7_verify would reject the image.
        Put16(v.img + OffChecksum, c7_checksum(v.img, t->volumes[r].imageSize));
    }
    return 0;
}
