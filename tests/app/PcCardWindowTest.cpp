// The main window with the modem in the PC Card slot, as the user meets it: the real window
// offscreen, clicked and typed into, against the simulated card modem (kernel, driver, card and
// modem in-process behind the PC-card library). Screenshots go to <build>/screenshots.
#include "WindowE2eFixture.h"

#include "CardClock.h"
#include "ModemFiles.h"
#include "PcCardHost.h"

#include "platform/StringTable.h"
#include "protocol/pccard/RPZVexa.h"
#include "rpzdrv32/InProcessChannel.h"

#include <map>

namespace {

namespace fs = std::filesystem;
using apptest::AsShown;
using apptest::DialogAnswer;
using Shown = apptest::DialogAnswerer::Shown;
using platform::LoadString;

constexpr std::uint32_t kVolumeA = 0x20400, kVolumeB = 0x21400;
constexpr std::size_t kVolumeASize = 4096, kVolumeBSize = 3072;

modemsim::SimOptions CardOptions() {
    modemsim::SimOptions o;
    o.model = "RPZ60";
    o.eraseMs = 50;
    o.restartIdleMs = 300;
    return o;
}

class PcCardWindowTest : public apptest::WindowE2eFixture {
protected:
    void SetUp() override {
        WindowE2eFixture::SetUp();
        for (const char* f : {"BOOTPCM.RAM", "DSYSTPCM.RAM"})
            fs::copy_file(fs::path(DataDir()) / f, Install() / f);
        std::string error;
        ASSERT_TRUE(host.Initialise(error)) << error;
        rpzdrv32::UseInProcessDriver(host.Driver());
        clock_ = std::make_unique<quarneltest::CardClock>(host);
    }
    void TearDown() override {
        WindowE2eFixture::TearDown(); // the window goes, and with it the card's control
        clock_.reset();
        rpzdrv32::SetChannelFactory(nullptr);
    }

    // The files on the card modem's two volumes.
    std::map<std::string, std::string> CardFiles(int* error = nullptr) {
        const auto& memory = host.Modem().Engine().Memory();
        return quarneltest::FilesOfVolumes(memory.Read(kVolumeA, kVolumeASize), memory.Read(kVolumeB, kVolumeBSize),
                                           error);
    }
    // The modem's RAD number as its RAD file says it.
    std::string CardRad() {
        const auto files = CardFiles();
        return files.count("SN10") ? quarneltest::LineOf(files.at("SN10"), 1) : "";
    }
    // The window opened, the card prepared, the sample data file chosen with a RAD number.
    void ReadyToDownloadTheSample() {
        OpenWindow();
        ChoosePort("PC-Card");
        ASSERT_TRUE(Prepared()) << LastBoxOr();
        ASSERT_EQ(Connection(), "PC-Card modem connected");
        ChooseConfig(Install() / "sample.rcf");
        TypeRad("2345678");
    }

