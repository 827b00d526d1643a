/*
 * Builds volume A images from small in-memory file sets and checks their bytes and the reported
 * errors. An image consists of 8-byte records: three for the header, then an entry record and data
 * records for each file, then an index once there are enough files. BuildVolumeA is not handed the
 * ErrorMgr that receives its codes, so tests that read them create one before the call.
 */
#include "config/VolumeA.h"
#include "errors/ErrorMgr.h"

#include "ConfigTestUtil.h"

#include <gtest/gtest.h>

using cfgtest::Bytes;
using cfgtest::Hex;
using cfgtest::PutFile;

namespace {
std::string Image(const std::uint8_t* img, int from, int count) {
    return std::string(reinterpret_cast<const char*>(img) + from, count);
}

// Bytes 8 and 9 hold the stored sum, low byte first, so they are left out of it.
unsigned Checksum(const std::uint8_t* img, int size) {
    unsigned sum = 0;
    for (int i = 0; i < size; ++i)
        if (i != 8 && i != 9) sum += img[i];
    return sum & 0xFFFF;
}

// Used length in bytes including the header, low byte first; a full image of 4096 is stored as 00
// 10.
int Size(const std::uint8_t* img) {
    return img[11] | (img[12] << 8);
}

class VolumeATest : public testing::Test {
protected:
    void SetUp() override { volumea::ResetForTesting(); }
};
} // namespace

TEST_F(VolumeATest, EmptySetGivesAHeaderOnlyVolume) {
    MemFileSys fs;
    ErrorMgr mgr;
    const std::uint8_t* img = BuildVolumeA(fs);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(mgr.Error(), 0);
    // 0x18 + 0x41 + 0x88 + 0x01 + 0x01 = 0xE3
    EXPECT_EQ(Hex(Image(img, 0, 24)),
              "00 00 00 00 00 00 00 00 E3 00 00 18 00 41 88 01 00 01 00 00 00 00 00 00");
    EXPECT_EQ(Image(img, 24, kVolumeASize - 24), std::string(kVolumeASize - 24, '\0'));
}

TEST_F(VolumeATest, OneFile) {
    MemFileSys fs;
    PutFile(fs, "MX2", "1\n7\n");
    const std::uint8_t* img = BuildVolumeA(fs);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(Size(img), 40);
    EXPECT_EQ(img[15], 1);
    EXPECT_EQ(img[21], 1);
    EXPECT_EQ(img[23], 0);
    // The entry holds the next entry's record (0 ends the chain), a byte whose low half counts the
    // bytes in the last data record, the two letters, the digits packed as digit plus one with
    // blank as 0 ("2" gives 30), and the number of data records.
    EXPECT_EQ(Hex(Image(img, 24, 16)), "00 00 24 00 4D 58 30 01 31 0A 37 0A 00 00 00 00");
    EXPECT_EQ(img[8] | (img[9] << 8), Checksum(img, 40));
}

TEST_F(VolumeATest, SixFilesGetATwoSlotIndex) {
    MemFileSys fs;
    // A volume-B name and the temporary file are left out; CR LF becomes LF.
    for (const char* n : {"CF01", "KM0", "MX12", "MX13", "MX17", "MX2", "MX4", "TM01"})
        PutFile(fs, n, "x\r\n");
    PutFile(fs, "SN10", "F 123456\r\n");
    const std::uint8_t* img = BuildVolumeA(fs);
    ASSERT_NE(img, nullptr);
    // Name order: CF01 KM0 MX12 MX13 MX17 MX2 SN10 = 7 files; take off one for six.
    EXPECT_EQ(img[21], 7);
    // One slot for every three files, rounded down: 7 / 3 = 2.
    EXPECT_EQ(img[23], 2);

    MemFileSys six;
    for (const char* n : {"CF01", "KM0", "MX12", "MX13", "MX17", "SN10"})
        PutFile(six, n, "ab\r\n");
    img = BuildVolumeA(six);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img[21], 6);
    EXPECT_EQ(img[23], 2);
    // Each file: entry + one data record "ab\n"; entries at records 3,5,7,9,11,13.
    EXPECT_EQ(Hex(Image(img, 24, 16)), "00 05 23 00 43 46 12 01 61 62 0A 00 00 00 00 00");
    EXPECT_EQ(img[19], 0);
    EXPECT_EQ(img[20], 15);
    // The slots point to every third entry, high byte first: record 3, then 3 + 3 * 2 = 9. Unused
    // slots are FF.
    EXPECT_EQ(Hex(Image(img, 15 * 8, 8)), "00 03 00 09 FF FF FF FF");
    EXPECT_EQ(Size(img), 16 * 8);
    // The last entry (SN10 at record 13) ends the chain.
    EXPECT_EQ(Hex(Image(img, 13 * 8, 8)), "00 00 23 00 53 4E 21 01");
    EXPECT_EQ(img[8] | (img[9] << 8), Checksum(img, 128));
}

