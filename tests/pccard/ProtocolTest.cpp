// Booting the card modem and working with it through the PC-card service protocol, against the
// simulated card modem behind the driver.
#include "PcCardFixture.h"

#include "protocol/FlashProtocol.h"
#include "protocol/pccard/BootProtocol.h"
#include "protocol/pccard/PelkorProtocol.h"

#include <algorithm>
#include <set>

namespace pccardtest {
namespace {

using Stage = modemsim::PcCardModem::Stage;

// The card's service protocol, telling at which step each driver error reached it.
class CardService : public PelkorProtocol {
public:
    using PelkorProtocol::PelkorProtocol;
    void OnDriverError(int code) override {
        driverErrorSteps.push_back(State());
        PelkorProtocol::OnDriverError(code);
    }
    std::vector<int> driverErrorSteps;
};

class CardProtocolTest : public PcCardTest {
protected:
    explicit CardProtocolTest(modemsim::SimOptions o = CardOptions()) : PcCardTest(std::move(o)) {}
    void Boot() {
        ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
        service = std::make_unique<CardService>(*device, DataDir(), 0);
        BootProtocol boot(*device, DataDir(), 0);
        ASSERT_EQ(boot.Boot(*service, window.Handle()), 0);
        ASSERT_TRUE(service->IsCurrent());
    }
    std::size_t Commands() { return Record().commands.size(); }
    std::unique_ptr<CardService> service;

