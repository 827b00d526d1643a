// The main window's workflows as the user meets them: the real window offscreen,
// clicked and typed into, against the simulated modem on a pseudo-terminal as
// "COM 1". Screenshots of the real flows go to <build>/screenshots.
#include "WindowE2eFixture.h"

#include "ModemFiles.h"

#include "app/JavaHeaderFile.h"
#include "app/QuarnelFormCore.h"
#include "platform/StringTable.h"

#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using apptest::DialogAnswer;
using Shown = apptest::DialogAnswerer::Shown;
using modemsim::SimMode;
using platform::LoadString;
using Bytes = std::vector<std::uint8_t>;

using quarneltest::FilesOfVolumes;
using quarneltest::Slurp;

using apptest::AsShown;

class WindowE2eTest : public apptest::WindowE2eFixture {
protected:
    std::map<std::string, std::string> ModemFiles(int* error = nullptr) {
        return FilesOfVolumes(sim->VolumeA(), sim->VolumeB(), error);
    }
    // The first line of the modem's RAD file.
    std::string ModemRad() {
        const auto files = ModemFiles();
        return files.count("SN10") ? quarneltest::LineOf(files.at("SN10"), 1) : "";
    }
};

// Choosing the port prepares the modem in its boot loader; choosing it again says
// so and keeps it; Retry prepares it anew.
TEST_F(WindowE2eTest, PreparingASerialModem) {
    StartModem(SimMode::BootLoader);
    OpenWindow();
    EXPECT_EQ(Form().PortNr->currentIndex(), -1) << "no port is chosen before the user chooses";
    EXPECT_FALSE(Form().Retry->isEnabled());

    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    EXPECT_EQ(Connection(), "Serial modem connected");
    EXPECT_EQ(Form().PortNr->currentText(), "COM 1");
    EXPECT_EQ(Status(), "Finished");
    EXPECT_TRUE(Form().Download->isEnabled());
    EXPECT_TRUE(Form().Retry->isEnabled());
    EXPECT_EQ(desktop.BoxCount(), 0u);
    EXPECT_FALSE(desktop.BusyCursor());
    EXPECT_EQ(sim->Mode(), SimMode::Service);
    Pump();
    SaveShot(Form(), "window-prepared");

    ChoosePort("COM 1");
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(BoxText(), "Radio modem already prepared and connected");
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Information"));
    EXPECT_EQ(desktop.LastBox().flags & platform::MB_ICONMASK, platform::MB_ICONEXCLAMATION);
    EXPECT_TRUE(Prepared());

    // Retry prepares anew (the modem switched off and on: it is back in its boot loader).
    const std::size_t boots = sim->Record().bootRuns.size();
    sim->PowerCycle();
    Click(Form().Retry);
    EXPECT_TRUE(Prepared()) << LastBoxOr();
    EXPECT_GT(sim->Record().bootRuns.size(), boots);
    EXPECT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(Status(), "Finished");
}

// A modem that answers in its QTAL host mode cannot be prepared: text 76 with the
// description of code 32, shown in the program's own box.
TEST_F(WindowE2eTest, AQtalModemIsNotPrepared) {
    StartModem(SimMode::Qtal);
    OpenWindow();
    UseRealBoxes();
    dialogs.whileShown = [&](QDialog& box) { SaveShotWithBox(Form(), box, "window-failure-box"); };
    ChoosePort("COM 1");
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(BoxText(), LoadString(76) + LoadString(88));
    EXPECT_EQ(desktop.LastBox().caption, std::nullopt);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, Shown::MessageBox);
    EXPECT_EQ(dialogs.shown[0].text, BoxText());
    dialogs.whileShown = nullptr;
    EXPECT_FALSE(Prepared());
    EXPECT_EQ(Connection(), "No radio modem connected");
    EXPECT_TRUE(Form().Retry->isEnabled());
    EXPECT_FALSE(Form().Download->isEnabled());
    Pump();
    SaveShot(Form(), "window-after-failure");
}