TEST_F(VolumeATest, CarriageReturnEndsTheLineText) {
    MemFileSys fs;
    PutFile(fs, "RD01", "1\r\n0\rjunk\nlast");
    const std::uint8_t* img = BuildVolumeA(fs);
    ASSERT_NE(img, nullptr);
    // Nine bytes remain, one full record and 1 byte more, hence 21 and two data records in the
    // entry.
    EXPECT_EQ(Hex(Image(img, 24, 24)),
              "00 00 21 00 52 44 12 02 31 0A 30 0A 6C 61 73 74 0A 00 00 00 00 00 00 00");
}

TEST_F(VolumeATest, NamesOutOfOrderAreSkipped) {
    MemFileSys fs;
    PutFile(fs, "MX2", "1\n");
    PutFile(fs, "MX2 ", "1\n"); // compares equal on four characters with blanks
    ErrorMgr mgr;
    const std::uint8_t* img = BuildVolumeA(fs);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(mgr.Error(), 19);
    // The second name is dropped with error 19, but the image is still built from the first.
    EXPECT_EQ(img[21], 1);
}

TEST_F(VolumeATest, OverflowGivesNoImage) {
    MemFileSys fs;
    std::string big;
    for (int i = 0; i < 60; ++i)
        big += std::string(70, 'a' + i % 26) + "\n";
    PutFile(fs, "CF01", big); // 4260 bytes
    ErrorMgr mgr;
    // 4260 bytes need 533 records, but header and entry leave room for 508.
    EXPECT_EQ(BuildVolumeA(fs), nullptr);
    EXPECT_EQ(mgr.Error(), 20);

    MemFileSys fits;
    PutFile(fits, "CF01", std::string(4063, 'z')); // 4063 + LF = 4064 = 508 records
    ErrorMgr mgr2;
    const std::uint8_t* img = BuildVolumeA(fits);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(mgr2.Error(), 0);
    EXPECT_EQ(Size(img), 4096);
    EXPECT_EQ(img[16], 1); // more than 255 data records
    EXPECT_EQ(img[17], 0);
    // A low half of 0 means the last data record is full.
    EXPECT_EQ(img[24 + 2], 0x20);
    // 508 does not fit in one byte, so the count is 0 and byte 16 is set instead.
    EXPECT_EQ(img[24 + 7], 0);

    ErrorMgr mgr3;
    // The second argument lowers the size limit, so the set that just filled 4096 bytes no longer
    // fits.
    EXPECT_EQ(BuildVolumeA(fits, 4000), nullptr);
    EXPECT_EQ(mgr3.Error(), 20);
}

TEST_F(VolumeATest, TwelveFilesGetAFourSlotIndex) {
    MemFileSys fs;
    // Twelve volume-A names in order, one data record each.
    for (const char* n :
         {"BZ01", "BZ02", "CF01", "KM0", "MX12", "MX13", "MX17", "MX18", "MX19", "MX2", "MX31", "MX32"})
        PutFile(fs, n, "1\n");
    const std::uint8_t* img = BuildVolumeA(fs);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img[21], 12);
    EXPECT_EQ(img[23], 4);
    // The index follows the last file: 3 + 12 * 2 = 27.
    EXPECT_EQ(img[20], 27);
    // Entries sit at records 3, 5, 7, ...: numbers 3, 6 and 9 at records 9, 15 and 21.
    EXPECT_EQ(Hex(Image(img, 27 * 8, 8)), "00 03 00 09 00 0F 00 15");
    EXPECT_EQ(Size(img), 28 * 8);
}
