// File operations of the C7 engine.
//
// Volume layout (all numbers little-endian):
//   - The volume is a run of 8-byte records; 256 records make a 2048-byte block, the
//     last block may be partial, at most 16 blocks. A reference is 2 bytes: block
//     (low 4 bits of byte 0) and record index (byte 1); 0/0 means none.
//   - Normal layout: record 0 of every block is its header (first free record, free
//     count); free records are linked through byte 7 within their block. Record 1 is
//     the volume header, record 2 the directory descriptor (index position, entry
//     count, index size D), record 3 the directory head, then the index (D slots).
//   - The directory chain runs from the head through every named entry (ascending by
//     their 3 name bytes), each followed by its extension entries (name byte 4 = 0).
//     An entry's byte 7 names its first data record in its own block; data records
//     carry 7 bytes and a link (byte 7) within the block; a short file has a single
//     record of 8 data bytes. The flags' low 4 bits give the bytes of the last record.
//   - Flat layout (read only): entries follow each other with their data records of 8
//     bytes in between, no block headers; the index, if any, ends the volume.
//
// Invariants the engine relies on, and checks, since images come from outside: every
// record it touches lies inside the volume's recorded size and the image, is not a
// block header, and every walk (directory chain, data chain, free list, index
// search) is bounded by the number of records of the volume. A structure that breaks
// these rules ends the walk as if the chain ended (end of file, not found, or full).
#include "diskfs/C7Engine.h"
#include "diskfs/C7Layout.h"
#include "diskfs/C7State.h"

#include <algorithm>
#include <cstring>

using namespace c7;

