/*
 * Pins down the volume format and the engine's low-level rules: the exact bytes after formatting,
 * what verification and mounting reject, how flushing rebuilds the index, how names are packed and
 * when a record write is retried. The volume tests use the C7Volumes fixture and compare raw image
 * bytes. The record writer tests have no fixture, so they reset the shared engine state themselves
 * and replace the programming routine with a scripted or failing one.
 */
#include "C7TestSupport.h"

#include <cstring>

namespace {

Bytes Repeat(Bytes unit, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST_F(C7Volumes, FormatOfVolumeAIsByteExact) {
    const std::uint8_t* img = a.data();
    // Bytes 8 and 9 hold the checksum, low byte first, and 11 and 12 the size, 0x1000 = 4096. The
    // index is at block 0, record 4, offset 32, with 0x10 = 16 slots. The head entry at offset 24
    // carries two spaces as its name.
    EXPECT_EQ(Slice(img, 0, 32), (Bytes{0x08, 0xF8, 0,    0,    0,    0,    0,    0,    0xF6, 0xB4, 0x03,
                                        0x00, 0x10, 0x41, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01,
                                        0x00, 0x10, 0,    0,    0,    0,    0x20, 0x20, 0,    0}));
    // With no files, all 16 slots refer to record 3, the head entry at offset 24.
    EXPECT_EQ(Slice(img, 32, 32), Repeat({0x00, 0x03}, 16));
    // Free records are chained through their last byte: record 8 leads to 9, and so on to record
    // 255, whose link 0 ends the list. That makes the 248 free records counted in byte 1.
    EXPECT_EQ(Slice(img, 64, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x09}));
    EXPECT_EQ(Slice(img, 2040, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(Slice(img, 2048, 8), (Bytes{0x01, 0xFF, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Slice(img, 2056, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
    EXPECT_EQ(c7_checksum(img, 4096), 0xB4F6);
}

TEST_F(C7Volumes, FormatOfVolumeBIsByteExact) {
    const std::uint8_t* img = b.data();
    EXPECT_EQ(img[8] | img[9] << 8, 0xD833);
    EXPECT_EQ(Slice(img, 11, 5), (Bytes{0x00, 0x0C, 0x42, 0x00, 0x02}));
    // The second block of B has only 1024 bytes, 128 records. Record 0 is its header, which leaves
    // 127 free.
    EXPECT_EQ(Slice(img, 2048, 8), (Bytes{0x01, 0x7F, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Slice(img, 2048 + 126 * 8, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(Slice(img, 2048 + 127 * 8, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
}

TEST_F(C7Volumes, VerificationFindsWrongLetterLevelAndAnyChangedByte) {
    EXPECT_EQ(c7_verify(c7_drives[0], a.data()), 0);
    EXPECT_EQ(c7_verify(c7_drives[0], b.data()), C7_ERR_WRONG_VOLUME);
    for (int offset : {0, 7, 10, 11, 16, 40, 2047, 4095}) {
        Bytes copy = a;
        copy[offset] ^= 0x01;
        // The level in byte 16 is judged before the checksum, since changing it spoils both and
        // yet the level error is reported.
        std::int16_t expected = offset == 16 ? C7_ERR_BAD_LEVEL : C7_ERR_CHECKSUM;
        EXPECT_EQ(c7_verify(c7_drives[0], copy.data()), expected) << offset;
    }
    Bytes copy = a;
    copy[8] ^= 0x40; // the checksum bytes themselves are not summed
    copy[9] ^= 0x40;
    EXPECT_EQ(c7_verify(c7_drives[0], copy.data()), C7_ERR_CHECKSUM);
}

TEST_F(C7Volumes, MountAllReportsUnmountedVolumes) {
    Bytes badB = b;
    badB[100] ^= 1;
    // Assigned by copy: a move would give b another buffer while the tables still point at the old
    // one.
    b = badB;
    // The result does not count the failures. Only B fails here, as the two opens below show, yet
    // it is 2 just as in SetUp, where neither volume mounts.
    EXPECT_EQ(c7_mount_all(), 2);
    EXPECT_EQ(c7_open("B:MX70", C7_READ), C7_ERR_NO_DRIVE);
    EXPECT_EQ(c7_open("A:KM0", C7_READ), C7_ERR_NOT_FOUND);
    EXPECT_EQ(c7_format('B'), 1) << "format mounts again";
    EXPECT_EQ(c7_format('X'), C7_ERR_CONFIG);
}

TEST_F(C7Volumes, IndexRebuildForOneAndThreeEntries) {
    ASSERT_EQ(c7_flush(), 0);
    EXPECT_EQ(Slice(a.data(), 32, 32), Repeat({0x00, 0x03}, 16));
    EXPECT_EQ(c7_verify(c7_drives[0], a.data()), 0);

    ASSERT_EQ(c7_mount_all(), 0);
    Put("A:KM0", "1\n");
    Put("A:MX12", "2\n");
    ASSERT_EQ(EntryCount('A'), 3);
    ASSERT_EQ(c7_flush(), 0);
    Bytes slots = Repeat({0x00, 0x03}, 16);
    int first = EntryOf('A', "KM0"), second = EntryOf('A', "MX12");
    // Three entries are spread over 16 slots: KM0 gets slot 6 and MX12 slot 11, which are 16/3 and
    // 32/3 rounded up. The other 14 slots keep referring to the head entry.
    slots[12] = static_cast<std::uint8_t>(first / 2048);
    slots[13] = static_cast<std::uint8_t>(first % 2048 / 8);
    slots[22] = static_cast<std::uint8_t>(second / 2048);
    slots[23] = static_cast<std::uint8_t>(second % 2048 / 8);
    EXPECT_EQ(Slice(a.data(), 32, 32), slots);
    EXPECT_EQ(c7_verify(c7_drives[0], a.data()), 0);
    ASSERT_EQ(c7_mount_all(), 0);
    EXPECT_EQ(Get("A:MX12"), "2\n");
    EXPECT_EQ(Get("A:KM0"), "1\n");
}

// The third byte packs two characters, each as its distance from '0' plus one, with 0 for a
// missing one: "12" gives 2 and 3, so 0x23, and ">>" gives 0xFF. A missing second letter becomes a
// space, and an asterisk fills the rest with 0xFF.
TEST(C7Names, EncodingAndDecoding) {
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"MX12", {0x4D, 0x58, 0x23}}, {"KM0", {0x4B, 0x4D, 0x10}},  {"A", {0x41, 0x20, 0x00}},
        {"AB", {0x41, 0x42, 0x00}},   {"SN10", {0x53, 0x4E, 0x21}}, {"Z9>>", {0x5A, 0x39, 0xFF}},
        {"*", {0xFF, 0xFF, 0xFF}},    {"M*", {0x4D, 0xFF, 0xFF}},   {"MX*", {0x4D, 0x58, 0xFF}},
    };
    for (const Case& c : cases) {
        std::uint8_t key[3];
        ASSERT_TRUE(c7_encode_name(c.name, key)) << c.name;
        EXPECT_EQ(Bytes(key, key + 3), c.bytes) << c.name;
        // Names with an asterisk cannot be turned back: the last byte of "MX*" is 0xFF, the same
        // as for ">>".
        if (std::strchr(c.name, '*')) continue;
        char back[8];
        c7_decode_name(key, back);
        EXPECT_STREQ(back, c.name);
    }
    std::uint8_t key[3];
    // Rejected are empty and overlong names, spaces and the byte 0xFF. The last literal is split
    // because A would otherwise be read as another digit of the hex escape.
    for (const char* bad : {"", "ABCDE", " A", "A ",
                            "\xFF"
                            "A"})
        EXPECT_FALSE(c7_encode_name(bad, key)) << bad;
}

// Stands in for the programming routine, returning the scripted results in turn and 0 once they
// run out. Its state is static because the routine is a plain function, so each case must set
// results and calls anew.
struct Script {
    static inline std::vector<int> results;
    static inline std::size_t calls = 0;
    static int Run(std::uint8_t* target, const std::uint8_t* source, int length) {
        int r = calls < results.size() ? results[calls] : 0;
        ++calls;
        // Bytes are copied only on success, so a target that was filled proves that a call
        // returned 0.
        if (r == 0) std::memcpy(target, source, static_cast<std::size_t>(length));
        return r;
    }
};

// A result of -1 ends the attempt at once. Another non-zero result is retried, but the same one
// twice in a row gives up: {5, 5} stops after two calls, while {5, 6} earns a third and last one.
TEST(C7RecordWriter, WriteMethodsAndRetryRule) {
    struct Case {
        std::vector<int> results;
        std::int16_t expected;
        std::size_t calls;
    } cases[] = {
        {{0}, 0, 1},
        {{-1}, C7_ERR_CONFIG, 1},
        {{5, 0}, 0, 2},
        {{5, 5}, C7_ERR_WRITE, 2},
        {{5, 6, 0}, 0, 3},
        {{5, 6, 7}, C7_ERR_WRITE, 3},
        {{5, -1}, C7_ERR_CONFIG, 2},
    };
    const std::uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        c7::ResetForTesting();
        c7::SetProgrammingRoutine(&Script::Run);
        Script::results = c.results;
        Script::calls = 0;
        std::uint8_t dst[8] = {};
        EXPECT_EQ(write_record(src, dst, 3, 0), c.expected);
        EXPECT_EQ(Script::calls, c.calls);
        if (c.expected == 0) {
            EXPECT_EQ(Bytes(dst, dst + 8), Bytes(src, src + 8));
        }
    }
    c7::ResetForTesting();
    std::uint8_t dst[8] = {};
    // Method 1 works with no routine installed, while 2 and 0 are refused as configuration errors.
    EXPECT_EQ(write_record(src, dst, 1, 0), 0);
    EXPECT_EQ(dst[7], 8);
    EXPECT_EQ(write_record(src, dst, 2, 0), C7_ERR_CONFIG);
    EXPECT_EQ(write_record(src, dst, 0, 0), C7_ERR_CONFIG);
}

TEST(C7RecordWriter, FailingWriterEndsFormatUnmounted) {
    c7::ResetForTesting();
    Bytes a(4096), b(3072);
    C7Tables t;
    t.images[0] = a.data();
    t.images[1] = b.data();
    c7::Select(&t);
    c7::SetProgrammingRoutine([](std::uint8_t*, const std::uint8_t*, int) { return -1; });
    EXPECT_EQ(c7_format('A'), C7_ERR_CONFIG);
    // A failed format must leave the volume's table slot free, so that a half-written volume does
    // not count as mounted.
    EXPECT_EQ(t.volumes[0].letter, C7_FREE);
    // The shared state still points to t and its images, which are locals, so it has to be cleared
    // before they go out of scope.
    c7::ResetForTesting();
}

} // namespace
