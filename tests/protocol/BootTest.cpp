// Boot images, the blocks the boot loader gets, and the boot conversation.
#include "HexRecords.h"
#include "ServiceTestFixture.h"
#include "protocol/BootImage.h"
#include "protocol/BootSerProtocol.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Loads an image from text and returns the blocks NextBlock gives, in order.
std::vector<Bytes> BlocksOf(const std::string& image) {
    // The whole image is loaded before the first block is taken, so the stream can be closed in
    // between. Each block is copied into out before NextBlock runs again and before Release.
    boot b;
    EXPECT_TRUE(b.Init());
    TempFile file(image, "IMAGE.RAM");
    std::FILE* f = std::fopen(file.Path().c_str(), "rb");
    b.UseImage(f);
    // The call does all the work; the loop ends when LoadRecord returns true.
    while (!b.LoadRecord()) {
    }
    b.CloseImage();
    std::fclose(f);
    std::vector<Bytes> out;
    // The cap turns a NextBlock that never finishes into a failed comparison instead of a hang.
    for (int guard = 0; guard < 2000 && b.NextBlock(); ++guard)
        out.emplace_back(b.Block(), b.Block() + b.BlockLength());
    b.Release();
    return out;
}

std::string Label(char kind, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%d", kind, n);
    return text;
}

// "P<n>" for a page block with page number n, "B<b>" for a bank select.
std::vector<std::string> Describe(const std::vector<Bytes>& blocks) {
    // Size decides first, since 0xFC in the second byte of a 259-byte block is a page number, not
    // a bank select. Testing the size first also keeps b[1] and b[2] within short blocks.
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        if (b.size() == 3 && b[1] == 0xFC)
            out.push_back(Label('B', b[2]));
        else if (b.size() == 259)
            out.push_back(Label('P', b[1]));
        else
            out.push_back("?");
    }
    return out;
}

// Page p starts at p times 256, so page 130 lies at 0x8200. Both ends of the range are included.
std::string PagesImage(int first, int last) {
    std::string s;
    for (int p = first; p <= last; ++p)
        s += DataRecords(static_cast<std::uint32_t>(p) * 256, Pattern(256, p), 32);
    return s;
}

class BootBlocksTest : public ::testing::Test {
protected:
    void SetUp() override { ResetProtocolStateForTesting(); }
};

TEST_F(BootBlocksTest, PagesWithAGapSkipTheEmptyPage) {
    // Page 1 gets no record, and page 2 must keep its number rather than move up.
    const std::string image = PagesImage(0, 0) + PagesImage(2, 2);
    EXPECT_EQ(Describe(BlocksOf(image)), (std::vector<std::string>{"P0", "P2"}));
}

TEST_F(BootBlocksTest, SecondBankIsSelectedBeforeItsPages) {
    // 0x8000 is page 128, the start of the second 32 KB. Numbering restarts there, so the page
    // goes out as P0 after the bank select, even with nothing in the first bank.
    EXPECT_EQ(Describe(BlocksOf(DataRecords(0x8000, Pattern(16, 1), 16))),
              (std::vector<std::string>{"B8", "P0"}));

    std::vector<std::string> expected;
    for (int p = 0; p <= 99; ++p)
        expected.push_back(Label('P', p));
    // The bank select appears once, although pages 100 to 129 are empty. After it, page 130 is
    // sent as 2 and page 140 as 12.
    expected.push_back("B8");
    for (int p = 130; p <= 140; ++p)
        expected.push_back(Label('P', p - 128));
    EXPECT_EQ(Describe(BlocksOf(PagesImage(0, 99) + PagesImage(130, 140))), expected);
}

TEST_F(BootBlocksTest, PageBlockLayout) {
    const auto data = Pattern(256, 3);
    const auto blocks = BlocksOf(DataRecords(0x300, data, 16));
    ASSERT_EQ(blocks.size(), 1u);
    const Bytes& b = blocks[0];
    ASSERT_EQ(b.size(), 259u);
    EXPECT_EQ(b[0], 0xFE);
    EXPECT_EQ(b[1], 0x03);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + 2));
    // The last byte is the exclusive or of the 258 before it: the marker, the page number and 256
    // data bytes.
    std::uint8_t x = 0;
    for (int i = 0; i < 258; ++i)
        x ^= b[i];
    EXPECT_EQ(b[258], x);
}

TEST_F(BootBlocksTest, RecordTypesCaseAndJunk) {
    const auto data = Pattern(16, 9);
    // An end record in the middle does not stop the loading; other types and lines
    // without ':' are skipped; lowercase digits load the same bytes.
    const std::string image = "junk line\r\n" + HexRecord(0, 0x10, data, true) + EndRecord() +
                              HexRecord(4, 0, {0, 1}) + HexRecord(0, 0x120, data);
    const auto blocks = BlocksOf(image);
    ASSERT_EQ(Describe(blocks), (std::vector<std::string>{"P0", "P1"}));
    // The 2 skips marker and page number, and 0x10 is the offset within page 0. Address 0x120
    // likewise falls in page 1 at offset 0x20.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), blocks[0].begin() + 2 + 0x10));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), blocks[1].begin() + 2 + 0x20));
}

