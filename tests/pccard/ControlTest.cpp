// The PC-card modem control end to end against the simulated card modem (in-process driver).
#include "PcCardFixture.h"

#include "ModemFiles.h"
#include "config/ModemCfg.h"
#include "config/control/ModemRPxControl.h"
#include "diskfs/File.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <map>

namespace pccardtest {
namespace {

using quarneltest::FilesOf;

class CardControlTest : public PcCardTest {
protected:
    explicit CardControlTest(modemsim::SimOptions o = CardOptions()) : PcCardTest(std::move(o)) {}
    void SetUp() override {
        PcCardTest::SetUp();
        control = std::make_unique<ModemRPxControl>(DataDir());
    }
    void TearDown() override {
        control.reset();
        PcCardTest::TearDown();
    }
    std::unique_ptr<ModemRPxControl> control;
};

TEST_F(CardControlTest, OpenConnectIdentifyReadWriteReadBack) {
    {
        ErrorMgr em;
        ASSERT_EQ(control->Open(0, 1), 0);
        EXPECT_EQ(control->Open(0, 1), 0); // the same mode again
        ASSERT_EQ(control->Connect(window.Handle()), 0);
        EXPECT_EQ(control->GetModemType(), (60 << 8) | 0);
        EXPECT_EQ(em.Error(), 0);
    }
    EXPECT_TRUE(control->InServiceMode());
    EXPECT_EQ(control->GetComPort(), 200); // what the card reports in the last configuration byte

    ModemRPxCfg before;
    {
        ErrorMgr em;
        ASSERT_EQ(control->ReadConfig(&before, window.Handle()), 0) << em.Error();
    }
    EXPECT_EQ(before.Model(), 60);
    EXPECT_EQ(before.Family(), kFamilyRPx);
    ESerialNumParam serial;
    before.LoadParam(serial);
    EXPECT_STREQ(serial.Text(), "012/34/567890");
    const auto files = FilesOf(*before.Files());
    ASSERT_FALSE(files.empty());

    const std::size_t writesBefore = Record().writes.size();
    {
        ErrorMgr em;
        ASSERT_EQ(control->WriteConfig(&before, window.Handle()), 0) << em.Error();
    }
    EXPECT_GT(Record().writes.size(), writesBefore);
    platform::ProcessMessages();
    EXPECT_TRUE(window.Saw(EV_VALIDATING));
    // While the card validates, the read-back of both volumes keeps the bar moving: two runs
    // of percentages up to 100 after "validating".
    {
        int completed = 0, between = 0;
        std::int32_t last = 0;
        bool validating = false;
        for (const auto& m : window.messages) {
            validating = validating || m.id == EV_VALIDATING;
            if (!validating || m.id != events::EV_PROGRESS) continue;
            if (m.lParam == 100 && last < 100) ++completed;
            if (m.lParam > 0 && m.lParam < 100) ++between;
            last = m.lParam;
        }
        EXPECT_EQ(completed, 2);
        EXPECT_GE(between, 4);
    }
    ModemRPxCfg after;
    ASSERT_EQ(control->ReadConfig(&after, 0), 0);
    EXPECT_EQ(FilesOf(*after.Files()), files);

    EXPECT_EQ(control->Close(), 0);
    EXPECT_EQ(control->State(), 0);
    EXPECT_FALSE(host.Driver().Attached());
    EXPECT_EQ(control->Close(), 0);
}

TEST_F(CardControlTest, AConfigurationOfAnotherModelIsNotWritten) {
    ModemRPxCfg cfg;
    ASSERT_EQ(control->ReadConfig(&cfg, 0), 0);
    cfg.SetModel(50);
    const std::size_t writes = Record().writes.size();
    ErrorMgr em;
    EXPECT_EQ(control->WriteConfig(&cfg, 0), 1);
    EXPECT_EQ(em.Error(), 26);
    EXPECT_EQ(Record().writes.size(), writes);
}

TEST_F(CardControlTest, OpenFailuresTellWhy) {
    {
        SCOPED_TRACE("no card");
        host.Remove();
        ErrorMgr em;
        EXPECT_EQ(control->Open(0, 1), 1);
        EXPECT_EQ(em.Error(), 15);
        EXPECT_EQ(control->State(), 0);
        host.Insert();
    }
    {
        SCOPED_TRACE("card used by another program");
        RPZVexa other(events->Window(), 0);
        ASSERT_EQ(other.OpenDevice(8192, 8192), 1);
        ErrorMgr em;
        EXPECT_EQ(control->Open(0, 1), 1);
        EXPECT_EQ(em.Error(), 16);
        other.CloseDevice();
    }
    ErrorMgr em;
    EXPECT_EQ(control->Open(0, 1), 0);
    EXPECT_EQ(em.Error(), 0);
}

// A card whose modem answers the model query as a serial modem does.
class OtherFamilyTest : public CardControlTest {
protected:
    static modemsim::SimOptions Serial() {
        auto o = CardOptions();
        o.model = "RKM60";
        return o;
    }
    OtherFamilyTest() : CardControlTest(Serial()) {}
};

TEST_F(OtherFamilyTest, AnAnswerOfAnotherFamilyIsNotUnderstood) {
    ErrorMgr em;
    EXPECT_EQ(control->GetModemType(), 0);
    EXPECT_EQ(em.Error(), 13);
}

// Heartbeats (event code 12) to the control's event window every few milliseconds, in place of
// the library's three seconds, so that the retries run out quickly.
class QuickHeartbeats : public platform::MessageWindow {
public:
    explicit QuickHeartbeats(platform::WindowHandle target) : target_(target) { platform::SetTimer(Handle(), 1, 5); }
    ~QuickHeartbeats() override { platform::KillTimer(Handle(), 1); }
    void HandleMessage(const platform::Message& m) override {
        if (m.id == platform::WM_TIMER) platform::PostMessage(target_, platform::WM_COMMNOTIFY, 0, 12);
    }

private:
    platform::WindowHandle target_;
};

// The card modem stops answering: each heartbeat sends the read command again, three
// transmissions in all, and then the read fails with "Cannot communicate with the radio modem".
TEST_F(CardControlTest, EveryRetryUnansweredIsError11) {
    {
        ErrorMgr em;
        ASSERT_EQ(control->Open(0, 1), 0);
        ASSERT_EQ(control->Connect(window.Handle()), 0) << em.Error();
    }
    modemsim::FaultOptions silent;
    silent.silent = true;
    host.Modem().Engine().SetFaults(silent);
    const std::size_t before = Record().commands.size();
    QuickHeartbeats beats(control->EventWindow());
    ModemRPxCfg cfg;
    ErrorMgr em;
    EXPECT_EQ(control->ReadConfig(&cfg, 0), 1);
    EXPECT_EQ(em.Error(), 11);
    const std::vector<std::string> sent(Record().commands.begin() + static_cast<std::ptrdiff_t>(before),
                                        Record().commands.end());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].rfind("RM", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(sent[2], sent[0]);

    // The card answers again: the next read goes through.
    host.Modem().Engine().SetFaults({});
    ErrorMgr again;
    EXPECT_EQ(control->ReadConfig(&cfg, 0), 0) << again.Error();
}

TEST_F(CardControlTest, CardTakenOutDuringAFirmwareDownload) {
    ModemRPxCfg backup;
    ASSERT_EQ(control->ReadConfig(&backup, 0), 0);
    // Out it comes after a few frames of the firmware.
    int progress = 0;
    window.onMessage = [&](const platform::Message& m) {
        if (m.id == events::EV_PROGRESS && window.Saw(events::EV_WRITING) && ++progress == 5) host.Remove();
    };
    {
        ErrorMgr em;
        EXPECT_EQ(control->DownloadFirmware("FIRMWARE.FLA", window.Handle()), 1);
        EXPECT_EQ(progress >= 5, true);
        EXPECT_EQ(em.Error(), 9); // "The Wireless PC Card was removed."
    }
    window.onMessage = nullptr;
    platform::ProcessMessages();
    EXPECT_TRUE(window.Saw(events::EV_CONNECTION_LOST));
    EXPECT_EQ(control->Close(), 0);
    EXPECT_FALSE(host.Driver().Attached());

    // Back in: the card boots again and takes the backup.
    host.Insert();
    ErrorMgr em;
    ASSERT_EQ(control->WriteConfig(&backup, 0), 0) << em.Error();
    ModemRPxCfg now;
    ASSERT_EQ(control->ReadConfig(&now, 0), 0);
    EXPECT_EQ(FilesOf(*now.Files()), FilesOf(*backup.Files()));
}

} // namespace
} // namespace pccardtest
