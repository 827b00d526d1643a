/*
 * Exercises the c7_ file calls on volumes A and B, whose bytes the tests can also read and change
 * directly in the arrays a and b. A volume consists of 2048-byte blocks of 8-byte records, and
 * directory entries and file data draw on the same free records of a block. Most tests store files
 * with Put, read them back with Get and then compare flags, links and free counts with the raw
 * bytes. Some flush and mount again, to show that the stored form alone is enough to find the
 * files.
 */
#include "C7TestSupport.h"

#include <cstring>

namespace {

using Engine = C7Volumes;

// The letters repeat every 26 bytes and a full record takes 7, so neighbouring records differ and
// a lost or swapped one shows up in the comparison.
std::string Text(int n, char first = 'a') {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>(first + i % 26);
    return s;
}

TEST_F(Engine, RecordCountsAndFlagsBySize) {
    struct Case {
        int size;
        int flags;
        int records;
    } cases[] = {{0, 0x00, 0}, {1, 0x01, 1},  {7, 0x07, 1}, {8, 0x48, 1},
                 {9, 0x02, 2}, {14, 0x07, 2}, {15, 0x01, 3}};
    // A data record carries 7 bytes and a link, and the low bits of the flags count the bytes in
    // the last one: 9 bytes are 7 + 2, so flags 02 and two records. Exactly 8 bytes fit into a
    // single record because the link byte is used for data as well, which bit 40 hex marks. The
    // same name is used each time, so every round after the first also replaces a file.
    for (const Case& c : cases) {
        std::string data = Text(c.size);
        Put("A:TT", data);
        int e = EntryOf('A', "TT");
        ASSERT_NE(e, 0);
        EXPECT_EQ(a[e + 2], c.flags) << c.size;
        EXPECT_EQ(DataRecords('A', e), c.records) << c.size;
        EXPECT_EQ(Get("A:TT"), data);
    }
}

TEST_F(Engine, ShortFileHoldsEightBytesAndUnusedBytesAreZero) {
    Put("A:S8", "ABCDEFGH");
    int e = EntryOf('A', "S8");
    EXPECT_EQ(a[e + 2], 0x48);
    // Byte 7 of an entry is a record number within the entry's own block, so the block's start has
    // to be added: record n lies at block + n * 8.
    int block = e / 2048 * 2048;
    EXPECT_EQ(Slice(a.data(), block + a[e + 7] * 8, 8), (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
    std::int16_t h = c7_open("A:S8", C7_READ);
    char buf[16];
    EXPECT_EQ(c7_read(h, buf, 16), 8);
    EXPECT_EQ(c7_read(h, buf, 16), C7_EOF);
    c7_close(h);

    Put("A:S9", "123456789");
    e = EntryOf('A', "S9");
    block = e / 2048 * 2048;
    int first = block + a[e + 7] * 8;
    // Byte 7 of the first record links to the second, which holds the remaining "89". Its own byte
    // 7 is 0, which ends the chain.
    int second = block + a[first + 7] * 8;
    EXPECT_EQ(Slice(a.data(), second, 8), (Bytes{'8', '9', 0, 0, 0, 0, 0, 0}));
}

TEST_F(Engine, EmptyFileReadsEndAtOnce) {
    Put("A:E1", "");
    int e = EntryOf('A', "E1");
    EXPECT_EQ(a[e + 2], 0);
    // Record number 0 stands for no data, so an empty file takes up its entry and nothing more.
    EXPECT_EQ(a[e + 7], 0);
    std::int16_t h = c7_open("A:E1", C7_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(c7_getc(h), C7_EOF);
    char line[4];
    EXPECT_EQ(c7_gets(h, line, 3), C7_EOF);
    EXPECT_EQ(c7_close(h), 0);
}

TEST_F(Engine, EntriesStaySortedAndPatternsFindTheFirstMatch) {
    for (const char* n : {"SN10", "KM0", "MX12", "MX2", "BZ01"})
        Put(std::string("A:") + n, n);
    std::vector<std::string> order;
    // Ref returns the byte offset of the next entry, or 0 at the end of the list, which starts
    // from the reference at byte 24.
    for (int e = Ref(a.data(), 24); e; e = Ref(a.data(), e)) {
        char name[8];
        c7_decode_name(a.data() + e + 4, name);
        order.emplace_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"BZ01", "KM0", "MX12", "MX2", "SN10"}));
    // The count is one higher than the number of files: five files give 6, and a volume without
    // files gives 1.
    EXPECT_EQ(EntryCount('A'), 6);
    char name[8];
    std::int16_t h = c7_open("A:M*", C7_READ);
    ASSERT_GE(h, 0);
    EXPECT_STREQ(c7_name(h, name), "A:MX12");
    // The handle stays the same and moves to the next entry in name order, so a caller who wants
    // only matching files must check each name.
    EXPECT_EQ(c7_next(h), h);
    EXPECT_STREQ(c7_name(h, name), "A:MX2");
    EXPECT_EQ(c7_next(h), h);
    EXPECT_STREQ(c7_name(h, name), "A:SN10") << "the pattern plays no part in next";
    EXPECT_EQ(c7_next(h), C7_ERR_NOT_FOUND);
    c7_close(h);
    EXPECT_EQ(c7_open("A:Q*", C7_READ), C7_ERR_NOT_FOUND);
    // A pattern cannot create a file. The code returned depends on whether it matches an existing
    // one: MX* does, Q* does not.
    EXPECT_EQ(c7_open("A:MX*", C7_CREATE), C7_ERR_ACCESS);
    EXPECT_EQ(c7_open("A:Q*", C7_CREATE), C7_ERR_NOT_FOUND);
    EXPECT_EQ(c7_open("B:*", C7_READ), C7_ERR_NOT_FOUND);
}

TEST_F(Engine, LongFileContinuesInExtensionEntry) {
    // Block 0 of volume B has 248 free records, block 1 has 127.
    std::string data = Text(260 * 7 + 3);
    // The 1823 bytes need 261 records, more than either block has. Block 0 gives one of its 248 to
    // the entry and 247 to data, which leaves 14 data records and the extension entry for block 1.
    Put("B:MX70", data);
    int e = EntryOf('B', "MX70");
    ASSERT_NE(e, 0);
    EXPECT_EQ(e / 2048, 0);
    EXPECT_EQ(a.size(), 4096u);
    EXPECT_TRUE(b[e + 2] & 0x80);
    int ext = Ref(b.data(), e);
    ASSERT_NE(ext, 0);
    // The extension follows its entry directly in the list. A zero first name byte sets it apart,
    // while the other two name bytes repeat those of the entry.
    EXPECT_EQ(b[ext + 4], 0);
    EXPECT_EQ(b[ext + 5], b[e + 5]);
    EXPECT_EQ(b[ext + 6], b[e + 6]);
    EXPECT_EQ(ext / 2048, 1);
    EXPECT_EQ(EntryCount('B'), 2);
    EXPECT_EQ(Get("B:MX70"), data);
    // After a flush and a fresh mount the file reads the same.
    c7_flush();
    ASSERT_EQ(c7_mount_all(), 0);
    EXPECT_EQ(Get("B:MX70"), data);
}

TEST_F(Engine, ReplacingReturnsRecordsFirstAndKeepsEntryCount) {
    // Volume A: block 1 has the most free records (255), so new entries go there.
    Put("A:KM0", "x");
    Put("A:MX12", Text(30));
    int freeBefore = FreeCount('A', 1);
    // KM0 takes an entry and one data record. MX12 takes an entry and five, since 30 bytes are 4 *
    // 7 + 2.
    EXPECT_EQ(freeBefore, 255 - 2 - 6);
    int countBefore = EntryCount('A');
    Put("A:MX12", Text(30, 'A'));
    EXPECT_EQ(FreeCount('A', 1), freeBefore);
    EXPECT_EQ(EntryCount('A'), countBefore);
    EXPECT_EQ(Get("A:MX12"), Text(30, 'A'));
    EXPECT_EQ(Get("A:KM0"), "x");
    EXPECT_EQ(c7_delete("A:MX12"), 0);
    EXPECT_EQ(EntryCount('A'), countBefore - 1);
    EXPECT_EQ(FreeCount('A', 1), freeBefore + 6);
    EXPECT_EQ(c7_delete("A:MX12"), C7_ERR_NOT_FOUND);
    EXPECT_EQ(c7_open("A:MX12", C7_READ), C7_ERR_NOT_FOUND);
}

TEST_F(Engine, ElevenOpensRunOutOfHandles) {
    Put("A:KM0", "k");
    std::vector<std::int16_t> handles;
    for (int i = 0; i < 10; ++i) {
        handles.push_back(c7_open("A:KM0", C7_READ));
        EXPECT_EQ(handles.back(), i);
    }
    EXPECT_EQ(c7_open("A:KM0", C7_READ), C7_ERR_NO_HANDLE);
    // Deleting needs a free handle for itself, so it fails here for want of one even though the
    // file exists.
    EXPECT_EQ(c7_delete("A:KM0"), C7_ERR_NO_HANDLE);
    EXPECT_EQ(c7_close(handles[3]), 0);
    EXPECT_EQ(c7_open("A:KM0", C7_READ), 3);
}

TEST_F(Engine, ReadWriteConflictsAndNextPassesOverFileBeingWritten) {
    Put("A:AA", "a");
    Put("A:SN10", "s");
    std::int16_t w = c7_open("A:MX12", C7_CREATE);
    ASSERT_GE(w, 0);
    EXPECT_EQ(c7_open("A:MX12", C7_READ), C7_ERR_BUSY);
    EXPECT_EQ(c7_open("A:MX12", C7_CREATE), C7_ERR_BUSY);
    EXPECT_EQ(c7_delete("A:MX12"), C7_ERR_BUSY);
    std::int16_t r = c7_open("A:*", C7_READ);
    char name[8];
    EXPECT_STREQ(c7_name(r, name), "A:AA");
    // MX12 lies between AA and SN10 in the directory, but it is still open for writing and is
    // stepped over.
    EXPECT_EQ(c7_next(r), r);
    EXPECT_STREQ(c7_name(r, name), "A:SN10");
    std::int16_t r2 = c7_open("A:SN10", C7_READ);
    EXPECT_GE(r2, 0) << "several readers are fine";
    EXPECT_EQ(c7_open("A:SN10", C7_CREATE), C7_ERR_BUSY);
    EXPECT_EQ(c7_close(w), 0);
    EXPECT_EQ(c7_close(r), 0);
    EXPECT_EQ(c7_close(r2), 0);
    EXPECT_EQ(Get("A:MX12"), "");
}

TEST_F(Engine, GetsCutsLongLinesAndDropsTheirRest) {
    Put("A:L1", "abcdefgh\nxy\n\nlast");
    std::int16_t h = c7_open("A:L1", C7_READ);
    char buf[8];
    // The limit does not include the closing NUL, so the buffer needs one byte more than it: a
    // limit of 7 fills all 8 bytes. The cut line loses "efgh", and the next call starts at "xy".
    EXPECT_EQ(c7_gets(h, buf, 4), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(c7_gets(h, buf, 4), 2);
    EXPECT_STREQ(buf, "xy");
    // An empty line gives 0, which a caller must keep apart from the negative C7_EOF.
    EXPECT_EQ(c7_gets(h, buf, 4), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(c7_gets(h, buf, 4), 4);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(c7_gets(h, buf, 4), C7_EOF);
    EXPECT_EQ(c7_rewind(h), 0);
    EXPECT_EQ(c7_gets(h, buf, 7), 7);
    EXPECT_STREQ(buf, "abcdefg");
    c7_close(h);
}

TEST_F(Engine, AliasReadsFromBAndWritesToA) {
    Put("B:MX12", "on B");
    std::int16_t h = c7_open("C:MX12", C7_READ);
    ASSERT_GE(h, 0);
    char name[8];
    EXPECT_STREQ(c7_name(h, name), "C:MX12");
    // The handle's name keeps the letter C, and only the tables show which volume was really
    // opened. Reading through C tries A first and falls back to B, as the rest of the test shows.
    EXPECT_EQ(tables.volumes[tables.files[h].volume].letter, 'B');
    c7_close(h);
    Put("C:MX12", "on A");
    EXPECT_EQ(Get("A:MX12"), "on A");
    EXPECT_EQ(Get("B:MX12"), "on B");
    EXPECT_EQ(Get("C:MX12"), "on A");
    EXPECT_EQ(c7_delete("C:MX12"), 0);
    EXPECT_EQ(c7_delete("C:MX12"), C7_ERR_NOT_FOUND) << "deletes look at volume A only";
    EXPECT_EQ(Get("C:MX12"), "on B");
}

TEST_F(Engine, ResultCodes) {
    Put("A:KM0", "k");
    std::int16_t r = c7_open("A:KM0", C7_READ);
    std::int16_t w = c7_open("A:NEW", C7_CREATE);
    char buf[4];
    EXPECT_EQ(c7_getc(-1), C7_ERR_BAD_HANDLE);
    EXPECT_EQ(c7_getc(10), C7_ERR_BAD_HANDLE);
    EXPECT_EQ(c7_close(9), C7_ERR_BAD_HANDLE);
    EXPECT_EQ(c7_name(9, buf), nullptr);
    EXPECT_EQ(c7_putc('x', r), C7_ERR_NOT_WRITER);
    EXPECT_EQ(c7_write(r, "x", 1), C7_ERR_NOT_WRITER);
    EXPECT_EQ(c7_getc(w), C7_ERR_NOT_READER);
    EXPECT_EQ(c7_read(w, buf, 1), C7_ERR_NOT_READER);
    EXPECT_EQ(c7_rewind(w), C7_ERR_NOT_READER);
    EXPECT_EQ(c7_next(w), C7_ERR_NOT_READER);
    // Only the low byte is stored, and it comes back as a positive 255, so it cannot be taken for
    // an error code.
    EXPECT_EQ(c7_putc(0x1FF, w), 0xFF);
    // The newline that c7_puts adds is written but not counted in its result.
    EXPECT_EQ(c7_puts("ab", w), 2);
    EXPECT_EQ(c7_close(w), 0);
    EXPECT_EQ(c7_close(r), 0);
    // The literal is split because a and b are hex digits too and would otherwise be read as part
    // of the \x escape.
    EXPECT_EQ(Get("A:NEW"), "\xFF"
                            "ab\n");
    EXPECT_EQ(c7_open("Q:KM0", C7_READ), C7_ERR_NO_DRIVE);
    EXPECT_EQ(c7_open("A:KM0", 2), C7_ERR_CONFIG);

    // Read-only files and write-protected volumes.
    a[EntryOf('A', "KM0") + 2] |= 0x20;
    // Bit 20 hex in the entry's flags refuses replacing and deleting, while reading goes on
    // working.
    EXPECT_EQ(c7_open("A:KM0", C7_CREATE), C7_ERR_ACCESS);
    EXPECT_EQ(c7_delete("A:KM0"), C7_ERR_ACCESS);
    EXPECT_EQ(Get("A:KM0"), "k");
    b[14] = 0x80;
    // B holds no MX70 at this point, so C7_ERR_ACCESS here and for the delete shows that the
    // volume's protection is checked before the name is looked up.
    EXPECT_EQ(c7_open("B:MX70", C7_CREATE), C7_ERR_ACCESS);
    EXPECT_EQ(c7_delete("B:MX70"), C7_ERR_ACCESS);

    // A volume with no directory.
    a[11] = 24;
    a[12] = 0;
    EXPECT_EQ(c7_open("A:KM0", C7_READ), C7_ERR_NOT_FOUND);
}

TEST_F(Engine, FullVolumeGivesFullAndLeavesConsistentFile) {
    // Volume B: 248 + 127 free records. Fill most of it with one file.
    std::string big = Text(360 * 7);
    // The file takes 360 data records, its entry and one extension entry, which leaves 13 of the
    // 375. The 200 bytes that follow would need 29.
    Put("B:MX70", big);
    EXPECT_EQ(Get("B:MX70"), big);
    std::int16_t h = c7_open("B:MX71", C7_CREATE);
    ASSERT_GE(h, 0);
    std::string more = Text(200);
    std::int16_t r = 0;
    std::size_t written = 0;
    for (; written < more.size(); ++written)
        if ((r = c7_putc(static_cast<std::uint8_t>(more[written]), h)) < 0) break;
    EXPECT_EQ(r, C7_ERR_FULL);
    // Close reports the full volume again, so a writer who ignored the result of c7_putc still
    // learns of the loss.
    EXPECT_EQ(c7_close(h), C7_ERR_FULL);
    // What the entry describes is exactly what was stored: whole records only.
    std::string back = Get("B:MX71");
    EXPECT_EQ(back.size() % 7, 0u);
    EXPECT_EQ(back, more.substr(0, back.size()));
    EXPECT_EQ(Get("B:MX70"), big);
    EXPECT_EQ(c7_delete("B:MX71"), 0);
    EXPECT_EQ(c7_delete("B:MX70"), 0);
    // Both free counts are back at their starting values, so deleting also returns the extension
    // entries.
    EXPECT_EQ(FreeCount('B', 0), 248);
    EXPECT_EQ(FreeCount('B', 1), 127);
    EXPECT_EQ(EntryCount('B'), 1);
}

TEST_F(Engine, RewindOnNamedEntryWhoseDataStartsInExtension) {
    // Two files written side by side in block 0 of volume B; the second fills the
    // block, so the first one's data begins in an extension entry in block 1.
    std::int16_t first = c7_open("B:AA", C7_CREATE);
    std::int16_t second = c7_open("B:BB", C7_CREATE);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The two open files already hold one entry each, so 246 of the 248 records remain. One byte
    // beyond 246 full records uses up the block and spills into the next.
    std::string fill = Text(246 * 7 + 1);
    ASSERT_EQ(c7_write(second, fill.data(), static_cast<std::int16_t>(fill.size())),
              static_cast<std::int16_t>(fill.size()));
    ASSERT_EQ(FreeCount('B', 0), 0);
    ASSERT_EQ(c7_close(second), 0);
    ASSERT_EQ(c7_write(first, "abcdefgh", 8), 8);
    ASSERT_EQ(c7_close(first), 0);
    int e = EntryOf('B', "AA");
    ASSERT_EQ(b[e + 7], 0);
    ASSERT_TRUE(b[e + 2] & 0x80);

    std::int16_t h = c7_open("B:AA", C7_READ);
    char buf[16] = {};
    EXPECT_EQ(c7_read(h, buf, 16), 8);
    EXPECT_STREQ(buf, "abcdefgh");
    // The named entry has no first record of its own, so going back to the start means following
    // the link to the extension again.
    EXPECT_EQ(c7_rewind(h), 0);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(c7_read(h, buf, 16), 8);
    EXPECT_STREQ(buf, "abcdefgh");
    c7_close(h);
    EXPECT_EQ(Get("B:BB"), fill);
    h = c7_open("B:*", C7_READ);
    // The extension entry of AA lies between AA and BB in the list, and c7_next must pass over it
    // to reach a named file.
    EXPECT_EQ(c7_next(h), h);
    std::string viaNext;
    for (std::int16_t c; (c = c7_getc(h)) >= 0;)
        viaNext += static_cast<char>(c);
    EXPECT_EQ(viaNext, fill);
    c7_close(h);
}

TEST_F(Engine, IndexOfOneSlotStaysInsideItsStructure) {
    b[23] = 1; // D = 1: one slot at record 4
    // All three names share the one slot, so a lookup must still tell them apart by comparing
    // names.
    for (const char* n : {"MX70", "MX71", "MX72"})
        Put(std::string("B:") + n, n);
    Put("B:MX71", "again");
    EXPECT_EQ(Slice(b.data(), 24, 8).at(4), 0x20);
    EXPECT_EQ(Slice(b.data(), 16, 8), (Bytes{0, 1, 0, 0, 4, 4, 0, 1}));
    EXPECT_EQ(Get("B:MX71"), "again");
    EXPECT_EQ(Get("B:MX72"), "MX72");
    c7_flush();
    // Record 4 begins at byte 4 * 8 = 32, so this slice is the slot itself as the flush leaves it.
    EXPECT_EQ(Slice(b.data(), 32, 8), (Bytes{0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03}));
    ASSERT_EQ(c7_mount_all(), 0);
    EXPECT_EQ(Get("B:MX70"), "MX70");
    EXPECT_EQ(c7_delete("B:MX72"), 0);
}

TEST_F(Engine, IndexLookupAfterFlushFindsEveryFile) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // The names run from MA0 to MD9; i = 13, for example, gives MB3.
        char n[5] = {'M', static_cast<char>('A' + i / 10), static_cast<char>('0' + i % 10), 0};
        names.emplace_back(n);
        Put(std::string("A:") + n, n);
    }
    c7_flush();
    ASSERT_EQ(c7_mount_all(), 0);
    for (const std::string& n : names)
        EXPECT_EQ(Get("A:" + n), n);
    // Replacing through the index keeps the file set whole.
    for (std::size_t i = 0; i < names.size(); i += 3)
        Put("A:" + names[i], "new");
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Get("A:" + names[i]), i % 3 == 0 ? "new" : names[i]);
    EXPECT_EQ(EntryCount('A'), 41);
    // MA is the beginning of ten stored names and was added after the last flush, yet it must be
    // found as a file of its own.
    Put("A:MA", "between");
    EXPECT_EQ(Get("A:MA"), "between");
}

} // namespace
