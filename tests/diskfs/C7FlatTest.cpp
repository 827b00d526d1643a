/*
 * Feeds the engine images built or altered byte by byte: a volume in the flat layout, and ordinary
 * volumes with one structure damaged. FlatA builds the flat image, Load puts it in place of the
 * fixture's volume A and mounts it, and the tests then go through engine handles or through
 * C7FileSys. Every edit is followed by a new checksum, because an image with a wrong sum is not
 * mounted. The damage test asks only that walks, reads and writes come to an end, not for
 * particular results.
 */
#include "C7TestSupport.h"

#include "diskfs/C7FileSys.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

namespace {

// Volume A in the flat layout: KM0 ("1\n2\n"), SN10 (16 bytes, read-only) and an
// index of two slots at the end; recorded size 72.
Bytes FlatA(std::uint8_t flags) {
    Bytes a(4096);
    auto put = [&](int off, std::initializer_list<int> bytes) {
        for (int v : bytes)
            a[static_cast<std::size_t>(off++)] = static_cast<std::uint8_t>(v);
    };
    put(8, {0, 0, 0, 72, 0, 'A', flags, 1});
    put(16, {0, 1, 0, 0, 8, 2, 0, 2});
    // Bytes 19 and 20 place the index at block 0, record 8, which is offset 64; then come the
    // entry count 2, low byte first, and the slot count 2.
    put(24, {0, 5, 0x24, 0, 'K', 'M', 0x10, 1});
    put(32, {'1', '\n', '2', '\n', 0, 0, 0, 0});
    // Flat data follows its entry directly and fills all 8 bytes of a record, with no link byte.
    // For SN10 two records with 8 bytes used in the last give 8 + 8 = 16; for KM0 one record with
    // 4 used gives 4.
    put(40, {0, 0, 0x28, 0, 'S', 'N', 0x21, 2});
    put(48, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    put(56, {'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'});
    put(64, {0, 3, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF});
    // The sum runs over all 4096 bytes, not just the recorded 72. Its own two bytes are left out
    // of it, so they can be filled in afterwards.
    std::uint16_t sum = c7_checksum(a.data(), 4096);
    a[8] = static_cast<std::uint8_t>(sum);
    a[9] = static_cast<std::uint8_t>(sum >> 8);
    return a;
}

class Flat : public C7Volumes {
protected:
    void Load(std::uint8_t flags) {
        Bytes flat = FlatA(flags);
        std::copy(flat.begin(), flat.end(), a.begin()); // the tables keep pointing at a
        // Volume B is still the one formatted in SetUp, so both volumes mount and the result is 0.
        ASSERT_EQ(c7_mount_all(), 0);
    }
};

TEST_F(Flat, ReadsIteratesAndRewinds) {
    Load(0x88);
    EXPECT_EQ(Get("A:KM0"), "1\n2\n");
    EXPECT_EQ(Get("C:SN10"), "abcdefghijklmnop");
    std::int16_t h = c7_open("A:*", C7_READ);
    char name[8];
    EXPECT_STREQ(c7_name(h, name), "A:KM0");
    EXPECT_EQ(c7_getc(h), '1');
    EXPECT_EQ(c7_rewind(h), 0);
    char line[8];
    // The result is the length without the line feed, 1 for the line "1".
    EXPECT_EQ(c7_gets(h, line, 7), 1);
    EXPECT_EQ(c7_next(h), h);
    EXPECT_STREQ(c7_name(h, name), "A:SN10");
    // Here the size leaves out the terminator, so 3 gives three characters. The remaining 13 bytes
    // of the line are skipped, which is why the next call meets the end of the file.
    EXPECT_EQ(c7_gets(h, line, 3), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(c7_gets(h, line, 3), C7_EOF);
    EXPECT_EQ(c7_next(h), C7_ERR_NOT_FOUND);
    EXPECT_EQ(c7_close(h), 0);
    EXPECT_EQ(c7_open("A:KM0", C7_CREATE), C7_ERR_ACCESS);
    EXPECT_EQ(c7_open("A:MX12", C7_READ), C7_ERR_NOT_FOUND);
}

TEST_F(Flat, UnprotectedFlatVolumeIsNeitherWrittenNorReindexed) {
    // Without bit 0x80, which the other tests set, creating and deleting are still refused: the
    // flat layout alone is enough to rule out writing.
    Load(0x08);
    Bytes before = a;
    EXPECT_EQ(c7_open("A:KM0", C7_CREATE), C7_ERR_ACCESS);
    EXPECT_EQ(c7_delete("A:KM0"), C7_ERR_ACCESS);
    EXPECT_EQ(c7_flush(), 0);
    // The flush succeeds but must leave every byte as it was, index and checksum included.
    EXPECT_EQ(a, before);
    ASSERT_EQ(c7_mount_all(), 0);
    EXPECT_EQ(Get("A:SN10"), "abcdefghijklmnop");
}

TEST_F(Flat, FileSystemCopiesFlatVolumeA) {
    Bytes flat = FlatA(0x88);
    c7::ResetForTesting();
    C7FileSys fs(flat.data(), b.data());
    std::vector<std::string> names;
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f))
        names.emplace_back(f->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"KM0", "SN10"}));
}