// A configuration with a RAD number goes into the modem and is there when it is
// read back; then firmware without a configuration writes the RAD number first.
TEST_F(WindowE2eTest, ConfigurationWithARadNumberThenFirmware) {
    StartModem(SimMode::BootLoader);
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    const auto before = ModemFiles();

    ChooseConfig(Install() / "sample.rcf");
    EXPECT_EQ(Form().ConfigText->text(), "sample.rcf");
    EXPECT_EQ(Form().ConfigText->toolTip().toStdString(), (Install() / "sample.rcf").string());
    TypeRad("2345678");
    EXPECT_EQ(Form().RadSpin->text(), "2345678");
    // Part way through writing, the bar and the percentage show how far it is.
    int shownAt = -1;
    std::string percent, status;
    WhenProgress("Writing configuration", 40, [&] {
        shownAt = Form().ProgressBar->value() * 100 / Form().ProgressBar->maximum();
        percent = Form().PercentLabel->text().toStdString();
        status = Status();
        SaveShot(Form(), "window-downloading");
    });
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, Shown::WarnMsgDlg);
    EXPECT_EQ(dialogs.shown[0].text, AsShown(LoadString(24)));
    EXPECT_GE(shownAt, 40);
    EXPECT_LT(shownAt, 100);
    EXPECT_EQ(percent, std::to_string(shownAt) + "%");
    EXPECT_EQ(status, "Writing configuration");
    EXPECT_EQ(Status(), "Finished");
    EXPECT_FALSE(Form().Download->isEnabled()) << "the next download needs a new preparation";
    EXPECT_FALSE(HasBackup());
    int error = -1;
    const auto after = ModemFiles(&error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ModemRad(), "F 2345678");
    EXPECT_NE(after, before);

    // Firmware alone: the configuration box emptied, a new RAD number typed.
    sim->PowerCycle();
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ClearAndLeave(Form().ConfigText);
    EXPECT_FALSE(Core().ConfigSelected);
    ChooseFirmware(Install() / "FIRMWARE.FLA");
    EXPECT_EQ(Form().FirmwareText->text(), "FIRMWARE.FLA");
    TypeRad("3456789");
    sim->ClearRecord();
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].text, AsShown(LoadString(75)));
    EXPECT_EQ(ModemRad(), "F 3456789");
    EXPECT_GT(sim->Record().erases, 0);
    EXPECT_FALSE(HasBackup());
    EXPECT_EQ(Status(), "Finished");
}