namespace {

enum Lookup { Exact = 0, PatternMatch = 1, NoMatch = 2, NoPatternMatch = 3 };

C7OpenFile* Handle(C7Tables* t, std::int16_t handle) {
    if (!t || handle < 0 || handle >= C7_ROWS || t->files[handle].volume == C7_FREE) return nullptr;
    return &t->files[handle];
}

bool HandleVol(C7Tables* t, const C7OpenFile& h, Vol& v) {
    return LoadVol(*t, h.volume, v);
}

// The open file behind a handle for a read (mode 0) or write (mode 1) call, with its
// volume loaded: 0, or the error code of a bad handle, the wrong mode or a missing drive.
std::int16_t UseHandle(C7Tables* t, std::int16_t handle, std::uint8_t mode, C7OpenFile*& h, Vol& v) {
    h = Handle(t, handle);
    if (!h) return C7_ERR_BAD_HANDLE;
    if (h->mode != mode) return mode == 0 ? C7_ERR_NOT_READER : C7_ERR_NOT_WRITER;
    if (!HandleVol(t, *h, v)) return C7_ERR_NO_DRIVE;
    return 0;
}

bool IsExtension(const Vol& v, int entry) {
    return v.At(entry)[4] == 0;
}

// Compares the name bytes of an element with a key: <0, 0, >0. The directory head
// counts as greater than every key.
int CompareKey(const Vol& v, int element, const std::uint8_t key[3]) {
    if (v.IsHead(element)) return 1;
    const std::uint8_t* e = v.At(element);
    for (int i = 0; i < 3; ++i)
        if (e[4 + i] != key[i]) return e[4 + i] < key[i] ? -1 : 1;
    return 0;
}

// The block with the most free records (first on a tie), or -1 when none has min.
int RoomiestBlock(const Vol& v, int min) {
    int best = -1, bestFree = -1;
    for (int b = 0; b < v.blocks; ++b)
        if (v.FreeCount(b) > bestFree) {
            best = b;
            bestFree = v.FreeCount(b);
        }
    return bestFree >= min ? best : -1;
}

// First free record of block b, or 0 when the block has none (or its header is broken).
int FirstFree(const Vol& v, int b) {
    if (v.FreeCount(b) == 0) return 0;
    return v.InBlock(b, v.FreeFirst(b));
}

std::int16_t PutHeader(const Vol& v, int b, int first, int count) {
    std::uint8_t rec[RecordSize] = {};
    rec[0] = static_cast<std::uint8_t>(first);
    rec[1] = static_cast<std::uint8_t>(std::clamp(count, 0, 255));
    return PutRecord(v, b * BlockSize, rec);
}

// Rewrites the record at offset with byte 7 (its link) set to link.
std::int16_t PutLink(const Vol& v, int offset, int link) {
    std::uint8_t rec[RecordSize];
    std::memcpy(rec, v.At(offset), RecordSize);
    rec[7] = static_cast<std::uint8_t>(link);
    return PutRecord(v, offset, rec);
}

// Rewrites the element at offset with its chain reference pointing at target.
std::int16_t PutChain(const Vol& v, int offset, int target) {
    std::uint8_t rec[RecordSize];
    std::memcpy(rec, v.At(offset), RecordSize);
    PutRef(rec, target);
    return PutRecord(v, offset, rec);
}

std::int16_t PutFlags(const Vol& v, int entry, int flags) {
    std::uint8_t rec[RecordSize];
    std::memcpy(rec, v.At(entry), RecordSize);
    rec[2] = static_cast<std::uint8_t>(flags);
    return PutRecord(v, entry, rec);
}

std::int16_t AddEntryCount(const Vol& v, int delta) {
    std::uint8_t rec[RecordSize];
    std::memcpy(rec, v.At(2 * RecordSize), RecordSize);
    Put16(rec + 5, std::clamp(Get16(rec + 5) + delta, 0, 0xFFFF));
    return PutRecord(v, 2 * RecordSize, rec);
}

// Index slots that reference element are set back to the directory head, so that no
// slot keeps pointing at a record that is given back to the free list.
void ForgetInIndex(const Vol& v, int element) {
    int at = IndexOffset(v);
    if (at == 0) return;
    for (int j = 0; j < IndexSize(v); ++j)
        if (RefAt(v.At(at + 2 * j)) == element) PutRef(v.At(at + 2 * j), HeadRecord);
}

// ---- flat layout -----------------------------------------------------------------

// Where the data of the last file of a flat volume ends: the start of the index.
int FlatEnd(const Vol& v) {
    int d = IndexSize(v);
    if (d < 2) return v.limit;
    int at = (v.img[OffIndexBlock] & 0x0F) * BlockSize + v.img[OffIndexRecord] * RecordSize;
    if (at >= HeadRecord && at <= v.limit) return at;
    return std::max(HeadRecord, v.limit - std::max(2 * d, RecordSize));
}

bool FlatEntry(const Vol& v, int offset) {
    return offset >= HeadRecord && offset % RecordSize == 0 && offset + RecordSize <= FlatEnd(v);
}

// The next entry of a flat chain; references only run forward, so a walk ends.
int FlatNext(const Vol& v, int entry) {
    int next = RefAt(v.At(entry));
    return next > entry && FlatEntry(v, next) ? next : 0;
}

// Data range of a flat entry: [entry + 8, end).
int FlatDataEnd(const Vol& v, int entry) {
    int next = FlatNext(v, entry);
    int stop = next ? next : FlatEnd(v);
    int start = entry + RecordSize;
    if (stop <= start) return start;
    int count = std::min(v.At(entry)[2] & EntryCountMask, RecordSize);
    return std::max(start, stop - RecordSize + count);
}

void FlatSetup(const Vol& v, C7OpenFile& h, int entry) {
    h.firstEntry = entry;
    h.cursor.current = h.cursor.previous = entry;
    h.cursor.block = entry / BlockSize;
    h.cursor.data = entry + RecordSize;
    h.firstBlockOrEnd = FlatDataEnd(v, entry);
    std::memcpy(h.entry, v.At(entry), RecordSize);
}

// ---- reading, normal layout --------------------------------------------------------

// Loads data record `record` of the current entry into the buffer.
void LoadRecord(const Vol& v, C7OpenFile& h, int record) {
    const std::uint8_t* e = v.At(h.cursor.current);
    std::memcpy(h.buffer, v.At(record), RecordSize);
    h.cursor.data = record;
    int count = e[2] & EntryCountMask;
    if (e[2] & EntryShort)
        h.valid = static_cast<std::uint8_t>(std::min(count, RecordSize));
    else if (h.buffer[7] == 0)
        h.valid = static_cast<std::uint8_t>(std::min(count, 7));
    else
        h.valid = 7;
    h.position = 0;
    ++h.hops;
}

void MarkEmpty(C7OpenFile& h) {
    h.valid = 7;
    h.position = 7;
    std::memset(h.buffer, 0, sizeof h.buffer);
}

// Moves the cursor from a continued entry to its extension entry; false when there is none.
bool NextExtension(const Vol& v, C7OpenFile& h) {
    if (!(v.At(h.cursor.current)[2] & EntryContinued)) return false;
    int next = v.ChainNext(h.cursor.current);
    if (!next || !IsExtension(v, next)) return false;
    h.cursor.previous = h.cursor.current;
    h.cursor.current = next;
    h.cursor.block = next / BlockSize;
    return true;
}

// Positions a read handle on the first byte of the file whose named entry is entry.
void ReadSetup(const Vol& v, C7OpenFile& h, int entry) {
    h.hops = 0;
    if (v.flat) {
        FlatSetup(v, h, entry);
        return;
    }
    h.firstEntry = entry;
    h.firstBlockOrEnd = entry / BlockSize;
    h.cursor.current = entry;
    h.cursor.block = entry / BlockSize;
    std::memcpy(h.entry, v.At(entry), RecordSize);
    for (int steps = v.MaxSteps(); steps > 0; --steps) {
        int first = v.InBlock(h.cursor.block, v.At(h.cursor.current)[7]);
        if (first) {
            LoadRecord(v, h, first);
            return;
        }
        if (!NextExtension(v, h)) break;
    }
    h.cursor.data = h.cursor.current;
    MarkEmpty(h);
}

// One byte of a read handle: 0-255 or C7_EOF.
std::int16_t ReadByte(const Vol& v, C7OpenFile& h) {
    if (v.flat) {
        if (h.cursor.data >= h.firstBlockOrEnd || h.cursor.data >= v.limit) return C7_EOF;
        return v.At(h.cursor.data++)[0];
    }
    for (;;) {
        if (h.position < h.valid && h.position < RecordSize) return h.buffer[h.position++];
        if (h.hops > v.MaxSteps()) return C7_EOF; // a data chain that loops
        if (v.At(h.cursor.current)[2] & EntryShort) return C7_EOF;
        int next = 0;
        if (h.cursor.data != h.cursor.current) next = v.InBlock(h.cursor.block, v.At(h.cursor.data)[7]);
        while (!next) {
            if (!NextExtension(v, h) || h.hops > v.MaxSteps()) return C7_EOF;
            ++h.hops;
            next = v.InBlock(h.cursor.block, v.At(h.cursor.current)[7]);
        }
        LoadRecord(v, h, next);
    }
}

// ---- opening -----------------------------------------------------------------------

// Takes the volume of a letter for a handle: 0, -7, -2 or -3.
std::int16_t SelectVolume(C7Tables* t, C7OpenFile& h, char letter, bool writing, Vol& v) {
    int row = -1;
    for (int r = 0; r < C7_ROWS; ++r)
        if (t->volumes[r].letter == static_cast<std::uint8_t>(letter)) row = r;
    if (row < 0 || !LoadVol(*t, row, v)) return C7_ERR_NO_DRIVE;
    h.volume = static_cast<std::uint8_t>(row);
    h.cursor = C7Cursor{0, HeadRecord, HeadRecord, HeadRecord};
    if (v.limit <= HeadRecord + (v.flat ? 0 : RecordSize - 1)) return C7_ERR_NOT_FOUND;
    if (writing && (v.protectedVolume || v.flat)) return C7_ERR_ACCESS;
    h.mode = writing ? 1 : 0;
    return 0;
}

void PlaceCursor(C7OpenFile& h, int element) {
    h.cursor.current = h.cursor.previous = h.cursor.data = element;
    h.cursor.block = element / BlockSize;
}

// The element a slot of the index references (the head for anything else).
int SlotElement(const Vol& v, int at, int slot) {
    int e = RefAt(v.At(at + 2 * slot));
    if (!v.IsRecord(e) || (e != HeadRecord && IsExtension(v, e))) return HeadRecord;
    return e;
}

// Chooses where the linear scan of a normal volume starts.
void IndexSearch(const Vol& v, C7OpenFile& h, const std::uint8_t key[3], bool replacing) {
    int at = IndexOffset(v);
    int d = IndexSize(v);
    if (at == 0 || d == 0) return;
    std::uint8_t search[3] = {key[0], key[1], key[2]};
    if (search[1] == 0xFF) {
        search[1] = 0x20;
        search[2] = 0;
    } else if (search[2] == 0xFF) {
        search[2] = 0;
    }
    int p = d / 2, step = d / 2;
    int e = SlotElement(v, at, p);
    do {
        step /= 2;
        int c = CompareKey(v, e, search);
        bool done = false;
        if (c == 0) {
            if (replacing) PutRef(v.At(at + 2 * p), HeadRecord);
            p -= 1;
            done = true;
        } else if (c > 0) {
            p -= step ? step : 1;
        } else {
            p += step;
        }
        p = std::clamp(p, 0, d - 1);
        e = SlotElement(v, at, p);
        if (done) break;
    } while (step != 0);
    // A scan must start at or before the key; anything else starts at the head.
    if (CompareKey(v, e, search) > 0) e = HeadRecord;
    PlaceCursor(h, e);
}

// Looks the key up in the selected volume; leaves the cursor on the match, or with
// its previous element at the insertion point.
Lookup LookUp(const Vol& v, C7OpenFile& h, const std::uint8_t key[3], bool replacing) {
    const Lookup none = key[1] == 0xFF || key[2] == 0xFF ? NoPatternMatch : NoMatch;
    int steps = v.MaxSteps();
    // Moves to the next named entry (extension entries are passed over, the previous
    // element following along); false at the end of the chain.
    auto advance = [&]() -> bool {
        int last = h.cursor.current;
        int next = v.flat ? FlatNext(v, last) : v.ChainNext(last);
        while (!v.flat && next && IsExtension(v, next) && --steps > 0) {
            last = next;
            next = v.ChainNext(next);
        }
        h.cursor.previous = last;
        if (!next || (!v.flat && IsExtension(v, next)) || --steps < 0) return false;
        h.cursor.current = h.cursor.data = next;
        h.cursor.block = next / BlockSize;
        return true;
    };
    if (v.flat) {
        PlaceCursor(h, HeadRecord);
        if (!FlatEntry(v, HeadRecord)) return none;
    } else if (key[0] != 0xFF) {
        IndexSearch(v, h, key, replacing);
    }
    if (v.IsHead(h.cursor.current) && !advance()) return none;
    if (key[0] == 0xFF) return PatternMatch;
    for (;;) {
        const std::uint8_t* e = v.At(h.cursor.current);
        int c;
        if (e[4] != key[0])
            c = e[4] < key[0] ? -1 : 1;
        else if (key[1] == 0xFF)
            return PatternMatch;
        else if (e[5] != key[1])
            c = e[5] < key[1] ? -1 : 1;
        else if (key[2] == 0xFF)
            return PatternMatch;
        else if (e[6] != key[2])
            c = e[6] < key[2] ? -1 : 1;
        else
            return Exact;
        if (c > 0 || !advance()) return none;
    }
}

// Mode of the first other open row on the same file; -1 when the file is free.
int BusyMode(C7Tables* t, const Vol& v, int self, int entry) {
    if (v.flat) return -1;
    for (int r = 0; r < C7_ROWS; ++r) {
        const C7OpenFile& o = t->files[r];
        if (r != self && o.volume == v.row && o.firstEntry == entry) return o.mode;
    }
    return -1;
}

// Makes a new entry with the given name bytes after element prev: its offset or a code.
int NewEntry(const Vol& v, int prev, std::uint8_t k0, std::uint8_t k1, std::uint8_t k2) {
    int b = RoomiestBlock(v, 2);
    if (b < 0) return C7_ERR_FULL;
    int r = FirstFree(v, b);
    if (!r || r == prev) return C7_ERR_FULL;
    std::uint8_t entry[RecordSize] = {};
    entry[0] = v.At(prev)[0];
    entry[1] = v.At(prev)[1];
    entry[4] = k0;
    entry[5] = k1;
    entry[6] = k2;
    int link = v.At(r)[7];
    if (std::int16_t e = PutChain(v, prev, r); e < 0) return e;
    if (std::int16_t e = PutHeader(v, b, link, v.FreeCount(b) - 1); e < 0) return e;
    if (std::int16_t e = PutRecord(v, r, entry); e < 0) return e;
    return r;
}

// Removes the file whose named entry is entry (prev: the element before it).
std::int16_t DeleteFile(const Vol& v, int entry, int prev) {
    int steps = v.MaxSteps();
    for (;;) {
        if (--steps < 0) return C7_ERR_NOT_FOUND;
        const int b = entry / BlockSize;
        const std::uint8_t* e = v.At(entry);
        const bool continued = (e[2] & EntryContinued) != 0;
        int n = 0, last = entry;
        for (int d = v.InBlock(b, e[7]); d && n < RecordsPerBlock; d = v.InBlock(b, v.At(d)[7])) {
            ++n;
            last = d;
            if (e[2] & EntryShort) break;
        }
        int next = v.ChainNext(entry);
        ForgetInIndex(v, entry);
        if (std::int16_t r = PutLink(v, last, v.FreeFirst(b)); r < 0) return r;
        if (std::int16_t r = PutHeader(v, b, (entry % BlockSize) / RecordSize, v.FreeCount(b) + n + 1); r < 0)
            return r;
        if (std::int16_t r = PutChain(v, prev, next); r < 0) return r;
        if (!continued || !next || !IsExtension(v, next)) break;
        entry = next;
    }
    return AddEntryCount(v, -1);
}

// Row setup shared by c7_open and c7_delete: the row, or -4 / -2.
std::int16_t TakeRow(C7Tables* t, const char* name, bool writing, std::uint8_t key[3]) {
    int row = -1;
    for (int r = 0; r < C7_ROWS && row < 0; ++r)
        if (t->files[r].volume == C7_FREE) row = r;
    if (row < 0) return C7_ERR_NO_HANDLE;
    if (!name || std::strlen(name) < 3 || !c7_encode_name(name + 2, key)) return C7_ERR_NOT_FOUND;
    C7OpenFile& h = t->files[row];
    h = C7OpenFile{};
    h.drive = name[0];
    const C7Alias* alias = nullptr;
    for (const C7Alias& a : t->aliases)
        if (a.letter != C7_FREE && a.letter == static_cast<std::uint8_t>(name[0])) alias = &a;
    if (alias) {
        std::memcpy(h.search, alias->list, 5);
        h.search[5] = 0;
        if (writing) h.search[1] = 0;
    } else {
        h.search[0] = name[0];
    }
    std::memcpy(h.entry + 4, key, 3);
    return static_cast<std::int16_t>(row);
}

// ---- writing ------------------------------------------------------------------------

// Finishes the current entry as continued and moves on to a new extension entry.
std::int16_t Extend(const Vol& v, C7OpenFile& h) {
    if (RoomiestBlock(v, 2) < 0) return C7_ERR_FULL;
    if (std::int16_t r = PutFlags(v, h.cursor.current, h.pending | EntryContinued | 7); r < 0) return r;
    int e = NewEntry(v, h.cursor.current, 0, h.entry[5], h.entry[6]);
    if (e < 0) return static_cast<std::int16_t>(e);
    h.cursor.previous = h.cursor.current;
    h.cursor.current = h.cursor.data = e;
    h.cursor.block = e / BlockSize;
    h.pending = 0;
    return 0;
}

// Stores the waiting bytes as a new data record after the current one; unused bytes are 0.
std::int16_t StoreBuffer(const Vol& v, C7OpenFile& h) {
    int b = h.cursor.block;
    int d = FirstFree(v, b);
    if (!d || d == h.cursor.data) return C7_ERR_FULL;
    int link = v.At(d)[7];
    if (std::int16_t r = PutLink(v, h.cursor.data, (d % BlockSize) / RecordSize); r < 0) return r;
    if (std::int16_t r = PutHeader(v, b, link, v.FreeCount(b) - 1); r < 0) return r;
    std::uint8_t rec[RecordSize] = {};
    std::memcpy(rec, h.buffer, std::min<int>(h.position, 7));
    if (std::int16_t r = PutRecord(v, d, rec); r < 0) return r;
    h.cursor.data = d;
    h.position = 0;
    h.valid = 7;
    std::memset(h.buffer, 0, sizeof h.buffer);
    return 0;
}

std::int16_t WriteByte(const Vol& v, C7OpenFile& h, std::uint8_t byte) {
    if (h.position >= 7) {
        if (!FirstFree(v, h.cursor.block))
            if (std::int16_t r = Extend(v, h); r < 0) return r;
        if (std::int16_t r = StoreBuffer(v, h); r < 0) return r;
    }
    h.buffer[h.position++] = byte;
    return byte;
}

// Completes a written file (the handle is freed by the caller).
std::int16_t Complete(const Vol& v, C7OpenFile& h) {
    const int entry = h.cursor.current;
    int firstData = v.InBlock(h.cursor.block, v.At(entry)[7]);
    if (entry == h.firstEntry && h.position == 1 && firstData && firstData == h.cursor.data &&
        v.At(firstData)[7] == 0) {
        std::uint8_t rec[RecordSize];
        std::memcpy(rec, v.At(firstData), RecordSize);
        rec[7] = h.buffer[0];
        if (std::int16_t r = PutRecord(v, firstData, rec); r < 0) return r;
        return PutFlags(v, entry, EntryShort | 8);
    }
    if (!FirstFree(v, h.cursor.block)) {
        if (RoomiestBlock(v, 2) < 0) {
            // No room for the waiting bytes: the entry is left describing exactly the
            // records already stored, and the caller learns that the file is short.
            int count = h.cursor.data != entry ? 7 : 0;
            PutFlags(v, entry, h.pending | count);
            return C7_ERR_FULL;
        }
        if (std::int16_t r = Extend(v, h); r < 0) return r;
    }
    const int waiting = h.position;
    if (std::int16_t r = StoreBuffer(v, h); r < 0) {
        PutFlags(v, h.cursor.current, h.pending | (h.cursor.data != h.cursor.current ? 7 : 0));
        return r;
    }
    return PutFlags(v, h.cursor.current, h.pending | waiting);
}

} // namespace

