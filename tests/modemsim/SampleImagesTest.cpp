// The generated installation data: boot images and firmware are well-formed
// hexadecimal record files that fit the simulated modem.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BuildDir.h"
#include "ModemMemory.h"
#include "SimOptions.h"

namespace {

// One record of the file: the number of data bytes, a 16-bit offset, the record type and the data
// without the check byte.
struct HexRecord {
    int count = 0, offset = 0, type = 0;
    std::vector<std::uint8_t> data;
};

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1; // the generator writes upper case only
}

// Parses one line strictly (valid digits, length and check byte); false otherwise.
bool ParseLine(const std::string& raw, HexRecord& r) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The shortest record is ':' plus ten digits, which are the count, two offset bytes, the type
    // and the check byte. The digits after ':' must also pair up into bytes.
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0) return false;
    std::vector<int> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int hi = Nibble(line[i]), lo = Nibble(line[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(hi * 16 + lo);
    }
    r.count = bytes[0];
    // The count covers the data alone, so the line holds five bytes more than it says.
    if (static_cast<int>(bytes.size()) != r.count + 5) return false;
    int sum = 0;
    for (int b : bytes)
        sum += b;
    // The check byte brings the sum of all bytes to a multiple of 256. In ":00000001FF" that is 1
    // + 255 = 256.
    if ((sum & 0xFF) != 0) return false;
    r.offset = bytes[1] * 256 + bytes[2];
    r.type = bytes[3];
    r.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return true;
}

// Binary mode keeps a carriage return on the line, and ParseLine removes it. A malformed line
// fails the test but still adds a record, so the record count follows the line count.
std::vector<HexRecord> ReadHexFile(const std::string& name) {
    std::ifstream in(quarneltest::DataDir() + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::vector<HexRecord> records;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        HexRecord r;
        EXPECT_TRUE(ParseLine(line, r)) << name << " line " << lineNo << ": " << line;
        records.push_back(r);
    }
    return records;
}

} // namespace

TEST(SampleImages, BootImagesAreDataRecordsWithinSixtyFourKilobytes) {
    for (const char* name : {"BOOTSER.RAM", "DSYSTSER.RAM", "BOOTPCM.RAM", "DSYSTPCM.RAM"}) {
        const auto records = ReadHexFile(name);
        ASSERT_GE(records.size(), 2u) << name;
        EXPECT_EQ(records.back().type, 1) << name;
        // Counts the bytes stored per 256-byte page. Overlapping records count twice, so an
        // overlap can push a page above 256 just as a gap leaves it below.
        std::map<int, int> pages;
        for (std::size_t i = 0; i + 1 < records.size(); ++i) {
            const auto& r = records[i];
            EXPECT_EQ(r.type, 0) << name;
            EXPECT_LE(r.offset + r.count, 0x10000) << name;
            for (int a = r.offset; a < r.offset + r.count; ++a)
                ++pages[a / 256];
        }
        // Every page the image touches is filled completely.
        for (const auto& [page, bytes] : pages)
            EXPECT_EQ(bytes, 256) << name << " page " << page;
        if (std::string(name).rfind("DSYST", 0) == 0) {
            // A bank holds 128 pages, so page 128, at offset 0x8000, is the first one of the
            // second bank.
            EXPECT_GT(pages.rbegin()->first, 127) << name << " should need the second bank";
        }
    }
}

TEST(SampleImages, FirmwareFitsTheFirmwareRegionOutsideTheParameterSector) {
    const auto records = ReadHexFile("FIRMWARE.FLA");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().type, 1);
    modemsim::ModemMemory memory; // the sector map the simulator serves
    modemsim::SimOptions options;
    std::string error;
    ASSERT_TRUE(memory.Initialise(options, error)) << error;
    std::uint32_t start, length;
    memory.FirmwareRegion(start, length);
    // With 0x2000-byte sectors the region begins at sector 17 and spans 15 sectors, up to 0x40000.
    EXPECT_EQ(start, 0x22000u);
    EXPECT_EQ(length, 0x1E000u);
    int segment = 0;
    int segmentRecords = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        const auto& r = records[i];
        ASSERT_TRUE(r.type == 0 || r.type == 2) << "record " << i;
        if (r.type == 2) {
            ASSERT_EQ(r.count, 2);
            // The segment stays in force for the data records that follow, until another type 2
            // record replaces it. Segment 0x2200 with offset 0x10 gives address 0x22010.
            segment = r.data[0] * 256 + r.data[1];
            ++segmentRecords;
            continue;
        }
        const std::uint32_t address =
            static_cast<std::uint32_t>(segment) * 16 + static_cast<std::uint32_t>(r.offset);
        // Data before the first segment record would get an address below 0x10000 and fail here.
        EXPECT_GE(address, modemsim::kParameterSector + modemsim::kSectorSize);
        EXPECT_LE(address + static_cast<std::uint32_t>(r.count), start + length);
        bytes += static_cast<std::size_t>(r.count);
    }
    // A 16-bit offset reaches 64 KB from one segment, while the region is 120 KB long.
    EXPECT_GE(segmentRecords, 2);
    EXPECT_GT(bytes, 0x8000u);
}