// A download that fails on the line leaves backup.rcf; every other download is then
// refused with text 83, and downloading backup.rcf itself puts the old configuration
// back exactly and removes the file.
TEST_F(WindowE2eTest, AFailedDownloadLeavesABackupThatRestoresTheModem) {
    StartModem(SimMode::BootLoader);
    const auto before = ModemFiles();
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("2345678");
    modemsim::FaultOptions fault;
    fault.powerLossAfterWriteBytes = 2000;
    sim->SetFaults(fault);
    Click(Form().Download);
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(BoxText().rfind(LoadString(19), 0), 0u) << BoxText();
    ASSERT_TRUE(HasBackup());
    EXPECT_NE(Status(), "Finished");
    sim->SetFaults({});

    sim->PowerCycle();
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    const Bytes damagedA = sim->VolumeA(), damagedB = sim->VolumeB();
    Click(Form().Download);
    ASSERT_EQ(desktop.BoxCount(), 2u);
    EXPECT_EQ(BoxText(), LoadString(83));
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
    EXPECT_EQ(sim->VolumeA(), damagedA);
    EXPECT_EQ(sim->VolumeB(), damagedB);

    sim->PowerCycle();
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    RestoreTheBackup();
    // The RAD number stays as the modem has it: the one the failed download had
    // already written.
    int error = -1;
    auto after = ModemFiles(&error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(after["SN10"], "F 2345678\n");
    ExpectSameBesidesRad(after, before);
}

// An RSx modem is left to the binary-protocol library: in configuration download
// mode the notice 86 and a configuration; in firmware download mode the notice 87,
// firmware, and Java code with its header.
TEST_F(WindowE2eTest, AnRsxModemInBothDownloadModes) {
    modemsim::SimOptions options;
    options.rad = 2345678;
    options.model = "RSM70";
    StartModem(SimMode::RsxConfig, options);
    OpenWindow();
    dialogs.whileShown = [&](QDialog& box) { SaveShotWithBox(Form(), box, "window-rsx-notice"); };
    ChoosePort("COM 1");
    dialogs.whileShown = nullptr;
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    EXPECT_EQ(Connection(), "Radio modem RSx connected");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, Shown::MsgBox);
    EXPECT_EQ(dialogs.shown[0].text, AsShown(LoadString(86)));
    EXPECT_FALSE(Form().SelectFirmware->isEnabled());
    EXPECT_FALSE(Form().FirmwareText->isEnabled());
    EXPECT_TRUE(Form().SelectConfig->isEnabled());
    EXPECT_EQ(Form().RadSpin->text(), "2345678") << "the RSx modem's RAD number is read";
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();

    ChooseConfig(Install() / "sample.rcf");
    TypeRad("3456789");
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    EXPECT_EQ(sim->RsxConfigStores(), 1u);
    const Bytes stored = sim->RsxVolumeA();
    const std::string storedText(stored.begin(), stored.end());
    EXPECT_NE(storedText.find("F 3456789"), std::string::npos) << "the RAD number goes in with the configuration";
    EXPECT_EQ(Status(), "Finished");
    EXPECT_FALSE(HasBackup());

    // Firmware download mode; the notice this time with "do not show again" ticked.
    sim->SetMode(SimMode::RsxFirmware);
    dialogs.Queue(DialogAnswer::OkHideNext);
    Click(Form().Retry);
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 3u);
    EXPECT_EQ(dialogs.shown[2].kind, Shown::MsgBox);
    EXPECT_EQ(dialogs.shown[2].text, AsShown(LoadString(87)));
    EXPECT_EQ(apptest::TempRegistry::Get(app::kMsgBoxValue), "hide");
    for (QWidget* w : std::initializer_list<QWidget*>{Form().SelectConfig, Form().ConfigText, Form().RadSpin,
                                                     Form().UpDown})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(Form().SelectFirmware->isEnabled());

    ChooseFirmware(Install() / "FIRMWARE.FLA");
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    const std::string fla = Slurp(Install() / "FIRMWARE.FLA");
    EXPECT_EQ(sim->RsxFirmware(), Bytes(fla.begin(), fla.end()));
    EXPECT_EQ(Status(), "Finished");
    EXPECT_TRUE(Form().Download->isEnabled()) << "after RSx firmware the next download needs no preparation";

    std::string jar(65536, '\0');
    for (std::size_t i = 0; i < jar.size(); ++i)
        jar[i] = static_cast<char>(i * 7 + 3);
    { std::ofstream(Install() / "App.jar", std::ios::binary) << jar; }
    ChooseFirmware(Install() / "App.jar");
    EXPECT_TRUE(Core().JavaSelected);
    EXPECT_EQ(Form().FirmwareText->text(), "App.jar");
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    EXPECT_EQ(sim->RsxFlashRead(kJavaCodeAddress, jar.size()), Bytes(jar.begin(), jar.end()));
    EXPECT_EQ(sim->RsxFlashRead(kJavaHeaderAddress, 6), (Bytes{0x10, 0x00, 0x00, 0x10, 0xFF, 0xFF}));
    EXPECT_EQ(Status(), "Finished");
    EXPECT_EQ(dialogs.shown.size(), 5u) << "no notice after \"do not show again\"";
}

// The user chooses the port again while a download runs and agrees to stop it
// (text 80, OK): the download unwinds, then the modem is prepared anew. Nothing
// touches the old modem control once it is gone (the sanitizer build checks this).
TEST_F(WindowE2eTest, InterruptingADownloadPreparesAnew) {
    StartModem(SimMode::BootLoader);
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    const Bytes volumeA = sim->VolumeA(), volumeB = sim->VolumeB();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("2345678");
    bool interrupted = false;
    WhenProgress("Reading configuration", 30, [&] {
        desktop.QueueAnswer(platform::IDOK);
        ChoosePort("COM 1");
        // The modem is switched off and on for the new preparation.
        sim->PowerCycle();
        interrupted = true;
    });
    Click(Form().Download);
    ASSERT_TRUE(interrupted);
    ASSERT_EQ(desktop.BoxCount(), 1u) << LastBoxOr();
    EXPECT_EQ(desktop.Boxes()[0].text, LoadString(80));
    EXPECT_EQ(desktop.Boxes()[0].caption, std::optional<std::string>("Warning"));
    EXPECT_EQ(desktop.Boxes()[0].answer, platform::IDOK);
    EXPECT_TRUE(Prepared()) << "prepared anew after the download stopped";
    EXPECT_EQ(Connection(), "Serial modem connected");
    EXPECT_EQ(Status(), "Finished");
    EXPECT_TRUE(Form().Download->isEnabled());
    EXPECT_FALSE(Core().Busy);
    EXPECT_FALSE(HasBackup());
    EXPECT_EQ(sim->VolumeA(), volumeA);
    EXPECT_EQ(sim->VolumeB(), volumeB);
}