std::int16_t c7_open(const char* name, std::int16_t mode) {
    C7Tables* t = Current();
    if (!t) return C7_ERR_CONFIG;
    if (mode != C7_READ && mode != C7_CREATE) return C7_ERR_CONFIG;
    const bool writing = mode == C7_CREATE;
    std::uint8_t key[3];
    std::int16_t row = TakeRow(t, name, writing, key);
    if (row < 0) return row;
    C7OpenFile& h = t->files[row];
    std::int16_t error = C7_ERR_NO_DRIVE;
    auto fail = [&](std::int16_t code) {
        h = C7OpenFile{};
        return code;
    };
    for (int k = 0; k < 5 && h.search[k]; ++k) {
        Vol v;
        std::int16_t r = SelectVolume(t, h, h.search[k], writing, v);
        if (r < 0) {
            error = r;
            continue;
        }
        Lookup found = LookUp(v, h, key, writing);
        if (!writing) {
            if (found == Exact || found == PatternMatch) {
                if (BusyMode(t, v, row, h.cursor.current) == 1) return fail(C7_ERR_BUSY);
                ReadSetup(v, h, h.cursor.current);
                return row;
            }
            error = C7_ERR_NOT_FOUND;
            continue;
        }
        if (found == PatternMatch) return fail(C7_ERR_ACCESS);
        if (found == NoPatternMatch) return fail(C7_ERR_NOT_FOUND);
        if (found == Exact) {
            if (BusyMode(t, v, row, h.cursor.current) >= 0) return fail(C7_ERR_BUSY);
            if (v.At(h.cursor.current)[2] & EntryReadOnly) return fail(C7_ERR_ACCESS);
            if (std::int16_t e = DeleteFile(v, h.cursor.current, h.cursor.previous); e < 0) return fail(e);
        }
        int e = NewEntry(v, h.cursor.previous, key[0], key[1], key[2]);
        if (e < 0) return fail(static_cast<std::int16_t>(e));
        h.firstEntry = e;
        h.firstBlockOrEnd = e / BlockSize;
        h.cursor.current = h.cursor.data = e;
        h.cursor.block = e / BlockSize;
        h.position = 0;
        h.valid = 7;
        h.pending = 0;
        std::memcpy(h.entry, v.At(e), RecordSize);
        if (std::int16_t r = AddEntryCount(v, 1); r < 0) return fail(r);
        return row;
    }
    return fail(error);
}

