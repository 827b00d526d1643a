// The PC-card modem device over the PC-card library and driver: opening, the access paths, the
// card state refresh against the card's registers, and the boot lines.
#include "PcCardFixture.h"

#include "protocol/pccard/BootProtocol.h"
#include "rpzdrv32/rpzdrv32.h"

#include <cstdlib>

namespace pccardtest {
namespace {

using Card = rpzvdd::sim::SimModemCard;

TEST_F(PcCardTest, OpenReadsTheConfigurationAndCloseReleasesTheCard) {
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    EXPECT_EQ(device->IsCardOpen(), 1);
    EXPECT_EQ(device->State()[7], RPZVexa::kConnectionOpen);
    EXPECT_EQ(device->State()[8], RPZVexa::kModeActive);
    EXPECT_EQ(device->State()[9], 2);  // the card's revision
    EXPECT_EQ(device->State()[10], 2); // its COM port
    RPZVexa::DriverConfig cfg{};
    device->GetDriverConfig(cfg);
    EXPECT_EQ(cfg[13], 200);
    EXPECT_EQ(cfg[14], 200);
    host.Modem().SetLinkQuality(119, 200); // read afresh
    device->GetDriverConfig(cfg);
    EXPECT_EQ(cfg[13], 119);

    // A second program finds the card busy.
    RPZVexa other(events->Window(), 0);
    EXPECT_EQ(other.OpenDevice(8192, 8192), 0);
    std::uint32_t level = 0;
    other.TakeErrorLevel(level);
    EXPECT_EQ(level, static_cast<std::uint32_t>(PIA_ERR_BUSY));

    EXPECT_EQ(device->CloseDevice(), 1);
    EXPECT_EQ(device->IsCardOpen(), 0);
    EXPECT_EQ(device->State()[7], RPZVexa::kConnectionClosed);
    EXPECT_FALSE(host.Driver().Attached());
    EXPECT_NE(ProtocolState().pcLastClose, 0u);
    EXPECT_EQ(device->CloseDevice(), 0); // nothing open
}

TEST_F(PcCardTest, NoCardSetsTheCardMissingBit) {
    host.Remove();
    EXPECT_EQ(device->OpenDevice(8192, 8192), 0);
    std::uint32_t level = 0;
    device->TakeErrorLevel(level);
    EXPECT_EQ(level & 1u, 1u);
}

TEST_F(PcCardTest, SetupByAccessPath) {
    PortSettings s;
    s.accessPath = 1;
    EXPECT_EQ(device->Setup(s), 0); // no connection
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    s.accessPath = 3;
    EXPECT_EQ(device->Setup(s), 0);
    std::uint32_t level = 0;
    device->TakeErrorLevel(level);
    EXPECT_EQ(level, 0x80040u);
    // An unknown path also refuses transfers, with a negative count.
    std::uint8_t b[4] = {};
    EXPECT_EQ(device->ReadBytes(b, 4), 0);
    device->TakeErrorLevel(level);
    EXPECT_EQ(level, RPZVexa::kTransferPath);

    s.accessPath = 1;
    ASSERT_EQ(device->Setup(s), 1);
    EXPECT_EQ(device->AccessPath(), 1);
    EXPECT_EQ(device->WriteBytes(b, 4), 4);
    // After the card is gone, transfers fail with negative counts and setups fail.
    host.Remove();
    EXPECT_LT(device->WriteBytes(b, 4), 0 + 1);
    EXPECT_EQ(device->Setup(s), 0);
    device->TakeErrorLevel(level);
    EXPECT_NE(level & RPZVexa::kSetupPathFailed, 0u);
}

TEST_F(PcCardTest, CardStateFromTheStatusRegisters) {
    RPZVexa::CardState st{};
    EXPECT_EQ(device->GetCardState(st), 0); // no connection: the reset record
    EXPECT_EQ(st, (RPZVexa::CardState{0, 0, 0, 0, 1, 0, 0, 4, 6, 0, 0}));
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    Card& card = host.Card();
    card.SetIndexed(0x0C, 0x33);
    card.SetIndexed(0x0B, 0x44);
    card.SetIndexed(0x0D, 0x55);
    card.SetIndexed(0x0E, 0xF6); // fourth status: low bits only
    card.SetIndexed(0x0A, 0x08 | 0x02);
    card.SetPort(8, 0x40 | 0x04);
    ASSERT_EQ(device->GetCardState(st), 0); // condition 0x800 is an error
    EXPECT_EQ(st, (RPZVexa::CardState{1, 1, 0x33, 1, 1, 0x44, 0x55, 3, 5, 2, 0x06}));
    std::uint32_t level = 0;
    device->TakeErrorLevel(level);
    EXPECT_EQ(level, RPZVexa::kCondition800);
    // The condition together with byte 3 appearing pulses the card's reset bit (set, then cleared).
    EXPECT_EQ(card.Indexed(0x10) & 0x01, 0);

    // Unchanged watched register: byte 1 back to 0; byte 4 = 2 wins over 1.
    card.SetPort(8, 0x01 | 0x02);
    card.SetIndexed(0x0A, 0);
    ASSERT_EQ(device->GetCardState(st), 1);
    EXPECT_EQ(st[1], 0);
    EXPECT_EQ(st[4], 2);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[3], 0);