// Closing the window while a download runs asks text 80; OK ends the program once
// the download has unwound. The window is destroyed only then (the sanitizer build
// checks that nothing touches it or the modem control afterwards).
TEST_F(WindowE2eTest, ClosingTheWindowDuringADownload) {
    StartModem(SimMode::BootLoader);
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("2345678");
    bool closed = false;
    WhenProgress("Writing configuration", 30, [&] {
        desktop.QueueAnswer(platform::IDCANCEL);
        EXPECT_FALSE(Form().close()) << "Cancel keeps the window and the download";
        desktop.QueueAnswer(platform::IDOK);
        closed = Form().close();
    });
    Click(Form().Download);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(platform::QuitRequested());
    EXPECT_FALSE(Form().isVisible());
    EXPECT_FALSE(Core().Busy);
    // Stopped quietly: only the two questions; the backup of the half-written
    // modem stays for the next start.
    ASSERT_EQ(desktop.BoxCount(), 2u) << LastBoxOr();
    EXPECT_EQ(desktop.Boxes()[1].text, LoadString(80));
    EXPECT_TRUE(HasBackup());
    EXPECT_NE(Status(), "Finished");
    CloseWindow();
    EXPECT_TRUE(HasBackup());
}

// A modem that cannot tell whether it is an RKx or an RLx: the user names the model
// in the window's question, and the data file's entry for that model goes in.
TEST_F(WindowE2eTest, TheUserNamesAnAmbiguousModel) {
    modemsim::SimOptions options;
    options.model = "QRM50"; // no family in the answer: the identity byte decides
    options.modelByte = 5;   // RKx or RLx, model 50
    StartModem(SimMode::BootLoader, options);
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("2345678");
    dialogs.Queue(DialogAnswer::Yes);
    dialogs.Queue(DialogAnswer::Choose, "RLA");
    Click(Form().Download);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].kind, Shown::SelectModem);
    EXPECT_EQ(dialogs.shown[1].text, AsShown(LoadString(90)));
    EXPECT_EQ(dialogs.shown[1].choices, (std::vector<std::string>{"RKA", "RLA"}));
    EXPECT_EQ(Status(), "Finished");
    bool named = false;
    for (const auto& [name, text] : ModemFiles())
        named = named || text.find("Norvane RLx 50 standard") != std::string::npos;
    EXPECT_TRUE(named) << "the entry of the model the user named";
    EXPECT_EQ(ModemRad(), "F 2345678");
}

// The user chooses the port again while the modem is still being prepared and
// agrees to stop: the first preparation unwinds, the second one prepares it.
TEST_F(WindowE2eTest, ChoosingThePortAgainDuringAPreparation) {
    StartModem(SimMode::BootLoader);
    OpenWindow();
    bool again = false;
    std::string statusThen;
    QTimer::singleShot(0, &Form(), [&] {
        statusThen = Status();
        desktop.QueueAnswer(platform::IDOK);
        ChoosePort("COM 1");
        sim->PowerCycle();
        again = true;
    });
    ChoosePort("COM 1");
    ASSERT_TRUE(again);
    EXPECT_EQ(statusThen, "Detecting modem");
    ASSERT_GE(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].text, LoadString(80));
    EXPECT_EQ(desktop.BoxCount(), 1u) << LastBoxOr();
    EXPECT_TRUE(Prepared()) << LastBoxOr();
    EXPECT_EQ(Status(), "Finished");
    EXPECT_FALSE(Core().Busy);
}

} // namespace