    // The card loses in its receiver all the modem sends in answer to the flash write's first
    // `answers` frames (a frame sent again counts again).
    void LoseFlashWriteAnswers(int answers) {
        auto modem = host.Card().onHostBytes;
        host.Card().onHostBytes = [this, modem, answers, lost = 0,
                                   packet = std::vector<std::uint8_t>()](const std::uint8_t* d, std::size_t n) mutable {
            for (std::size_t i = 0; i < n; ++i) {
                packet.push_back(d[i]);
                const bool whole = packet.size() >= 4 && packet.size() == std::size_t(packet[0] | (packet[1] << 8));
                const bool lose = whole && lost < answers && Record().erases > 0 && packet[2] == 'W' && packet[3] == 'M';
                if (lose) ++lost;
                host.Card().LoseToOverrun(lose ? 1000 : 0); // the modem answers before the write returns
                modem(d + i, 1);
                host.Card().LoseToOverrun(0);
                if (whole) packet.clear();
            }
        };
    }
    std::size_t FlashFrames() {
        const auto& c = Record().commands;
        const auto erase = std::find(c.begin(), c.end(), "E:");
        return erase == c.end() ? 0 : static_cast<std::size_t>(std::count_if(erase, c.end(), [](const std::string& t) {
            return t.rfind("WM", 0) == 0;
        }));
    }
};

// Posts heartbeats (event code 12) to the device's event window while the card modem erases.
class EraseHeartbeats : public platform::MessageWindow {
public:
    EraseHeartbeats(modemsim::PcCardHost& host, platform::WindowHandle target) : host_(host), target_(target) {
        platform::SetTimer(Handle(), 1, 2);
    }
    ~EraseHeartbeats() override { platform::KillTimer(Handle(), 1); }
    void HandleMessage(const platform::Message& m) override {
        if (m.id != platform::WM_TIMER || sent >= 110) return;
        const auto& cmds = host_.Modem().Engine().Record().commands;
        if (cmds.empty() || cmds.back() != "E:" || host_.Modem().Engine().Record().erases > 0) return;
        platform::PostMessage(target_, platform::WM_COMMNOTIFY, 0, 12);
        ++sent;
    }
    int sent = 0;

private:
    modemsim::PcCardHost& host_;
    platform::WindowHandle target_;
};

TEST_F(CardProtocolTest, BootsIntoTheServiceImageAndServes) {
    Boot();
    EXPECT_EQ(host.Modem().CurrentStage(), Stage::Service);
    EXPECT_GT(host.Modem().LoaderBytes(), 0u);
    EXPECT_LE(host.Modem().LoaderBytes(), 632u); // the first frame only
    EXPECT_GT(host.Modem().ImageBytesLoaded(), 0x8800u);
    platform::ProcessMessages();
    EXPECT_TRUE(window.Saw(events::EV_BOOTING));
    EXPECT_TRUE(window.Saw(events::EV_PREPARING));
    ASSERT_FALSE(window.messages.empty());
    EXPECT_EQ(window.messages.back().lParam, 100);

    std::string text;
    ASSERT_EQ(service->QueryMhText(text, 0), 0);
    EXPECT_EQ(text, "RPZ60");
    std::vector<std::uint8_t> a(4096);
    ASSERT_EQ(service->ReadMemoryAt(a.data(), 0x20400, 4096, 0), 0);
    EXPECT_EQ(a, host.Modem().Engine().Memory().Read(0x20400, 4096));
    // The serial number lives where the card keeps it.
    ASSERT_EQ(service->ReadSerialText(text, 0), 0);
    EXPECT_EQ(text, "012/34/567890");
    EXPECT_EQ(ProtocolState().pcItems.entries[18].offset, 0x6Cu);
    EXPECT_FALSE(ProtocolState().items.entries[18].valid); // the serial directory is untouched
    const std::uint8_t data[300] = {1, 2, 3};
    ASSERT_EQ(service->WriteMemoryAt(data, 0x21400, 300, 0), 0);
    EXPECT_EQ(host.Modem().Engine().Memory().Read(0x21400, 300), std::vector<std::uint8_t>(data, data + 300));
}

TEST_F(CardProtocolTest, BootFailures) {
    PelkorProtocol svc(*device, DataDir(), 0);
    {
        BootProtocol boot(*device, DataDir(), 0);
        EXPECT_EQ(boot.Boot(svc, 0), result::kCardBusy); // the card is not open
    }
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    {
        BootProtocol boot(*device, "/nonexistent", 0);
        EXPECT_EQ(boot.Boot(svc, 0), result::kFileError);
    }
    {
        BootProtocol boot(*device, DataDir(), 0);
        host.Remove();
        EXPECT_EQ(boot.Boot(svc, 0), result::kCardRemoved); // the removal event reaches it
    }
    EXPECT_FALSE(svc.IsCurrent());
}

TEST_F(CardProtocolTest, AWeakLinkRefusesFlashWorkWithoutSendingAnything) {
    Boot();
    for (auto [a, b] : {std::pair{119, 200}, std::pair{200, 119}, std::pair{0, 0}, std::pair{119, 119}}) {
        SCOPED_TRACE(testing::Message() << a << " " << b);
        host.Modem().SetLinkQuality(a, b);
        const std::size_t before = Commands();
        FlashProtocol request(*device, DataDir(), "FIRMWARE.FLA", -1, 0);
        EXPECT_EQ(service->Download(request, 0), result::kLinkTooWeak);
        EXPECT_EQ(service->EraseFlash(0), result::kLinkTooWeak);
        EXPECT_EQ(Commands(), before);
        EXPECT_TRUE(service->IsCurrent());
    }
    // The limit itself is good enough.
    for (auto [a, b] : {std::pair{120, 120}, std::pair{120, 255}}) {
        SCOPED_TRACE(testing::Message() << a << " " << b);
        host.Modem().SetLinkQuality(a, b);
        const int erases = Record().erases;
        EXPECT_EQ(service->EraseFlash(0), 0);
        EXPECT_EQ(Record().erases, erases + 1);
        EXPECT_TRUE(service->IsCurrent());
    }
}

// Only the loader's acknowledgement of a frame of the service image lets the boot send the
// next one: a status or error frame in its place stops the boot, and the service image is
// never started.
TEST_F(CardProtocolTest, TheBootGoesOnOnlyOnTheLoadersAcknowledgement) {
    ASSERT_EQ(device->OpenDevice(8192, 8192), 1);
    for (const char* answer : {"ST00", "EWM:"}) {
        SCOPED_TRACE(answer);
        auto modem = host.Card().onHostBytes;
        std::set<std::string> framesSent;
        // The loader answers every frame of the image with `answer` in place of its
        // acknowledgement.
        host.Card().onHostBytes = [&, modem, packet = std::vector<std::uint8_t>()](const std::uint8_t* d,
                                                                                   std::size_t n) mutable {
            if (host.Modem().CurrentStage() != Stage::Loader) return modem(d, n);
            for (std::size_t i = 0; i < n; ++i) {
                packet.push_back(d[i]);
                if (packet.size() < 4 || packet.size() != std::size_t(packet[0] | (packet[1] << 8))) continue;
                if (packet[2] == 'W' && packet[3] == 'M') {
                    framesSent.insert(std::string(packet.begin() + 2, packet.begin() + 10));
                    const auto reply = modemsim::PcCardModem::EncodeCardPacket(answer);
                    host.Card().ToHost(reply.data(), reply.size());
                }
                packet.clear();
            }
        };
        PelkorProtocol svc(*device, DataDir(), 0);
        BootProtocol boot(*device, DataDir(), 0);
        EXPECT_NE(boot.Boot(svc, window.Handle()), 0);
        EXPECT_FALSE(svc.IsCurrent());
        EXPECT_EQ(framesSent.size(), 1u) << "only the first frame, however often it goes";
        EXPECT_NE(host.Modem().CurrentStage(), Stage::Service);
        host.Card().onHostBytes = modem;
    }
}

// The card loses the answer to the first flash frame: the library finds the overrun as it sends,
// the protocol hears of it (event 1) while it still waits for that answer, fetches the error
// level and counts the error as a heartbeat; the frame goes again and the write completes.
TEST_F(CardProtocolTest, AnAnswerLostInTheCardIsADriverErrorAndTheFrameGoesAgain) {
    Boot();
    FlashProtocol clean(*device, DataDir(), "FIRMWARE.FLA", -1, 0);
    ASSERT_EQ(service->Download(clean, 0), 0);
    const std::size_t frames = FlashFrames();
    ASSERT_GT(frames, 1u);
    ASSERT_TRUE(service->driverErrorSteps.empty());

    Boot();
    const std::size_t before = Record().commands.size();
    LoseFlashWriteAnswers(1);
    FlashProtocol request(*device, DataDir(), "FIRMWARE.FLA", -1, 0);
    ASSERT_EQ(service->Download(request, window.Handle()), 0);
    EXPECT_EQ(service->driverErrorSteps, std::vector<int>{2});
    const std::vector<std::string> again(Record().commands.begin() + static_cast<std::ptrdiff_t>(before),
                                         Record().commands.end());
    const auto erase = std::find(again.begin(), again.end(), "E:");
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(erase, again.end(),
                                                     [](const std::string& t) { return t.rfind("WM", 0) == 0; })),
              frames + 1);
    // The level was fetched: nothing is left in it.
    std::uint32_t level = 0;
    device->TakeErrorLevel(level);
    EXPECT_EQ(level, 0u);
}

// The card modem takes 1.5 s to erase; heartbeats come every 2 ms meanwhile, 110 in all.
class SlowEraseTest : public CardProtocolTest {
protected:
    static modemsim::SimOptions Slow() {
        auto o = CardOptions();
        o.eraseMs = 1500;
        return o;
    }
    SlowEraseTest() : CardProtocolTest(Slow()) {}
};

TEST_F(SlowEraseTest, FirmwareDownloadWaitsForTheEraseBeyondAHundredHeartbeats) {
    Boot();
    EraseHeartbeats beats(host, events->Window());
    FlashProtocol request(*device, DataDir(), "FIRMWARE.FLA", -1, 0);
    ASSERT_EQ(service->Download(request, window.Handle()), 0);
    EXPECT_EQ(beats.sent, 110); // all delivered while the erase ran, and it went on
    EXPECT_EQ(Record().erases, 1);
    EXPECT_TRUE(request.IsCurrent());
    // The boot lines were released and the card restarted into its (new) firmware.
    EXPECT_EQ(host.Modem().CurrentStage(), Stage::Firmware);
    EXPECT_EQ(host.Card().Indexed(0x10) & 0x02, 0);
}

} // namespace
} // namespace pccardtest