    // All status registers all ones: the card state is not to be trusted.
    for (std::uint8_t r : {0x0B, 0x0C, 0x0D, 0x0E})
        card.SetIndexed(r, 0xFF);
    card.SetPort(8, 0);
    EXPECT_EQ(device->GetCardState(st), 0);
    device->TakeErrorLevel(level);
    EXPECT_EQ(level, RPZVexa::kCardStateFailed);

    // Boot select held: card mode 8.
    for (std::uint8_t r : {0x0B, 0x0C, 0x0D, 0x0E})
        card.SetIndexed(r, 0);
    ASSERT_EQ(device->BeginCardBoot(), 1);
    EXPECT_EQ(device->AccessPath(), 1);
    device->GetCardState(st);
    EXPECT_EQ(st[8], RPZVexa::kModeBootHeld);
    ASSERT_EQ(device->EndCardBoot(), 1);
    EXPECT_EQ(device->State()[8], RPZVexa::kModeActive);

    // A card taken out: the refresh fails and the whole record is reset.
    host.Remove();
    EXPECT_EQ(device->GetCardState(st), 0);
    EXPECT_EQ(st, (RPZVexa::CardState{0, 0, 0, 0, 1, 0, 0, 4, 6, 0, 0}));
}

TEST_F(PcCardTest, BootLines) {
    EXPECT_EQ(device->BeginCardBoot(), 0); // nothing without a connection
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    ASSERT_EQ(device->BeginCardBoot(), 1);
    EXPECT_EQ(host.Card().Indexed(0x10), Card::kBootHold | Card::kBootSelect);
    EXPECT_EQ(host.Modem().CurrentStage(), modemsim::PcCardModem::Stage::Held);
    ASSERT_EQ(device->FinishCardBoot(), 1);
    EXPECT_EQ(host.Card().Indexed(0x10), Card::kBootSelect);
    EXPECT_EQ(host.Modem().CurrentStage(), modemsim::PcCardModem::Stage::Firmware); // nothing loaded
    const auto* record = static_cast<const std::uint8_t*>(device->Handle());
    EXPECT_NE(record[PIA_RECORD_FLAGS] & PIA_FLAG_PROGRAM, 0);
    ASSERT_EQ(device->ReleaseBootLine(), 1);
    EXPECT_EQ(host.Card().Indexed(0x10), Card::kBootHold | Card::kBootSelect);
    // Closing lets the lines go.
    EXPECT_EQ(device->CloseDevice(), 1);
    EXPECT_EQ(host.Card().Indexed(0x10), 0);
}

// The card's UART reached as its COM port (access path 2), "COM2" mapped to the simulator's
// pseudo-terminal for the card.
class ComPortPathTest : public PcCardTest {
protected:
    void SetUp() override {
        PcCardTest::SetUp();
        std::string error;
        ASSERT_TRUE(host.OpenComPort(error)) << error;
        ::setenv("QUARNEL_COM2", host.ComPortPath().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUARNEL_COM2");
        PcCardTest::TearDown();
    }
    static PortSettings Path(std::uint32_t accessPath) {
        PortSettings s;
        s.accessPath = accessPath;
        return s;
    }
    // Reads what the modem sent over the path in use until `want` bytes are in, the card's side
    // running meanwhile.
    std::vector<std::uint8_t> ReadFromCard(std::size_t want) {
        std::vector<std::uint8_t> got;
        const std::uint32_t start = platform::TickCount();
        while (got.size() < want && platform::TickCount() - start < 3000) {
            platform::ProcessMessages();
            host.Tick();
            std::uint8_t b[256];
            const int n = device->ReadBytes(b, sizeof b);
            if (n > 0) got.insert(got.end(), b, b + n);
            else platform::SleepMs(5);
        }
        return got;
    }
    // A boot through the COM port: the hold line from the registers, the loader's bytes over
    // the port, the line released; the card runs the loader.
    void BootLoaderOverThePort() {
        ASSERT_EQ(device->BeginCardBoot(), 1);
        ASSERT_EQ(device->Setup(Path(2)), 1); // the boot lines choose path 1; back to the port
        std::vector<std::uint8_t> boot(64, 0);
        boot.insert(boot.end(), {0x4C, 0x4F, 0x41, 0x44});
        ASSERT_EQ(device->WriteBytes(boot.data(), static_cast<int>(boot.size())), static_cast<int>(boot.size()));
        ASSERT_EQ(device->FinishCardBoot(), 1);
        ASSERT_EQ(host.Modem().CurrentStage(), modemsim::PcCardModem::Stage::Loader);
        EXPECT_EQ(host.Modem().LoaderBytes(), 4u);
    }
};

TEST_F(ComPortPathTest, SetupOnPathTwoCarriesTheModemsBytesOverTheCardsComPort) {
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    ASSERT_EQ(device->Setup(Path(2)), 1);
    EXPECT_EQ(device->AccessPath(), 2);
    BootLoaderOverThePort();

    // A write frame for the loader goes out on the port; its answer comes back on it, not
    // through the driver.
    const auto frame = modemsim::PcCardModem::EncodeCardPacket("WM00000:abcdef");
    ASSERT_EQ(device->WriteBytes(frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
    const auto answer = modemsim::PcCardModem::EncodeCardPacket("IWM:");
    EXPECT_EQ(ReadFromCard(answer.size()), answer);
    EXPECT_EQ(host.Modem().ImageBytesLoaded(), 6u);
    EXPECT_EQ(host.Card().ReceiveWaiting(), 0u);

    // Closing the device closes the port: the modem's bytes go to the card's receiver again.
    EXPECT_TRUE(host.Card().ComPortOpen());
    EXPECT_EQ(device->CloseDevice(), 1);
    host.Tick();
    EXPECT_FALSE(host.Card().ComPortOpen());
}

TEST_F(ComPortPathTest, PathTwoAfterACloseWaitsOutTwoSecondsOnARevisionTwoCard) {
    using modemsim::PcCardHost;
    struct Case {
        std::uint16_t manufInfo; // revision in its second nibble
        std::uint32_t closedMsAgo;
        bool waits;
    } cases[] = {{0x0021, 0, true}, {0x0021, 2500, false}, {0x0011, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "card info " << c.manufInfo << ", closed " << c.closedMsAgo << " ms ago");
        host.Remove();
        host.Kernel().InsertCard(PcCardHost::kSocket, host.Card().Card(PcCardHost::kIoBase, c.manufInfo));
        host.Driver().Pump();
        ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
        ASSERT_EQ(device->CloseDevice(), 1);
        ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
        if (c.closedMsAgo != 0) ProtocolState().pcLastClose -= c.closedMsAgo;
        const std::uint32_t closed = platform::TickCount() - c.closedMsAgo;
        ASSERT_EQ(device->Setup(Path(2)), 1);
        const std::uint32_t since = platform::TickCount() - closed;
        if (c.waits)
            EXPECT_GE(since, 2000u);
        else
            EXPECT_LT(since - c.closedMsAgo, 1500u); // the port's own settling only
        EXPECT_EQ(device->CloseDevice(), 1);
    }
}

TEST(BootBlock, FinalBlockIs565BytesEndingInTheStart) {
    const auto b = BootProtocol::FinalBlock();
    ASSERT_EQ(b.size(), 565u);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 560, [](std::uint8_t v) { return v == 0; }));
    EXPECT_EQ(std::vector<std::uint8_t>(b.end() - 5, b.end()), (std::vector<std::uint8_t>{0xEA, 0, 0, 0x40, 0}));
}

} // namespace
} // namespace pccardtest
