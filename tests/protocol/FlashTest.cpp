// Firmware files, the sector map, and the check, erase and write of a download.
#include "HexRecords.h"
#include "ServiceTestFixture.h"
#include "protocol/FirmwareFile.h"
#include "protocol/FlashProtocol.h"

#include <cstdio>
#include <filesystem>

namespace {

// Address and data length of one filled frame. The defaulted equality lets a test compare whole
// vectors of frames at once.
struct FrameInfo {
    std::uint32_t address;
    int length;
    bool operator==(const FrameInfo&) const = default;
};

// Fills frames from the text the way a download does, carrying the segment.
std::vector<FrameInfo> FramesOf(const std::string& text, bool* complete = nullptr) {
    // Loops over the reader with a new frame each time and then asks it whether the file was
    // complete. The reader works on a FILE the helper owns, so it is closed first and the FILE
    // after it.
    FirmwareReader r;
    TempFile file(text, "FW.FLA");
    std::FILE* f = std::fopen(file.Path().c_str(), "rb");
    r.Use(f);
    std::vector<FrameInfo> out;
    std::int32_t segment = 0;
    // The guard bounds the loop, so a reader that never reports the end gives a failing test and
    // not a hang.
    for (int guard = 0; guard < 10000; ++guard) {
        WM_Frame frame;
        // The command head such as "WM20000:" takes 8 of the 512 bytes, which leaves 504 for data.
        frame.SetCapacity(512);
        frame.SetSegment(segment);
        const auto fill = r.FillFromFile(frame);
        // End can come together with data, and such a frame still counts. The loop stops on End
        // with an empty frame.
        if (fill == FirmwareReader::Fill::End && frame.DataLength() == 0) break;
        segment = frame.Segment();
        out.push_back({frame.Address(), frame.DataLength()});
    }
    if (complete) *complete = r.ReadToEnd();
    r.Close();
    std::fclose(f);
    return out;
}

TEST(FirmwareFileTest, ContiguousDataFillsWholeFrames) {
    bool complete = false;
    // 63 records of 8 bytes fill 504 exactly, so 1100 bytes split into 504 + 504 + 92. With
    // 16-byte records 31 fit (496), and a 32nd would need 512.
    const auto frames = FramesOf(DataRecords(0x1000, Pattern(1100, 1), 8) + EndRecord(), &complete);
    EXPECT_EQ(frames, (std::vector<FrameInfo>{{0x1000, 504}, {0x1000 + 504, 504}, {0x1000 + 1008, 92}}));
    EXPECT_TRUE(complete);
    // Records that do not divide 504 leave the rest of the frame empty.
    EXPECT_EQ(FramesOf(DataRecords(0, Pattern(512, 2), 16)).front(), (FrameInfo{0, 496}));
}

TEST(FirmwareFileTest, GapsAndSegmentsEndFrames) {
    // The first block ends at 0x120 and the next starts at 0x400. A frame has one start address,
    // so the jump must begin a new one.
    const std::string gap = DataRecords(0x100, Pattern(32, 1), 16) + DataRecords(0x400, Pattern(16, 2), 16);
    EXPECT_EQ(FramesOf(gap), (std::vector<FrameInfo>{{0x100, 32}, {0x400, 16}}));

    // A segment counts in units of 16 bytes: 0x1000 stands for 0x10000. Naming the same segment
    // again does not end the frame, so the first two records join to 32 bytes; the change to
    // 0x2000 does end it.
    const std::string seg = SegmentRecord(0x1000) + DataRecords(0, Pattern(16, 1), 16) +
                            SegmentRecord(0x1000) + DataRecords(0x10, Pattern(16, 2), 16) +
                            SegmentRecord(0x2000) + DataRecords(0, Pattern(16, 3), 16) + EndRecord();
    bool complete = false;
    EXPECT_EQ(FramesOf(seg, &complete), (std::vector<FrameInfo>{{0x10000, 32}, {0x20000, 16}}));
    EXPECT_TRUE(complete);
}

TEST(FirmwareFileTest, MalformedFilesAreNotComplete) {
    // Four records of 16 bytes. Behind segment 0xFFFF the first covers 0xFFFF0 to 0xFFFFF, and the
    // second would start at 0x100000, one past the last valid address.
    const std::string good = DataRecords(0, Pattern(64, 1), 16);
    struct Case {
        std::string text;
        bool complete;
    } cases[] = {
        {good + EndRecord(), true},
        {good, true},
        {good + EndRecord() + "\r\n\r\n", true},
        {good + EndRecord() + "\x1A", true},           // DOS end-of-file character
        {good + EndRecord() + "\r\n\x1A\r\n", true},
        {good + ":00000001FF\x1A", true},
        {good + EndRecord() + "\x1A" + good, false}, // data after the end stays an error
        {good + "garbage\r\n" + good, false},
        {good + EndRecord() + good, false},
        {good + ":10000000ZZ\r\n", false},        // not hexadecimal
        {good + ":20000000AABB\r\n", false},      // shorter than its count
        {SegmentRecord(0xFFFF) + good, false},    // beyond the 1 MB address space
        {std::string(2000, ':') + "\r\n", false}, // longer than any line
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the case fails if FramesOf leaves it
        // unset.
        bool complete = !c.complete;
        FramesOf(c.text, &complete);
        EXPECT_EQ(complete, c.complete) << c.text.substr(0, 60);
    }
}

TEST(SectorMapTest, RegionAndChecksum) {
    // Two bits per sector, four sectors to a byte, lowest bits first: 32 bytes cover 128 sectors
    // of 0x2000 bytes. The last two bytes hold the 16-bit sum of those 32, low byte first.
    std::uint8_t value[34] = {};
    for (int s = 16; s < 32; ++s)
        value[s / 4] |= static_cast<std::uint8_t>(3 << (2 * (s % 4)));
    value[0] = 0x01; // sector 0 has type 1
    // Sectors 16 to 31 make bytes 4 to 7 0xFF, so the sum is 1 + 4 * 255 = 1021 = 0x3FD, stored as
    // FD 03.
    unsigned sum = 0;
    for (int i = 0; i < 32; ++i)
        sum += value[i];
    value[32] = static_cast<std::uint8_t>(sum);
    value[33] = static_cast<std::uint8_t>(sum >> 8);
    ASSERT_GE(value[32], 0x80); // a low byte of 0x80 or more is still a match
    SectorMap m;
    m.Load(value, 34);
    EXPECT_TRUE(m.valid);
    // Sector 16 * 0x2000 = 0x20000, and the run of 16 sectors is 0x20000 bytes long as well.
    // Address 0x1000 lies in sector 0, which has type 1, so its run of type 3 is 0.
    EXPECT_EQ(m.FirstSectorOfType(3), 0x20000);
    EXPECT_EQ(m.RunLength(0x20000, 3), 0x20000u);
    EXPECT_EQ(m.RunLength(0x1000, 3), 0u);
    EXPECT_EQ(m.FirstSectorOfType(2), -1);

    SectorMap bad;
    // Damages the high byte of the sum and leaves the types alone, to separate the checksum result
    // from the loading.
    value[33] ^= 1;
    bad.Load(value, 34);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.FirstSectorOfType(3), 0x20000); // the types are taken anyway
    SectorMap wrongLength;
    wrongLength.Load(value, 33);
    EXPECT_EQ(wrongLength.FirstSectorOfType(3), -1); // nothing taken
}