std::int16_t c7_close(std::int16_t handle) {
    C7Tables* t = Current();
    C7OpenFile* h = Handle(t, handle);
    if (!h) return C7_ERR_BAD_HANDLE;
    std::int16_t result = 0;
    Vol v;
    if (h->mode == 1 && h->position > 0 && HandleVol(t, *h, v) && !v.flat) {
        result = Complete(v, *h);
        if (result > 0) result = 0;
    }
    *h = C7OpenFile{};
    return result;
}

std::int16_t c7_getc(std::int16_t handle) {
    C7Tables* t = Current();
    C7OpenFile* h = nullptr;
    Vol v;
    if (std::int16_t r = UseHandle(t, handle, 0, h, v); r != 0) return r;
    return ReadByte(v, *h);
}

std::int16_t c7_read(std::int16_t handle, void* buffer, std::int16_t count) {
    C7Tables* t = Current();
    C7OpenFile* h = nullptr;
    Vol v;
    if (std::int16_t r = UseHandle(t, handle, 0, h, v); r != 0) return r;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int16_t n = 0;
    while (n < count && out) {
        std::int16_t c = ReadByte(v, *h);
        if (c < 0) return n > 0 ? n : c;
        out[n++] = static_cast<std::uint8_t>(c);
    }
    return n;
}

