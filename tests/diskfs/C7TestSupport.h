/*
 * Gives engine tests two formatted volumes in plain byte vectors and reads the image structures
 * directly, so that results can be checked without relying on the engine's own lookup. SetUp must
 * hand the engine the image pointers before it mounts and formats. From then on the vectors must
 * keep their buffers, since the tables hold raw pointers into them.
 */
#pragma once
// Shared helpers for the engine tests: a pair of freshly formatted volumes made
// current, and small readers of the image structures.
#include "diskfs/C7Engine.h"
#include "diskfs/C7State.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes Slice(const std::uint8_t* p, int offset, int count) {
    return Bytes(p + offset, p + offset + count);
}

// The low four bits of the first byte pick a 2048-byte block, the second byte an 8-byte record in
// it: {1, 2} gives 2048 + 16 = 2064. The high bits are ignored, and 0 means no reference.
inline int Ref(const std::uint8_t* img, int offset) {
    return (img[offset] & 0x0F) * 2048 + img[offset + 1] * 8;
}

class C7Volumes : public ::testing::Test {
protected:
    Bytes a = Bytes(4096);
    Bytes b = Bytes(3072);
    C7Tables tables;

    void SetUp() override {
        c7::ResetForTesting();
        tables.images[0] = a.data();
        tables.images[1] = b.data();
        c7::Select(&tables);
        // Zero-filled images do not mount, so formatting starts with both volumes unmounted.
        ASSERT_EQ(c7_mount_all(), 2);
        ASSERT_GE(c7_format('A'), 0);
        ASSERT_GE(c7_format('B'), 0);
    }
    void TearDown() override { c7::ResetForTesting(); }

    std::uint8_t* Image(char drive) { return drive == 'A' ? a.data() : b.data(); }

    void Put(const std::string& name, const std::string& data) {
        std::int16_t h = c7_open(name.c_str(), C7_CREATE);
        ASSERT_GE(h, 0) << name;
        if (!data.empty()) {
            ASSERT_EQ(c7_write(h, data.data(), static_cast<std::int16_t>(data.size())),
                      static_cast<std::int16_t>(data.size()));
        }
        ASSERT_EQ(c7_close(h), 0);
    }

    std::string Get(const std::string& name) {
        std::int16_t h = c7_open(name.c_str(), C7_READ);
        EXPECT_GE(h, 0) << name;
        if (h < 0) return "<none>";
        std::string out;
        // Stops at the first negative result; a data byte 0xFF arrives as 255 and does not end the
        // loop.
        for (std::int16_t c; (c = c7_getc(h)) >= 0;)
            out += static_cast<char>(c);
        c7_close(h);
        return out;
    }

    // Offset of the named entry with these name bytes (walking the chain), or 0.
    int EntryOf(char drive, const char* name) {
        std::uint8_t key[3];
        if (!c7_encode_name(name, key)) return 0;
        const std::uint8_t* img = Image(drive);
        // Starts at the successor of the head entry at offset 24, so the head itself is never
        // returned. The limit on n ends the walk if the chain is circular.
        int e = Ref(img, 24);
        for (int n = 0; e && n < 1000; ++n, e = Ref(img, e))
            if (img[e + 4] == key[0] && img[e + 5] == key[1] && img[e + 6] == key[2]) return e;
        return 0;
    }

    // Data records of an entry's own chain.
    int DataRecords(char drive, int entry) {
        const std::uint8_t* img = Image(drive);
        int block = entry / 2048, n = 0;
        for (int d = img[entry + 7]; d && n < 300; d = img[block * 2048 + d * 8 + 7]) {
            ++n;
            // With this bit set, byte 7 of the data record is not followed as a link.
            if (img[entry + 2] & 0x40) break;
        }
        return n;
    }

    // Includes the head entry, so a freshly formatted volume gives 1.
    int EntryCount(char drive) { return Image(drive)[21] | Image(drive)[22] << 8; }
    int FreeCount(char drive, int block) { return Image(drive)[block * 2048 + 1]; }
};