// A whole download against the scripted modem.
class FlashTest : public ServiceFixture {
protected:
    // Puts a sector map into the modem's memory at 0x2000 + 0x22 as item 27, with sectors 16 to 31
    // of type 3.
    void SetUp() override {
        ServiceFixture::SetUp();
        std::string map(34, '\0');
        unsigned sum = 0;
        for (int s = 16; s < 32; ++s) {
            map[static_cast<std::size_t>(s / 4)] =
                static_cast<char>(map[static_cast<std::size_t>(s / 4)] | (3 << (2 * (s % 4))));
            // The modem's erase goes by sectorTypes and not by the stored map, so both must name
            // the same sectors.
            modem.sectorTypes[s] = 3;
        }
        for (int i = 0; i < 32; ++i)
            sum += static_cast<unsigned char>(map[static_cast<std::size_t>(i)]);
        map[32] = static_cast<char>(sum);
        map[33] = static_cast<char>(sum >> 8);
        modem.SetItem(27, 0x2000, 0x22, map, false);
        std::fill(modem.memory.begin() + 0x20000, modem.memory.begin() + 0x40000, 0xFF);
    }
};

TEST_F(FlashTest, DownloadChecksErasesAndWrites) {
    const auto data = Pattern(3000, 5);
    // Segment 0x2000 plus offset 0x100 puts the data at 0x20100. Records of 24 bytes divide 504
    // evenly (21 each), so full frames stay full.
    TempFile file(SegmentRecord(0x2000) + DataRecords(0x100, data, 24) + EndRecord(), "FW.FLA");
    FlashProtocol request(dev, file.Dir(), "FW.FLA", -1, 0);
    ASSERT_EQ(proto.Download(request, opWindow.Handle()), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), modem.memory.begin() + 0x20100));
    EXPECT_TRUE(request.IsCurrent());
    EXPECT_EQ(proto.RegionStart(), 0x20000u);
    EXPECT_EQ(proto.RegionLength(), 0x20000u);

    // The region is read back in 504-byte requests before the erase.
    const auto reads = CommandsStartingWith("RM");
    // 0x20000 bytes need 260 requests of 504 and one of the remaining 32 (0x20), so 261. The 1
    // added is a read that comes before those of the region.
    ASSERT_EQ(reads.size(), 1u + (0x20000 + 503) / 504);
    EXPECT_EQ(reads[1], "RM20000,01F8:");
    EXPECT_EQ(reads[2], "RM201F8,01F8:");
    EXPECT_EQ(reads.back(), "RM3FFE0,0020:");
    const auto writes = CommandsStartingWith("WM");
    // 3000 bytes make five full frames and one of 480.
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[0].substr(0, 8), "WM20100:");
    EXPECT_EQ(writes[0].size(), 8u + 504);
    // Window messages are queued, so they must be processed before opWindow has recorded them.
    platform::ProcessMessages();
    EXPECT_EQ(opWindow.Of(events::EV_ERASING).size(), 1u);
    EXPECT_EQ(opWindow.Of(events::EV_WRITING).size(), 1u);
    EXPECT_EQ(opWindow.Of(events::EV_PROGRESS).back().lParam, 100);
}

