// The generated boot images and firmware, sent to the simulated modem by a small
// host written here: the modem must end up with exactly the files' contents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "BuildDir.h"
#include "Simulator.h"
#include "TestLine.h"

using namespace std::chrono_literals;
using modemsim::SimMode;
using modemsim_test::Bytes;
using modemsim_test::Packet;
using modemsim_test::TestLine;

namespace {

std::string DataPath(const std::string& name) {
    return quarneltest::DataDir() + "/" + name;
}

// A field that is missing altogether makes stoul or substr throw, so a truncated record ends the
// test instead of counting as zero.
int Hex(const std::string& s, std::size_t pos, int digits) {
    return static_cast<int>(std::stoul(s.substr(pos, static_cast<std::size_t>(digits)), nullptr, 16));
}

// Data bytes of a record file by absolute address (segment records honoured).
std::map<std::uint32_t, std::uint8_t> LoadHex(const std::string& name) {
    std::ifstream in(DataPath(name));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. An unreadable file
    // yields an empty map, which the tests check for.
    EXPECT_TRUE(in.good()) << name;
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::string line;
    std::uint32_t segment = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != ':') continue;
        // Columns after the colon: two digits of count, four of offset, two of type, then the data
        // from column 9.
        const int count = Hex(line, 1, 2), offset = Hex(line, 3, 4), type = Hex(line, 7, 2);
        // A segment holds until the next type 2 record. For example :020000022000DC sets 0x2000,
        // and a following data record with offset 0x0010 starts at 0x2000 * 16 + 0x10 = 0x20010.
        if (type == 2) segment = static_cast<std::uint32_t>(Hex(line, 9, 4));
        if (type != 0) continue;
        for (int i = 0; i < count; ++i)
            bytes[segment * 16 + static_cast<std::uint32_t>(offset + i)] =
                static_cast<std::uint8_t>(Hex(line, 9 + 2 * static_cast<std::size_t>(i), 2));
    }
    return bytes;
}

using Pages = std::map<int, std::array<std::uint8_t, 256>>;

// Cuts the bytes into 256-byte pages keyed by page number: address 0x8105 is byte 5 of page 129.
// Addresses the file skips inside a page become 0, so the pages can be sent whole and compared
// with what the modem holds. A page without any byte is left out.
Pages ToPages(const std::map<std::uint32_t, std::uint8_t>& bytes) {
    Pages pages;
    for (const auto& [address, value] : bytes) {
        auto [it, fresh] = pages.try_emplace(static_cast<int>(address / 256));
        if (fresh) it->second.fill(0);
        it->second[address % 256] = value;
    }
    return pages;
}

// Sends an image as sync, bank selects and pages, each waiting for its acknowledgement.
void SendImage(TestLine& line, const Pages& pages) {
    line.Write({0xFE, 0xFB});
    ASSERT_EQ(line.Read(3), (Bytes{0xFE, 0xFB, 0x00}));
    // Pages below 128 are sent without a bank select, so the modem must be on bank 0 after the
    // sync. The map is sorted, so each bank is selected at most once.
    int bank = 0;
    for (const auto& [page, data] : pages) {
        if (page / 128 != bank) {
            bank = page / 128;
            line.Write({0xFE, 0xFC, static_cast<std::uint8_t>(bank * 8)});
            ASSERT_EQ(line.Read(3), (Bytes{0xFE, 0xFC, 0x00}));
        }
        Bytes block;
        block.reserve(data.size() + 3);
        block.push_back(0xFE);
        // The remainder stays below 128, so a page number can never look like the 0xFB, 0xFC or
        // 0xFF that follow 0xFE in the other commands. Page 129 goes out as 1, after the select
        // for bank 1.
        block.push_back(static_cast<std::uint8_t>(page % 128));
        block.insert(block.end(), data.begin(), data.end());
        // The check byte covers the 0xFE and the page number as well as the data, so the XOR over
        // all 259 bytes sent is 0.
        std::uint8_t x = 0;
        for (auto b : block)
            x ^= b;
        block.push_back(x);
        line.Write(block);
        ASSERT_EQ(line.Read(3), (Bytes{0xFE, static_cast<std::uint8_t>(page % 128), 0x00})) << page;
    }
}

} // namespace