    modemsim::PcCardHost host{CardOptions()};

private:
    std::unique_ptr<quarneltest::CardClock> clock_;
};

// No card: text 12 with the reason. The card put in and Retry: prepared. Chosen again: said so.
// The card taken out while nothing runs: the window closes it and has no modem any more.
TEST_F(PcCardWindowTest, TheCardsStatesInTheWindow) {
    host.Remove();
    OpenWindow();
    UseRealBoxes();
    dialogs.whileShown = [&](QDialog& box) { SaveShotWithBox(Form(), box, "window-pccard-no-card"); };
    ChoosePort("PC-Card");
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(BoxText(), LoadString(12) + LoadString(69));
    EXPECT_EQ(desktop.LastBox().caption, std::nullopt);
    EXPECT_FALSE(Prepared());
    EXPECT_EQ(Connection(), "No radio modem connected");
    EXPECT_FALSE(Form().Download->isEnabled());
    EXPECT_TRUE(Form().Retry->isEnabled());
    EXPECT_EQ(Status(), "") << "no detection text for the card";

    // In, but another program has it open: text 12 with text 70; Retry once it is free.
    host.Insert();
    dialogs.whileShown = nullptr;
    {
        RPZVexa other(0, 0);
        ASSERT_EQ(other.OpenDevice(8192, 8192), 1);
        Click(Form().Retry);
        ASSERT_EQ(desktop.BoxCount(), 2u);
        EXPECT_EQ(BoxText(), LoadString(12) + LoadString(70));
        EXPECT_FALSE(Prepared());
        EXPECT_FALSE(Form().Download->isEnabled());
    }
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    EXPECT_EQ(Connection(), "PC-Card modem connected");
    EXPECT_EQ(Form().PortNr->currentText(), "PC-Card");
    EXPECT_EQ(Status(), "Finished");
    EXPECT_TRUE(Form().Download->isEnabled());
    EXPECT_EQ(desktop.BoxCount(), 2u) << LastBoxOr();
    EXPECT_FALSE(desktop.BusyCursor());
    EXPECT_EQ(host.Modem().CurrentStage(), modemsim::PcCardModem::Stage::Service);
    Pump();
    SaveShot(Form(), "window-pccard-connected");

    ChoosePort("PC-Card");
    ASSERT_EQ(desktop.BoxCount(), 3u);
    EXPECT_EQ(BoxText(), "PC-Card modem already prepared and connected");
    EXPECT_TRUE(Prepared());

    dialogs.whileShown = [&](QDialog& box) { SaveShotWithBox(Form(), box, "window-pccard-removed"); };
    host.Remove();
    for (int i = 0; i < 500 && desktop.BoxCount() < 4; ++i)
        QTest::qWait(10);
    ASSERT_EQ(desktop.BoxCount(), 4u);
    EXPECT_EQ(BoxText(), "Unknown error.");
    dialogs.whileShown = nullptr;
    EXPECT_FALSE(Prepared());
    EXPECT_EQ(Connection(), "No radio modem connected");
    EXPECT_FALSE(Form().Download->isEnabled());
    EXPECT_FALSE(host.Driver().Attached()) << "the card is closed";
    Pump();
    SaveShot(Form(), "window-pccard-after-removal");
}

// The card taken out while nothing runs is always heard of, whatever the window did through it
// last: a configuration read (the data file then cannot be opened: the backup stays), the backup
// restored, a configuration download, a firmware download. Each time the window closes the card,
// says so, and has no modem any more; the card put back and Retry prepare it again.
TEST_F(PcCardWindowTest, TheCardTakenOutAfterEachOperationIsHeardOf) {
    ReadyToDownloadTheSample();
    struct Step {
        const char* what;
        std::function<void()> run;
        std::string box; // the one box the step shows ("": none)
    };
    const Step steps[] = {
        {"a configuration read",
         [&] {
             ChooseConfig(Install() / "gone.rcf");
             dialogs.Queue(DialogAnswer::Yes);
             Click(Form().Download);
         },
         LoadString(27)},
        {"the backup restored", [&] { RestoreTheBackup(); }, ""},
        {"a configuration download",
         [&] {
             ChooseConfig(Install() / "sample.rcf");
             TypeRad("2345678");
             dialogs.Queue(DialogAnswer::Yes);
             Click(Form().Download);
         },
         ""},
        {"a firmware download",
         [&] {
             ClearAndLeave(Form().ConfigText);
             ChooseFirmware(Install() / "FIRMWARE.FLA");
             TypeRad("3456789");
             dialogs.Queue(DialogAnswer::Yes);
             Click(Form().Download);
         },
         ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        desktop.Clear();
        step.run();
        ASSERT_EQ(desktop.BoxCount(), step.box.empty() ? 0u : 1u) << LastBoxOr();
        if (!step.box.empty()) {
            EXPECT_EQ(BoxText(), step.box);
        }
        EXPECT_FALSE(Core().Busy);
        Pump();
        host.Remove();
        const std::size_t boxes = desktop.BoxCount();
        for (int i = 0; i < 1500 && desktop.BoxCount() == boxes; ++i)
            QTest::qWait(10);
        ASSERT_EQ(desktop.BoxCount(), boxes + 1) << "the removal went unheard";
        EXPECT_EQ(BoxText(), "Unknown error.");
        EXPECT_FALSE(Prepared());
        EXPECT_EQ(Connection(), "No radio modem connected");
        EXPECT_FALSE(Form().Download->isEnabled());
        EXPECT_FALSE(host.Driver().Attached()) << "the card is closed";
        host.Insert();
        Click(Form().Retry);
        ASSERT_TRUE(Prepared()) << LastBoxOr();
    }
}

// The user chooses the port again while the card is being prepared and agrees to stop: the first
// preparation ends quietly (no text 14 for the boot it gave up), the second one prepares the card.
TEST_F(PcCardWindowTest, ChoosingThePortAgainDuringTheCardsPreparation) {
    OpenWindow();
    bool again = false;
    WhenProgress("Preparing modem", 10, [&] {
        desktop.QueueAnswer(platform::IDOK);
        ChoosePort("PC-Card");
        again = true;
    });
    ChoosePort("PC-Card");
    ASSERT_TRUE(again);
    ASSERT_GE(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].text, LoadString(80));
    EXPECT_EQ(desktop.BoxCount(), 1u) << LastBoxOr();
    EXPECT_TRUE(Prepared()) << LastBoxOr();
    EXPECT_EQ(Connection(), "PC-Card modem connected");
    EXPECT_FALSE(Core().Busy);
}

// A configuration with a RAD number goes into the card; backup.rcf protects the old one while
// it is written and is gone once the card has read it back and validated it. Then firmware.
TEST_F(PcCardWindowTest, AConfigurationWithBackupGoesIntoTheCard) {
    const auto before = CardFiles();
    ReadyToDownloadTheSample();
    bool backupWhileWriting = false;
    WhenProgress("Writing configuration", 30, [&] { backupWhileWriting = HasBackup(); });
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, AsShown(LoadString(24)));
    EXPECT_TRUE(backupWhileWriting);
    EXPECT_FALSE(HasBackup());
    EXPECT_EQ(Status(), "Finished");
    int error = -1;
    const auto after = CardFiles(&error);
    EXPECT_EQ(error, 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(CardRad(), "F 2345678");
    bool entry = false;
    for (const auto& [name, text] : after)
        entry = entry || text.find("Norvane RPx 60 standard") != std::string::npos;
    EXPECT_TRUE(entry) << "the data file's entry for the card's model";

    // Then firmware alone into the card's flash, the RAD number written first; the card
    // restarts into it.
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ClearAndLeave(Form().ConfigText);
    ChooseFirmware(Install() / "FIRMWARE.FLA");
    TypeRad("3456789");
    const int erases = host.Modem().Engine().Record().erases;
    // The bar runs while the firmware is written (the card answers at once: the window is
    // watched as it changes).
    bool writing = false;
    const auto watch =
        QObject::connect(Form().ProgressBar, &QProgressBar::valueChanged, &Form(),
                         [&](int v) { writing = writing || (Status() == "Writing firmware" && v >= 50 && v < 100); });
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    QObject::disconnect(watch);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    EXPECT_TRUE(writing) << "the bar ran while the firmware was written";
    EXPECT_EQ(host.Modem().Engine().Record().erases, erases + 1);
    EXPECT_EQ(CardRad(), "F 3456789");
    EXPECT_FALSE(HasBackup());
    EXPECT_EQ(Status(), "Finished");
    for (int i = 0; i < 500 && host.Modem().CurrentStage() != modemsim::PcCardModem::Stage::Firmware; ++i)
        QTest::qWait(10);
    EXPECT_EQ(host.Modem().CurrentStage(), modemsim::PcCardModem::Stage::Firmware);
}

// The card is taken out while the configuration is written: the download fails with text 19
// and the removal's reason, then the window hears of the removal (2034), closes the card and
// says so; backup.rcf stays. The card put back, the backup downloaded through the window brings
// back exactly the old configuration and goes.
TEST_F(PcCardWindowTest, TheCardTakenOutDuringADownloadThenTheBackupRestoresIt) {
    const auto before = CardFiles();
    ReadyToDownloadTheSample();
    bool removed = false;
    WhenProgress("Writing configuration", 40, [&] {
        host.Remove();
        removed = true;
    });
    UseRealBoxes();
    int shots = 0;
    dialogs.whileShown = [&](QDialog& box) {
        if (removed && ++shots == 1) SaveShotWithBox(Form(), box, "window-pccard-removed-in-download");
    };
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    ASSERT_TRUE(removed);
    for (int i = 0; i < 500 && desktop.BoxCount() < 2; ++i)
        QTest::qWait(10);
    dialogs.whileShown = nullptr;
    ASSERT_EQ(desktop.BoxCount(), 2u) << LastBoxOr();
    EXPECT_EQ(desktop.Boxes()[0].text, LoadString(19) + LoadString(54));
    EXPECT_EQ(desktop.Boxes()[1].text, "Unknown error.");
    EXPECT_FALSE(Prepared());
    EXPECT_EQ(Connection(), "No radio modem connected");
    EXPECT_FALSE(Form().Download->isEnabled());
    EXPECT_FALSE(host.Driver().Attached());
    EXPECT_FALSE(Core().Busy);
    ASSERT_TRUE(HasBackup());

    host.Insert();
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    const std::string radNow = CardRad();
    RestoreTheBackup();
    int error = -1;
    const auto after = CardFiles(&error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(CardRad(), radNow);
    ExpectSameBesidesRad(after, before);
}

// The card acknowledges the configuration but keeps what it held: the read-back finds it, the
// download fails, and backup.rcf stays.
TEST_F(PcCardWindowTest, AConfigurationTheCardDoesNotKeepFailsTheReadBack) {
    const auto before = CardFiles();
    ReadyToDownloadTheSample();
    modemsim::FaultOptions keepOld;
    keepOld.keepOldBytes = true;
    host.Modem().Engine().SetFaults(keepOld);
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(BoxText(), LoadString(19) + LoadString(59));
    EXPECT_TRUE(HasBackup());
    EXPECT_NE(Status(), "Finished");
    EXPECT_EQ(CardFiles(), before);
}

} // namespace