TEST_F(FlashTest, MalformedFileFailsBeforeAnythingIsSent) {
    // The bad line stands between good records, so a download that sent data while still reading
    // would already have written something.
    TempFile file(DataRecords(0, Pattern(64, 1), 16) + "oops\r\n" + DataRecords(64, Pattern(64, 1), 16) +
                      EndRecord(),
                  "BAD.FLA");
    FlashProtocol request(dev, file.Dir(), "BAD.FLA", 0, 0);
    EXPECT_EQ(proto.Download(request, 0), 2);
    EXPECT_TRUE(dev.writes.empty());
    // A file that cannot be opened gives the same result, 2, as a malformed one, again with
    // nothing sent.
    FlashProtocol missing(dev, "/nonexistent", "X.FLA", 0, 0);
    EXPECT_EQ(proto.Download(missing, 0), 2);
    EXPECT_TRUE(dev.writes.empty());
    // Files without a data record hold no firmware: the flash is not erased for them.
    for (const char* text : {"", "not a firmware file\r\n", ":00000001FF\r\n"}) {
        TempFile empty(text, "NONE.FLA");
        FlashProtocol none(dev, empty.Dir(), "NONE.FLA", 0, 0);
        EXPECT_EQ(proto.Download(none, 0), 2) << text;
        EXPECT_TRUE(dev.writes.empty()) << text;
    }
}

TEST_F(FlashTest, StatusZeroDuringTheEraseStopsTheDownload) {
    TempFile file(DataRecords(0x20000 & 0xFFFF, Pattern(64, 1), 16), "FW.FLA");
    FlashProtocol request(dev, file.Dir(), "FW.FLA", 0, 0);
    // The modem now answers the erase with ST00 and no "IEF:". The download must end with 3 and
    // send no write command.
    modem.eraseFails = true;
    EXPECT_EQ(proto.Download(request, 0), 3);
    EXPECT_TRUE(CommandsStartingWith("WM").empty());
}

// Posts its message's effect later, in queue order with heartbeats.
class Deferred : public platform::MessageWindow {
public:
    static constexpr std::uint32_t kRun = 2039; // a number of the program's range
    // Must be set before a message arrives, because HandleMessage calls it without checking and an
    // empty function throws.
    std::function<void()> action;
    void HandleMessage(const platform::Message&) override { action(); }
};

TEST_F(FlashTest, EraseWaitsUpToOneHundredHeartbeats) {
    struct Case {
        int heartbeats;
        int result;
    } cases[] = {{99, 0}, {100, 3}};
    for (const auto& c : cases) {
        // The modem then sends its status alone, so the "IEF:" can come from the deferred window
        // and nowhere else.
        modem.eraseAnswers = false;
        Deferred later;
        later.action = [&] { dev.Feed(SerialPacket("IEF:")); };
        // This replaces the modem's own hook, so it has to pass each packet on to Answer itself.
        dev.onWrite = [&](const Bytes& b) {
            modem.Answer(b);
            if (PacketText(b) == "E:") {
                // The heartbeats are queued first and the message that feeds "IEF:" behind them.
                // With 99 the answer still comes in time; the 100th heartbeat ends the wait with
                // 3.
                for (int i = 0; i < c.heartbeats; ++i)
                    platform::PostMessage(eh.Window(), platform::WM_TIMER, 0, 0);
                platform::PostMessage(later.Handle(), Deferred::kRun, 0, 0);
            }
        };
        EXPECT_EQ(proto.EraseFlash(0), c.result) << c.heartbeats;
        // After the 100-heartbeat case the deferred message may still be waiting. The reset comes
        // while the window it is meant for still exists.
        platform::ResetMessagesForTesting();
    }
}

} // namespace