// Images with valid checksums but broken structures end in errors or end of file.
TEST_F(C7Volumes, BrokenStructuresStayBounded) {
    Put("A:KM0", "k\n");
    Put("A:MX12", std::string(40, 'm'));
    Put("A:SN10", "s\n");
    const int km = EntryOf('A', "KM0"), mx = EntryOf('A', "MX12");
    const int block = mx / 2048 * 2048;
    // Byte 7 of an entry is the number of its first data record, counted within the entry's own
    // block.
    const int firstData = block + a[mx + 7] * 8;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"chain loops to itself",
         [&](Bytes& v) {
             // A reference is a block number and a record number, the form Ref decodes; here the
             // entry of MX12 names itself as its successor.
             v[mx] = static_cast<std::uint8_t>(mx / 2048),
             v[mx + 1] = static_cast<std::uint8_t>(mx % 2048 / 8);
         }},
        {"chain loops back",
         [&](Bytes& v) {
             v[mx] = static_cast<std::uint8_t>(km / 2048),
             v[mx + 1] = static_cast<std::uint8_t>(km % 2048 / 8);
         }},
        {"chain loops to the head", [&](Bytes& v) { v[mx] = 0, v[mx + 1] = 3; }},
        {"free list leads into the volume header", [&](Bytes& v) { v[0] = 1, v[2048] = 1, v[2049] = 0; }},
        {"data chain loops", [&](Bytes& v) { v[firstData + 7] = a[mx + 7]; }},
        {"reference past blocks", [&](Bytes& v) { v[km] = 0x0F, v[km + 1] = 0xFF; }},
        {"block count lies", [&](Bytes& v) { v[15] = 16; }},
        {"size lies", [&](Bytes& v) { v[11] = 0xFF, v[12] = 0xFF; }},
        {"free list loops", [&](Bytes& v) { v[block + 0] = static_cast<std::uint8_t>(mx % 2048 / 8); }},
        {"free count lies", [&](Bytes& v) { v[1] = 255, v[2049] = 255; }},
        {"entry count lies", [&](Bytes& v) { v[21] = 0xFF, v[22] = 0x7F; }},
        {"index points into data", [&](Bytes& v) { v[19] = 1, v[20] = 250, v[23] = 200; }},
        {"continued without extension", [&](Bytes& v) { v[mx + 2] |= 0x80; }},
    };
    // Each case starts from this copy, so damage does not add up. Among the cases, 0x0F 0xFF
    // refers to 15 * 2048 + 255 * 8 = 32760, far outside the 4096 bytes, and 200 index slots from
    // offset 4048 would run to 4448.
    const Bytes good = a;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a = good;
        c.damage(a);
        // Without a fresh checksum the image would be refused at mounting, and the damaged
        // structure would never be walked.
        std::uint16_t sum = c7_checksum(a.data(), 4096);
        a[8] = static_cast<std::uint8_t>(sum);
        a[9] = static_cast<std::uint8_t>(sum >> 8);
        c7::ResetForTesting();
        C7FileSys fs(a.data(), b.data());
        int files = 0;
        // The undamaged volume has three files, so reaching 100 means that the walk goes round in
        // circles.
        for (File* f = fs.FirstFile(); f && files < 100; f = fs.NextFile(f)) {
            ++files;
            char buf[64];
            while (f->Read(buf, sizeof buf) > 0) {
            }
        }
        EXPECT_LT(files, 100);
        File* w = fs.OpenWrite("MX12");
        // Depending on the damage the file may or may not open for writing; either outcome is
        // accepted.
        if (w) {
            w->Write("replaced", 8);
            w->Close();
        }
        fs.Delete("SN10");
        fs.ImageB();
        c7::Select(&tables);
    }
}

} // namespace