TEST_F(BootBlocksTest, ShortAndOddRecordsStayInBounds) {
    // A count larger than the line, a record at the top of the 64 KB range.
    const std::string image = ":FFFFF000AB\r\n:0A0000\r\n:10FFF8004142434445464748494A4B4C4D4E4F50\r\n";
    // The last record puts 16 bytes at 0xFFF8, where only 8 remain below 64 KB.
    const auto blocks = BlocksOf(image);
    EXPECT_FALSE(blocks.empty());
    boot b;
    EXPECT_FALSE(b.LoadImage("/nonexistent/BOOTSER.RAM"));
}

// The boot conversation against a scripted boot loader.
class BootTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The process id keeps test runs going on at the same time out of each other's directory.
        dir_ = std::filesystem::temp_directory_path() / ("quarnel-boot-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        Write("BOOTSER.RAM", PagesImage(0, 2));
        // Page 129 lies in the second bank, so sending this image needs a bank select.
        Write("DSYSTSER.RAM", PagesImage(0, 1) + PagesImage(129, 129));
        dev.onWrite = [this](const Bytes& b) {
            // Sync, bank select and page are answered with three bytes, the first 0xFE.
            if (answer && b.size() >= 2 && b[0] == 0xFE && b[1] != 0xFF) dev.Feed({0xFE, 0x00, 0x00});
        };
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ServiceFixture::TearDown();
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
    bool answer = true;
};

TEST_F(BootTest, BootsBothImagesAndHandsOver) {
    PelkorSerProtocol service(dev, dir_.string(), owner.Handle());
    BootSerProtocol bootProto(dev, dev, dir_.string(), owner.Handle());
    ASSERT_EQ(bootProto.Boot(service, opWindow.Handle()), 0);
    EXPECT_TRUE(service.IsCurrent());
    // 19200 is for the boot ROM, 38400 for the loader that the first image starts, and 19200 again
    // for the service image.
    EXPECT_EQ(dev.bauds, (std::vector<int>{19200, 38400, 19200}));
    ASSERT_EQ(dev.setups.size(), 1u);
    EXPECT_EQ(dev.setups[0].baudRate, 9600u);

    std::vector<std::string> kinds;
    // Names each write by its bytes; sync and run are compared whole, before the tests on size.
    for (const auto& w : dev.writes) {
        if (w == Bytes{0xFE, 0xFB})
            kinds.push_back("sync");
        else if (w == Bytes{0xFE, 0xFF})
            kinds.push_back("run");
        else if (w.size() == 3 && w[1] == 0xFC)
            kinds.push_back(Label('B', w[2]));
        else if (w.size() == 259)
            kinds.push_back(Label('P', w[1]));
        else if (PacketText(w) == "CS:")
            kinds.push_back("CS:");
        else
            kinds.push_back("?");
    }
    // Two rounds of sync, pages and run, one for each image. Page 129 of the second becomes B8 and
    // P1, as 129 - 128 = 1. The service's own packet comes last, after the hand-over.
    EXPECT_EQ(kinds, (std::vector<std::string>{"sync", "P0", "P1", "P2", "run", "sync", "P0", "P1", "B8",
                                               "P1", "run", "CS:"}));
    // Events are posted, so some may still be queued when Boot returns.
    platform::ProcessMessages();
    EXPECT_EQ(opWindow.Of(events::EV_BOOTING).size(), 1u);
    EXPECT_EQ(opWindow.Of(events::EV_PREPARING).size(), 1u);
    EXPECT_EQ(opWindow.Of(events::EV_PROGRESS).back().lParam, 100);
    EXPECT_FALSE(ProtocolState().pages.allocated);
}

// Boot gives 2 when the image directory is missing, 3 when the port setup fails and 1 when the
// loader stays silent. A failed boot must not leave the service current, which the first and last
// cases check.
TEST_F(BootTest, FailuresAndTheirResults) {
    PelkorSerProtocol service(dev, dir_.string(), 0);
    {
        BootSerProtocol b(dev, dev, "/nonexistent", 0);
        EXPECT_EQ(b.Boot(service, 0), 2);
        EXPECT_FALSE(service.IsCurrent());
    }
    {
        dev.setupOk = false;
        BootSerProtocol b(dev, dev, dir_.string(), 0);
        EXPECT_EQ(b.Boot(service, 0), 3);
        dev.setupOk = true;
    }
    {
        answer = false;
        // A silent loader causes no data events, so the wait needs timer events to run out.
        StartHeartbeat();
        BootSerProtocol b(dev, dev, dir_.string(), 0);
        EXPECT_EQ(b.Boot(service, 0), 1);
        EXPECT_FALSE(service.IsCurrent());
    }
}

} // namespace