std::int16_t c7_gets(std::int16_t handle, char* buffer, std::int16_t count) {
    C7Tables* t = Current();
    C7OpenFile* h = Handle(t, handle);
    if (!h) return C7_ERR_BAD_HANDLE;
    if (h->mode != 0) return C7_ERR_NOT_READER;
    if (!buffer || count < 0) return C7_ERR_CONFIG;
    Vol v;
    if (!HandleVol(t, *h, v)) return C7_ERR_NO_DRIVE;
    std::int16_t n = 0;
    buffer[0] = 0;
    for (;;) {
        std::int16_t c = ReadByte(v, *h);
        if (c < 0) {
            if (n == 0 && c == C7_EOF) return C7_EOF;
            break;
        }
        if (c == '\n') break;
        if (n == count) {
            // The line is longer than the buffer: the rest of it is dropped.
            while ((c = ReadByte(v, *h)) >= 0 && c != '\n') {
            }
            break;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = 0;
    return n;
}

std::int16_t c7_putc(std::int16_t byte, std::int16_t handle) {
    C7Tables* t = Current();
    C7OpenFile* h = nullptr;
    Vol v;
    if (std::int16_t r = UseHandle(t, handle, 1, h, v); r != 0) return r;
    return WriteByte(v, *h, static_cast<std::uint8_t>(byte));
}

std::int16_t c7_write(std::int16_t handle, const void* data, std::int16_t count) {
    C7Tables* t = Current();
    C7OpenFile* h = nullptr;
    Vol v;
    if (std::int16_t r = UseHandle(t, handle, 1, h, v); r != 0) return r;
    const auto* in = static_cast<const std::uint8_t*>(data);
    for (std::int16_t i = 0; i < count && in; ++i)
        if (std::int16_t r = WriteByte(v, *h, in[i]); r < 0) return r;
    return count < 0 ? 0 : count;
}

std::int16_t c7_puts(const char* text, std::int16_t handle) {
    if (!text) return C7_ERR_CONFIG;
    std::size_t len = std::strlen(text);
    for (std::size_t i = 0; i < len; ++i)
        if (std::int16_t r = c7_putc(static_cast<std::uint8_t>(text[i]), handle); r < 0) return r;
    if (std::int16_t r = c7_putc('\n', handle); r < 0) return r;
    return static_cast<std::int16_t>(std::min<std::size_t>(len, 32767));
}

std::int16_t c7_rewind(std::int16_t handle) {
    C7Tables* t = Current();
    C7OpenFile* h = nullptr;
    Vol v;
    if (std::int16_t r = UseHandle(t, handle, 0, h, v); r != 0) return r;
    // The same positioning as at open, so that a named entry whose data starts in an
    // extension entry reads from there.
    ReadSetup(v, *h, h->firstEntry);
    return 0;
}

std::int16_t c7_next(std::int16_t handle) {
    C7Tables* t = Current();
    C7OpenFile* h = nullptr;
    Vol v;
    if (std::int16_t r = UseHandle(t, handle, 0, h, v); r != 0) return r;
    if (v.flat) {
        int next = FlatNext(v, h->firstEntry);
        if (!next) return C7_ERR_NOT_FOUND;
        ReadSetup(v, *h, next);
        return handle;
    }
    int e = h->cursor.current;
    for (int steps = v.MaxSteps(); steps > 0; --steps) {
        e = v.ChainNext(e);
        if (!e) return C7_ERR_NOT_FOUND;
        if (IsExtension(v, e)) continue;
        // Named entries ascend by name; one that does not (a chain that loops back)
        // ends the walk.
        if (CompareKey(v, e, h->entry + 4) <= 0) return C7_ERR_NOT_FOUND;
        if (BusyMode(t, v, handle, e) != 1) {
            ReadSetup(v, *h, e);
            return handle;
        }
    }
    return C7_ERR_NOT_FOUND;
}

char* c7_name(std::int16_t handle, char* buffer) {
    C7OpenFile* h = Handle(Current(), handle);
    if (!h || !buffer) return nullptr;
    buffer[0] = h->drive;
    buffer[1] = ':';
    c7_decode_name(h->entry + 4, buffer + 2);
    return buffer;
}

std::int16_t c7_delete(const char* name) {
    C7Tables* t = Current();
    if (!t) return C7_ERR_CONFIG;
    std::uint8_t key[3];
    std::int16_t row = TakeRow(t, name, true, key);
    if (row < 0) return row;
    C7OpenFile& h = t->files[row];
    std::int16_t result = C7_ERR_NO_DRIVE;
    Vol v;
    if (h.search[0] && (result = SelectVolume(t, h, h.search[0], true, v)) == 0) {
        if (LookUp(v, h, key, true) != Exact)
            result = C7_ERR_NOT_FOUND;
        else if (BusyMode(t, v, row, h.cursor.current) >= 0)
            result = C7_ERR_BUSY;
        else if (v.At(h.cursor.current)[2] & EntryReadOnly)
            result = C7_ERR_ACCESS;
        else
            result = DeleteFile(v, h.cursor.current, h.cursor.previous);
    }
    h = C7OpenFile{};
    return result;
}