TEST(ImageDownload, BootImagesArriveExactlyAndTheServiceImageAnswers) {
    const Pages loader = ToPages(LoadHex("BOOTSER.RAM"));
    const Pages service = ToPages(LoadHex("DSYSTSER.RAM"));
    ASSERT_FALSE(loader.empty());
    // The image must reach past page 127, or the bank select would go untested.
    ASSERT_GT(service.rbegin()->first, 127);

    modemsim::Simulator sim;
    ASSERT_TRUE(sim.Start());
    TestLine line(sim.SlavePath(), 19200);
    SendImage(line, loader);
    line.Write({0xFE, 0xFF});
    // No reply to the start command is read here, so a fixed pause gives the loader time to run
    // before the rate changes.
    std::this_thread::sleep_for(200ms);
    line.SetBaud(38400);
    SendImage(line, service);
    line.Write({0xFE, 0xFF});
    line.SetBaud(19200);
    ASSERT_TRUE(sim.WaitForMode(SimMode::Service, 3s));
    line.Write(Packet("CS:"));
    EXPECT_EQ(line.Read(3), (Bytes{'^', '*', '\r'}));

    // Comparing whole maps also catches a page that is missing or was never sent.
    EXPECT_EQ(sim.LoadedPages(1), loader);
    EXPECT_EQ(sim.LoadedPages(2), service);
    EXPECT_EQ(sim.Record().bootRuns, (std::vector<int>{1, 2}));
}

TEST(ImageDownload, FirmwareWrittenAfterTheEraseEqualsTheFile) {
    const auto firmware = LoadHex("FIRMWARE.FLA");
    ASSERT_FALSE(firmware.empty());
    modemsim::SimOptions options;
    options.mode = SimMode::Service;
    options.eraseMs = 50;
    options.restartIdleMs = 300;
    modemsim::Simulator sim(options);
    ASSERT_TRUE(sim.Start());
    // Taken before the erase, to show at the end that the configuration was left alone.
    const Bytes volumeA = sim.VolumeA(), volumeB = sim.VolumeB();
    TestLine line(sim.SlavePath(), 19200);
    line.Write(Packet("E:"));
    // The answer is two packets with four characters of payload each, read as one stretch of 22
    // bytes.
    ASSERT_EQ(line.Read(22, 5000ms), [] {
        Bytes b = Packet("STFF");
        Bytes i = Packet("IEF:");
        b.insert(b.end(), i.begin(), i.end());
        return b;
    }());

    // Contiguous runs cut into frames of at most 504 data bytes.
    auto it = firmware.begin();
    while (it != firmware.end()) {
        const std::uint32_t start = it->first;
        Bytes frame;
        char header[16];
        std::snprintf(header, sizeof header, "WM%05X:", start);
        frame.assign(header, header + 8);
        // The header is 8 characters, so frame.size() - 8 is the number of data bytes so far. With
        // start 0x04000 and three bytes taken, only 0x04003 continues the frame; a gap in the
        // addresses or 504 data bytes ends it, and the outer loop opens the next with its own
        // address.
        while (it != firmware.end() && it->first == start + frame.size() - 8 && frame.size() < 8 + 504) {
            frame.push_back(it->second);
            ++it;
        }
        line.Write(Packet(frame));
        // Waiting for the reply keeps one frame under way at a time. Only its length is checked;
        // the contents are judged by the flash comparison at the end.
        const Bytes reply = line.Read(22);
        ASSERT_EQ(reply.size(), 22u) << std::hex << start;
    }
    // Nothing is sent after the last frame: the modem goes back to its boot loader by itself.
    ASSERT_TRUE(sim.WaitForMode(SimMode::BootLoader, 5s));

    const Bytes flash = sim.Flash();
    for (const auto& [address, value] : firmware)
        ASSERT_EQ(flash[address], value) << std::hex << address;
    // Erased and not written: 0xFF; the configuration survived.
    EXPECT_EQ(flash[0x2C000], 0xFF);
    EXPECT_EQ(flash[0x3FFFF], 0xFF);
    EXPECT_EQ(sim.VolumeA(), volumeA);
    EXPECT_EQ(sim.VolumeB(), volumeB);
}

TEST(ImageDownload, PacedRepliesTakeTheirLineTime) {
    modemsim::SimOptions options;
    options.mode = SimMode::Service;
    options.pace = true;
    modemsim::Simulator sim(options);
    ASSERT_TRUE(sim.Start());
    TestLine line(sim.SlavePath(), 19200);
    // The clock starts before the request is written. That can only lengthen the measured time, so
    // the lower bound still holds.
    const auto start = std::chrono::steady_clock::now();
    line.Write(Packet("RM04000,01F8:")); // 504 data bytes: 530 bytes of reply in all
    const Bytes reply = line.Read(11 + 15 + 504, 10s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The length is checked too, since the time bound is worked out for the full 530 bytes. The
    // bound itself lies 26 ms under the computed 276.
    EXPECT_EQ(reply.size(), 530u);
    // 530 bytes of ten bits at 19200 baud take at least 276 ms; a loaded machine only adds.
    EXPECT_GE(elapsed, 250ms);
}
