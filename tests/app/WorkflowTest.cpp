// The main window's workflows without widgets: the window's logic with a recording
// window, the scripted desktop answering every box, and the simulated modem on a
// pseudo-terminal mapped as COM 1.
#include "AppTestSupport.h"
#include "ComModem.h"
#include "FakeFormControls.h"
#include "ModemFiles.h"
#include "Simulator.h"

#include "app/DataFileWriter.h"
#include "app/JavaHeaderFile.h"
#include "app/QuarnelFormCore.h"
#include "app/WorkflowTexts.h"
#include "binprotocol/peer/BinPeer.h"
#include "config/CfgFileStream.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/File.h"
#include "errors/ErrorMgr.h"
#include "platform/AtomicFile.h"
#include "platform/FixedPaths.h"
#include "platform/StringTable.h"
#include "protocol/ProtocolState.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using modemsim::SimMode;
using Bytes = std::vector<std::uint8_t>;
using platform::LoadString;

std::string DataDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return std::string(build && *build ? build : QUARNEL_TEST_BUILD_DIR) + "/data";
}

using quarneltest::FilesOfVolumes;
using quarneltest::LineOf;
using quarneltest::Slurp;

// A window whose progress can set off an action of the user, as a click would
// while a workflow runs.
class HookedControls : public FakeFormControls {
public:
    void SetProgress(int position, int maximum) override {
        FakeFormControls::SetProgress(position, maximum);
        if (everyProgress) everyProgress();
        if (onProgress && position >= triggerAt && panels[kStatusPanel] == triggerStatus) {
            auto f = std::move(onProgress);
            onProgress = nullptr;
            f();
        }
    }
    std::function<void()> onProgress;
    // Runs at every progress message.
    std::function<void()> everyProgress;
    int triggerAt = 30;
    std::string triggerStatus;
};

class WorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        errors::ResetForTesting();
        install = registry.Dir() / "install";
        fs::create_directories(install);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"})
            fs::copy_file(fs::path(DataDir()) / f, install / f);
        registry.Install(install.string());
        core = std::make_unique<QuarnelFormCore>(controls);
        core->Construct();
    }
    void TearDown() override {
        core.reset();
        if (sim) sim->Stop();
        ::unsetenv("QUARNEL_COM1");
        quarneltest::ForgetTheLines();
        platform::ResetMessagesForTesting();
    }

    modemsim::Simulator& StartSim(SimMode mode, modemsim::SimOptions options = {}) {
        options.mode = mode;
        sim = quarneltest::StartComModem(options);
        return *sim;
    }
    void Choose(const std::string& entry) {
        controls.SetText(FormControl::PortNr, entry);
        core->PortNrChange();
    }
    void ChooseConfig(const fs::path& p) {
        desktop.QueueOpenAnswer(p.string());
        core->SelectConfigClick();
    }
    void ChooseFirmware(const fs::path& p) {
        desktop.QueueOpenAnswer(p.string());
        core->SelectFirmwareClick();
    }
    void Download(const std::string& rad) {
        controls.SetText(FormControl::RadSpin, rad);
        core->DownloadClick();
    }
    std::string Text(FormControl c) { return controls.Text(c); }
    bool HasBackup() { return fs::exists(install / "backup.rcf"); }
    std::map<std::string, std::string> ModemFiles(int* error = nullptr) {
        return FilesOfVolumes(sim->VolumeA(), sim->VolumeB(), error);
    }
    std::string ModemRad() {
        const auto files = ModemFiles();
        return files.count("SN10") ? LineOf(files.at("SN10"), 1) : "";
    }
    std::vector<std::string> BoxTexts() {
        std::vector<std::string> out;
        for (const auto& b : desktop.Boxes())
            out.push_back(b.text);
        return out;
    }

    apptest::TempRegistry registry;
    platform::ScriptedDesktop desktop;
    HookedControls controls;
    fs::path install;
    std::unique_ptr<modemsim::Simulator> sim;
    std::unique_ptr<QuarnelFormCore> core;
};

TEST_F(WorkflowTest, PrepareTheSamePortAgainAndRetry) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(Text(FormControl::ConnectionStatus), "Serial modem connected");
    EXPECT_TRUE(controls.IsEnabled(FormControl::Download));
    EXPECT_TRUE(controls.IsEnabled(FormControl::Retry));
    EXPECT_TRUE(controls.IsVisible(FormControl::ModemConnected));
    EXPECT_FALSE(controls.IsVisible(FormControl::NoModemConnected));
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
    EXPECT_EQ(core->CurrentControl, core->SerialControl.get());
    EXPECT_FALSE(core->Busy);
    EXPECT_FALSE(desktop.BusyCursor());
    EXPECT_EQ(desktop.BoxCount(), 0u);
    // The port is held by the prepared modem: the RAD number is not read.
    EXPECT_EQ(Text(FormControl::RadSpin), "0");

    Choose("COM 1");
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Radio modem already prepared and connected");
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Information"));
    EXPECT_EQ(desktop.LastBox().flags & platform::MB_ICONMASK, platform::MB_ICONEXCLAMATION);
    EXPECT_TRUE(core->ModemReady);

    // Retry prepares anew: the modem is already in service mode and is booted again.
    const std::size_t boots = sim->Record().bootRuns.size();
    sim->PowerCycle();
    core->RetryClick();
    EXPECT_TRUE(core->ModemReady);
    EXPECT_NE(core->CurrentControl, nullptr);
    EXPECT_GT(sim->Record().bootRuns.size(), boots);
    EXPECT_EQ(desktop.BoxCount(), 1u);
}

// The window goes on while a port is being detected. Choosing the port again then
// (and agreeing to interrupt) prepares anew at once: the modem found by the first
// detection is not booted first.
TEST_F(WorkflowTest, ChoosingThePortAgainDuringTheDetectionPreparesAnew) {
    StartSim(SimMode::BootLoader);
    struct Clicker : platform::MessageWindow {
        void HandleMessage(const platform::Message&) override { click(); }
        std::function<void()> click;
    } user;
    bool clicked = false;
    user.click = [&] {
        EXPECT_TRUE(core->Busy) << "the detection runs";
        EXPECT_TRUE(sim->Record().bootRuns.empty());
        desktop.QueueAnswer(platform::IDOK);
        Choose("COM 1");
        clicked = true;
    };
    platform::PostMessage(user.Handle(), 0x7F01, 0, 0);
    Choose("COM 1");
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(core->ModemReady) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].text, LoadString(80));
    EXPECT_EQ(Text(FormControl::ConnectionStatus), "Serial modem connected");
    EXPECT_EQ(sim->Record().bootRuns.size(), 2u) << "booted once, by the second preparation";
    EXPECT_FALSE(core->Busy);
}

TEST_F(WorkflowTest, QtalModemAndPcCardFailCleanly) {
    StartSim(SimMode::Qtal);
    Choose("COM 1");
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, LoadString(76) + LoadString(88));
    EXPECT_EQ(desktop.LastBox().caption, std::nullopt);
    EXPECT_FALSE(core->ModemReady);
    EXPECT_TRUE(controls.IsEnabled(FormControl::Retry));
    EXPECT_FALSE(controls.IsEnabled(FormControl::Download));
    EXPECT_EQ(Text(FormControl::ConnectionStatus), QuarnelFormCore::kNoModemText);
    EXPECT_EQ(core->PreparedPort, "COM 1");

    Choose("PC-Card");
    ASSERT_EQ(desktop.BoxCount(), 2u);
    EXPECT_EQ(desktop.LastBox().text.rfind(LoadString(12), 0), 0u) << desktop.LastBox().text;
    EXPECT_FALSE(core->ModemReady);
    EXPECT_EQ(core->CurrentControl, nullptr);
    core->RetryClick();
    EXPECT_EQ(desktop.BoxCount(), 3u);
    EXPECT_FALSE(core->ModemReady);
}

TEST_F(WorkflowTest, RsxModesRestrictTheChoicesAndShowTheirNotice) {
    modemsim::SimOptions o;
    o.rad = 2345678;
    o.model = "RSM70";
    StartSim(SimMode::RsxConfig, o);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    EXPECT_TRUE(core->RsxModem);
    EXPECT_EQ(Text(FormControl::ConnectionStatus), "Radio modem RSx connected");
    EXPECT_FALSE(controls.IsEnabled(FormControl::SelectFirmware));
    EXPECT_FALSE(controls.IsEnabled(FormControl::FirmwareText));
    EXPECT_TRUE(controls.IsEnabled(FormControl::SelectConfig));
    ASSERT_EQ(controls.dialogs.size(), 1u);
    EXPECT_EQ(controls.dialogs[0].kind, FakeFormControls::DialogCall::MsgBox);
    EXPECT_EQ(controls.dialogs[0].text, LoadString(86));
    EXPECT_EQ(registry.Get(app::kMsgBoxValue), "show");
    // The RSx modem's port is free: its RAD number is shown.
    EXPECT_EQ(Text(FormControl::RadSpin), "2345678");

    // A configuration through the library, with the RAD number.
    ChooseConfig(install / "sample.rcf");
    Download("3456789");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(sim->RsxConfigStores(), 1u);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
    EXPECT_FALSE(HasBackup());

    // Firmware download mode, with the notice switched off.
    registry.Set(app::kMsgBoxValue, "hide");
    sim->SetMode(SimMode::RsxFirmware);
    core->RetryClick();
    ASSERT_TRUE(core->ModemReady);
    for (const auto& d : controls.dialogs)
        EXPECT_NE(d.text, LoadString(87));
    for (FormControl c : {FormControl::SelectConfig, FormControl::ConfigText, FormControl::RadSpin,
                          FormControl::UpDown})
        EXPECT_FALSE(controls.IsEnabled(c)) << FormControlName(c);
    EXPECT_TRUE(controls.IsEnabled(FormControl::SelectFirmware));
}

TEST_F(WorkflowTest, RsxFirmwareAndJavaDownloads) {
    modemsim::SimOptions o;
    o.model = "RSM70";
    StartSim(SimMode::RsxFirmware, o);
    registry.Set(app::kMsgBoxValue, "hide");
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);

    ChooseFirmware(install / "FIRMWARE.FLA");
    EXPECT_TRUE(core->FirmwareSelected);
    EXPECT_EQ(Text(FormControl::FirmwareText), "FIRMWARE.FLA");
    EXPECT_EQ(registry.Get(app::kFirmwareLoadPathValue), install.string() + "/");
    Download("0"); // the RAD entry is off in this mode
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    const std::string fla = Slurp(install / "FIRMWARE.FLA");
    EXPECT_EQ(sim->RsxFirmware(), Bytes(fla.begin(), fla.end()));
    EXPECT_TRUE(controls.IsEnabled(FormControl::Download));
    ASSERT_EQ(controls.dialogs.size(), 1u);
    EXPECT_EQ(controls.dialogs[0].kind, FakeFormControls::DialogCall::WarnMsgDlg);
    EXPECT_EQ(controls.dialogs[0].text, LoadString(75));

    // Java code of one sector: the code from 0x100000, its header in sector 31.
    std::string jar(65536, '\0');
    for (std::size_t i = 0; i < jar.size(); ++i)
        jar[i] = static_cast<char>(i * 7 + 3);
    { std::ofstream(install / "App.jar", std::ios::binary) << jar; }
    ChooseFirmware(install / "App.jar");
    EXPECT_TRUE(core->JavaSelected);
    EXPECT_FALSE(core->FirmwareSelected);
    Download("0");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(sim->RsxFlashRead(kJavaCodeAddress, jar.size()), Bytes(jar.begin(), jar.end()));
    EXPECT_EQ(sim->RsxFlashRead(kJavaHeaderAddress, 6), (Bytes{0x10, 0x00, 0x00, 0x10, 0xFF, 0xFF}));
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");

    // Refused before the modem is touched: too much Java code, none at all, and a
    // firmware image larger than the library's buffer.
    const Bytes flash = sim->RsxFlash();
    { std::ofstream(install / "big.jar", std::ios::binary) << std::string(kMaxJavaBytes + 1, 'j'); }
    { std::ofstream(install / "empty.jar", std::ios::binary); }
    {
        const std::size_t last = fla.rfind(':');
        const std::string body = fla.substr(fla.find('\n') + 1, last - fla.find('\n') - 1);
        std::ofstream big(install / "BIG.FLA", std::ios::binary);
        big << fla.substr(0, fla.find('\n') + 1);
        for (std::size_t n = 0; n < 1000000; n += body.size())
            big << body;
        big << fla.substr(last);
    }
    struct Case {
        const char* file;
        std::string text;
    };
    const Case cases[] = {{"big.jar", "Jarfile to big"},
                          {"empty.jar", "The Jarfile is empty"},
                          {"BIG.FLA", LoadString(23) + "The firmware file is larger than 1000000 bytes."}};
    for (const Case& c : cases) {
        desktop.Clear();
        ChooseFirmware(install / c.file);
        Download("0");
        EXPECT_TRUE(core->WorkflowFailed) << c.file;
        EXPECT_EQ(desktop.LastBox().text, c.text) << c.file;
    }
    EXPECT_EQ(sim->RsxFlash(), flash);
}

// The Java header goes in from a file of this run alone: a stale read-only header
// file where earlier versions put theirs is never programmed, the run leaves no file
// behind, and where the header cannot be written the step stops with the library's
// error before the modem is touched.
TEST_F(WorkflowTest, JavaHeaderComesFromThisRunAlone) {
    modemsim::SimOptions o;
    o.model = "RSM70";
    StartSim(SimMode::RsxFirmware, o);
    registry.Set(app::kMsgBoxValue, "hide");
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    const std::string stale = platform::MapFixedPath("C:\\Temp\\JarFile.bin");
    ASSERT_FALSE(stale.empty());
    const std::string staleBytes("\x10\x00\x00\x1E\xFF\xFF", 6);
    { std::ofstream(stale, std::ios::binary) << staleBytes; }
    fs::permissions(stale, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path tmp = registry.Dir() / "tmp";
    fs::create_directories(tmp);
    const char* before = std::getenv("TMPDIR");
    const std::string savedTmp = before ? before : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    { std::ofstream(install / "App.jar", std::ios::binary) << std::string(3 * 65536 + 5, 'j'); }
    ChooseFirmware(install / "App.jar");
    Download("0");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(sim->RsxFlashRead(kJavaHeaderAddress, 6), (Bytes{0x10, 0x00, 0x00, 0x13, 0x00, 0x04}));
    EXPECT_TRUE(fs::is_empty(tmp)) << "the header's folder was left behind";
    EXPECT_EQ(Slurp(stale), staleBytes);

    // No folder of its own can be made for the header.
    ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
    const Bytes flash = sim->RsxFlash();
    desktop.Clear();
    Download("0");
    if (savedTmp.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    EXPECT_TRUE(core->WorkflowFailed);
    ASSERT_GE(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, LoadString(23) + LoadString(84));
    EXPECT_EQ(sim->RsxFlash(), flash);
}

TEST_F(WorkflowTest, DownloadWithRadThenReadBack) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    ChooseConfig(install / "sample.rcf");
    EXPECT_EQ(Text(FormControl::ConfigText), "sample.rcf");
    EXPECT_EQ(controls.Hint(FormControl::ConfigText), (install / "sample.rcf").string());
    EXPECT_EQ(registry.Get(app::kConfigLoadPathValue), install.string() + "/");
    ASSERT_EQ(desktop.Dialogs().size(), 1u);
    EXPECT_EQ(desktop.Dialogs()[0].options.title, "Select an RCF file");
    EXPECT_EQ(desktop.Dialogs()[0].options.initialDir, install.string());

    const auto before = ModemFiles();
    Download("2345678");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(desktop.BoxCount(), 0u);
    ASSERT_EQ(controls.dialogs.size(), 1u);
    EXPECT_EQ(controls.dialogs[0].text, LoadString(24));
    EXPECT_EQ(ModemRad(), "F 2345678");
    EXPECT_NE(ModemFiles(), before);
    EXPECT_FALSE(HasBackup());
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
    EXPECT_FALSE(controls.IsEnabled(FormControl::Download));
    EXPECT_TRUE(core->Proceed);
    EXPECT_EQ(core->Config, nullptr);
    // The status texts of the steps, in order.
    auto at = [&](const std::string& s) {
        return std::find(controls.statusHistory.begin(), controls.statusHistory.end(), s) -
               controls.statusHistory.begin();
    };
    EXPECT_LT(at("Reading configuration"), at("Writing configuration"));
    EXPECT_LT(at("Writing configuration"), at("Validating configuration"));
    EXPECT_LT(static_cast<std::size_t>(at("Validating configuration")), controls.statusHistory.size());
}

TEST_F(WorkflowTest, TheChecksBeforeAnyDownload) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();

    // Nothing chosen.
    Download("2345678");
    EXPECT_EQ(desktop.LastBox().text, LoadString(82));
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
    EXPECT_FALSE(controls.IsEnabled(FormControl::Download));

    ChooseConfig(install / "sample.rcf");
    struct Case {
        const char* rad;
        std::string text;
        bool downloadEnabled;
    };
    const Case cases[] = {{"99999", LoadString(81), true},
                          {"16777216", LoadString(81), true}, // more than the modem's RAD file takes
                          {"0", LoadString(81), true},
                          {"12ab", "'12ab' is not a valid integer value", false}};
    for (const Case& c : cases) {
        desktop.Clear();
        controls.SetEnabled(FormControl::Download, true);
        Download(c.rad);
        ASSERT_EQ(desktop.BoxCount(), 1u) << c.rad;
        EXPECT_EQ(desktop.LastBox().text, c.text) << c.rad;
        EXPECT_EQ(controls.IsEnabled(FormControl::Download), c.downloadEnabled) << c.rad;
        EXPECT_TRUE(core->WorkflowFailed);
        EXPECT_TRUE(core->Proceed);
    }
    // The warning answered No (modal result 1): nothing written, no question after.
    desktop.Clear();
    controls.dialogResults.push_back(mrOk);
    Download("100000");
    EXPECT_TRUE(core->WorkflowFailed);
    EXPECT_EQ(desktop.BoxCount(), 0u);
    // A Java file for a modem that runs none: refused, nothing else goes in its place.
    core->ConfigSelected = false;
    { std::ofstream(install / "App.jar", std::ios::binary) << "jar"; }
    ChooseFirmware(install / "App.jar");
    Download("100000");
    EXPECT_TRUE(core->WorkflowFailed);
    EXPECT_EQ(desktop.LastBox().text.rfind("Java code can only be downloaded into an RSx modem.", 0), 0u);
    EXPECT_EQ(sim->VolumeA(), a);
    EXPECT_EQ(sim->VolumeB(), b);
    EXPECT_FALSE(HasBackup());
}

// A download that fails on the line leaves backup.rcf; every other download is then
// refused with text 83, and choosing backup.rcf writes the old configuration back.
TEST_F(WorkflowTest, AFailedDownloadLeavesABackupThatRestoresTheModem) {
    StartSim(SimMode::BootLoader);
    const auto before = ModemFiles();
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    ChooseConfig(install / "sample.rcf");
    modemsim::FaultOptions f;
    f.powerLossAfterWriteBytes = 2000;
    sim->SetFaults(f);
    Download("2345678");
    EXPECT_TRUE(core->WorkflowFailed);
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text.rfind(LoadString(19), 0), 0u) << desktop.LastBox().text;
    ASSERT_TRUE(HasBackup());
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor((install / "backup.rcf").string())));
    sim->SetFaults({});

    sim->PowerCycle();
    core->RetryClick();
    ASSERT_TRUE(core->ModemReady);
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();
    Download("2345678");
    EXPECT_EQ(desktop.LastBox().text, LoadString(83));
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
    EXPECT_EQ(sim->VolumeA(), a);
    EXPECT_EQ(sim->VolumeB(), b);

    // Firmware without a configuration writes the RAD number first: stopped by the
    // backup too, before any firmware goes in.
    core->ConfigSelected = false;
    ChooseFirmware(install / "FIRMWARE.FLA");
    desktop.Clear();
    Download("2345678");
    EXPECT_EQ(desktop.LastBox().text, LoadString(83));
    EXPECT_EQ(sim->Record().erases, 0);

    core->FirmwareSelected = false;
    ChooseConfig(install / "backup.rcf");
    desktop.Clear();
    controls.dialogs.clear();
    Download("2345678");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    ASSERT_FALSE(controls.dialogs.empty());
    EXPECT_EQ(controls.dialogs.back().text, LoadString(49));
    EXPECT_FALSE(HasBackup());
    // The modem's own RAD number is no part of a data file: it stays as the modem has it.
    int error = -1;
    auto after = ModemFiles(&error);
    auto expected = before;
    after.erase("SN10");
    expected.erase("SN10");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
}

// A modem that cannot tell its model exactly: the restore asks for it as a download
// does. The backup need not come from the modem now on the port: a model it holds no
// entry for stops the restore with the data file's error, and modem and backup stay
// as they are; the backup's own model then restores it.
TEST_F(WorkflowTest, ARestoreOntoAnAmbiguousModemAsksTheModel) {
    modemsim::SimOptions options;
    options.model = "QRM50"; // no family in the answer: the identity byte decides
    options.modelByte = 5;   // RKx or RLx, model 50
    StartSim(SimMode::BootLoader, options);
    const auto before = ModemFiles();
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    ChooseConfig(install / "sample.rcf");
    controls.selectAnswers = {"RLA"};
    modemsim::FaultOptions f;
    f.powerLossAfterWriteBytes = 2000;
    sim->SetFaults(f);
    Download("2345678");
    ASSERT_TRUE(HasBackup()) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    sim->SetFaults({});
    sim->PowerCycle();
    core->RetryClick();
    ASSERT_TRUE(core->ModemReady);
    const std::string backup = Slurp(install / "backup.rcf");
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();

    ChooseConfig(install / "backup.rcf");
    desktop.Clear();
    controls.dialogs.clear();
    controls.selectAnswers = {"RKA"};
    Download("2345678");
    EXPECT_TRUE(core->WorkflowFailed);
    std::vector<std::vector<std::string>> asked;
    for (const auto& d : controls.dialogs)
        if (d.kind == FakeFormControls::DialogCall::SelectModem) asked.push_back(d.choices);
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"RKA", "RLA"}}));
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text.rfind(LoadString(app::kTxtNoDataForModel), 0), 0u) << desktop.LastBox().text;
    ASSERT_TRUE(HasBackup());
    EXPECT_EQ(Slurp(install / "backup.rcf"), backup);
    EXPECT_EQ(sim->VolumeA(), a);
    EXPECT_EQ(sim->VolumeB(), b);

    sim->PowerCycle();
    core->RetryClick();
    ASSERT_TRUE(core->ModemReady);
    desktop.Clear();
    controls.selectAnswers = {"RLA"};
    Download("2345678");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_FALSE(HasBackup());
    int error = -1;
    auto after = ModemFiles(&error);
    EXPECT_EQ(error, 0);
    auto expected = before;
    after.erase("SN10");
    expected.erase("SN10");
    EXPECT_EQ(after, expected) << "the backup's configuration went back in";
}

TEST_F(WorkflowTest, FirmwareWithoutAConfigurationWritesTheRadNumberFirst) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    ChooseFirmware(install / "FIRMWARE.FLA");
    Download("3456789");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(ModemRad(), "F 3456789");
    EXPECT_GT(sim->Record().erases, 0);
    EXPECT_FALSE(HasBackup());
    EXPECT_EQ(controls.dialogs.back().text, LoadString(75));
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
}

// The user changes the port while a download runs and agrees to stop it: the
// download unwinds first, then the new preparation runs. Nothing touches the old
// modem control after it is gone (the sanitizer build checks this).
TEST_F(WorkflowTest, InterruptingADownloadStopsItBeforeTheNewPreparation) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    ChooseConfig(install / "sample.rcf");
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();

    struct Case {
        const char* during;
        int answer;
    };
    for (const Case c : {Case{"Reading configuration", platform::IDCANCEL},
                         Case{"Reading configuration", platform::IDOK}}) {
        desktop.Clear();
        const ModemControl* old = core->CurrentControl;
        bool asked = false;
        controls.triggerStatus = c.during;
        controls.onProgress = [&] {
            desktop.QueueAnswer(c.answer);
            Choose("COM 1");
            asked = true;
            // Stopped: the modem is switched off and on for the new preparation.
            if (c.answer == platform::IDOK) sim->PowerCycle();
            // Nothing is prepared while the download still runs.
            EXPECT_EQ(core->CurrentControl, old);
        };
        Download("2345678");
        ASSERT_TRUE(asked) << c.during;
        ASSERT_GE(desktop.BoxCount(), 1u);
        EXPECT_EQ(desktop.Boxes()[0].text, LoadString(80));
        EXPECT_EQ(desktop.Boxes()[0].caption, std::optional<std::string>("Warning"));
        if (c.answer == platform::IDCANCEL) {
            // The download went on to its end.
            EXPECT_FALSE(core->WorkflowFailed);
            EXPECT_EQ(ModemRad(), "F 2345678");
            EXPECT_EQ(core->CurrentControl, old);
            sim->PowerCycle();
            sim->WriteMemory(0x20400, a);
            sim->WriteMemory(0x21400, b);
            core->RetryClick();
        } else {
            // Stopped quietly, then prepared anew.
            EXPECT_EQ(desktop.BoxCount(), 1u) << desktop.LastBox().text;
            EXPECT_TRUE(core->WorkflowFailed);
            EXPECT_EQ(sim->VolumeA(), a);
            EXPECT_EQ(sim->VolumeB(), b);
            EXPECT_FALSE(HasBackup());
            EXPECT_FALSE(core->StopRequested());
            EXPECT_TRUE(core->Proceed);
            EXPECT_FALSE(core->Busy);
        }
        ASSERT_TRUE(core->ModemReady) << (desktop.BoxCount() ? desktop.LastBox().text : "");
        EXPECT_EQ(Text(FormControl::ConnectionStatus), "Serial modem connected");
    }
    // The next download runs as usual on the new preparation.
    desktop.Clear();
    Download("2345678");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(ModemRad(), "F 2345678");
}

TEST_F(WorkflowTest, ModelQuestionAndRadArrows) {
    struct Case {
        std::uint16_t code;
        const char* choice;
        std::uint16_t result;
        std::size_t offered;
    };
    const Case cases[] = {{0x0005, "RLA", 0x3202, 2}, {0x0005, "", 0x3202, 2},  {0x0005, "RKA", 0x3201, 2},
                          {0x0008, "RKD", 0x5A01, 2}, {0x000A, "RWC", 0x4604, 12}, {0x000A, "", 0x000A, 12},
                          {0x3C01, "", 0x3C01, 0}};
    for (const Case& c : cases) {
        controls.dialogs.clear();
        controls.selectAnswers.push_back(c.choice);
        EXPECT_EQ(core->AskModelCode(c.code), c.result) << c.code << " " << c.choice;
        ASSERT_EQ(controls.dialogs.size(), c.offered ? 1u : 0u);
        if (c.offered) {
            EXPECT_EQ(controls.dialogs[0].choices.size(), c.offered);
            EXPECT_EQ(controls.dialogs[0].text, LoadString(90));
        }
        controls.selectAnswers.clear();
    }
    controls.SetText(FormControl::RadSpin, "16777216");
    core->UpDownClick(true);
    EXPECT_EQ(Text(FormControl::RadSpin), "16777216");
    controls.SetText(FormControl::RadSpin, "0");
    core->UpDownClick(false);
    EXPECT_EQ(Text(FormControl::RadSpin), "0");
    core->UpDownClick(true);
    EXPECT_EQ(Text(FormControl::RadSpin), "1");
    controls.SetText(FormControl::RadSpin, "");
    core->RadSpinChange();
    EXPECT_EQ(Text(FormControl::RadSpin), "0");
    // A file ending in "fla" in any case is firmware; anything else Java code.
    for (const char* name : {"QTAL.FLA", "x.fla", "x.FlA"}) {
        ChooseFirmware(install / name);
        EXPECT_TRUE(core->FirmwareSelected) << name;
    }
    ChooseFirmware(install / "x.bin");
    EXPECT_TRUE(core->JavaSelected);
    controls.SetText(FormControl::FirmwareText, "");
    core->FirmwareTextExit();
    EXPECT_FALSE(core->JavaSelected || core->FirmwareSelected);
}

// What becomes of backup.rcf when a download ends in each way: it goes only when this
// download made it and is done with it; one that an earlier failure left is never
// deleted, also by a download that went through without making one (the modem's
// volumes failed their verification: the read ends with code 21).
TEST_F(WorkflowTest, WhatBecomesOfBackupRcf) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    const Bytes goodA = sim->VolumeA(), goodB = sim->VolumeB();
    const std::string sample = Slurp(install / "sample.rcf");
    { std::ofstream(install / "damaged.rcf", std::ios::binary) << sample.substr(0, sample.size() - 1); }
    const std::string leftOver = "the backup of an earlier failure";

    enum class After { None, Made, LeftOver };
    struct Case {
        const char* name;
        bool leftOverBackup;
        bool volumesDamaged; // the read ends with code 21: no backup is made
        const char* dataFile;
        unsigned prefix; // the box's text; 0: the download goes through
        After backup;
    } cases[] = {
        {"damaged data file", false, false, "damaged.rcf", app::kTxtReadDataFile, After::None},
        {"data file gone", false, false, "gone.rcf", app::kTxtOpenDataFile, After::Made},
        {"no backup made, written", true, true, "sample.rcf", 0, After::LeftOver},
        {"no backup made, damaged data file", true, true, "damaged.rcf", app::kTxtReadDataFile, After::LeftOver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(install / "backup.rcf");
        if (c.leftOverBackup) std::ofstream(install / "backup.rcf", std::ios::binary) << leftOver;
        sim->WriteMemory(modemsim::kVolumeAAddress, goodA);
        sim->WriteMemory(modemsim::kVolumeBAddress, goodB);
        if (c.volumesDamaged) sim->WriteMemory(modemsim::kVolumeBAddress + 1536, Bytes(1536, 0xFF));
        const fs::path file = install / c.dataFile;
        if (!fs::exists(file)) std::ofstream(file) << "chosen, then removed";
        ChooseConfig(file);
        if (std::string(c.dataFile) == "gone.rcf") fs::remove(file);
        desktop.Clear();
        Download("2345678");
        EXPECT_EQ(core->WorkflowFailed, c.prefix != 0);
        if (c.prefix) {
            ASSERT_EQ(desktop.BoxCount(), 1u);
            EXPECT_EQ(desktop.LastBox().text.rfind(LoadString(c.prefix), 0), 0u) << desktop.LastBox().text;
        } else {
            EXPECT_EQ(desktop.BoxCount(), 0u) << desktop.LastBox().text;
            EXPECT_EQ(ModemRad(), "F 2345678");
        }
        EXPECT_EQ(HasBackup(), c.backup != After::None);
        if (c.backup == After::LeftOver) {
            EXPECT_EQ(Slurp(install / "backup.rcf"), leftOver);
        }
        if (c.backup == After::Made) {
            EXPECT_NE(Slurp(install / "backup.rcf"), leftOver);
        }
        sim->PowerCycle();
        core->RetryClick();
        ASSERT_TRUE(core->ModemReady);
    }
}

// Writing backup.rcf back: a write that fails keeps the file, whatever stopped it; the
// file goes only once the modem holds the restored configuration and showed it on
// reading it back.
TEST_F(WorkflowTest, ARestoreThatFailsKeepsTheBackup) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    const std::string backup = Slurp(install / "sample.rcf");
    struct Case {
        const char* name;
        modemsim::FaultOptions faults; // from the start of the restore
        bool silentWhileWriting;       // the modem stops answering part way through the write
    } cases[] = {
        {"power lost while writing", [] { modemsim::FaultOptions f; f.powerLossAfterWriteBytes = 2000; return f; }(), false},
        {"replies lost while writing", {}, true},
        {"written bytes not kept", [] { modemsim::FaultOptions f; f.keepOldBytes = true; return f; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(install / "backup.rcf", std::ios::binary) << backup; }
        ChooseConfig(install / "backup.rcf");
        sim->SetFaults(c.faults);
        if (c.silentWhileWriting) {
            controls.triggerStatus = "Restoring configuration";
            controls.onProgress = [&] {
                modemsim::FaultOptions f;
                f.silent = true;
                sim->SetFaults(f);
            };
        }
        desktop.Clear();
        Download("2345678");
        controls.onProgress = nullptr;
        sim->SetFaults({});
        EXPECT_TRUE(core->WorkflowFailed);
        ASSERT_GE(desktop.BoxCount(), 1u);
        EXPECT_EQ(desktop.LastBox().text.rfind(LoadString(app::kTxtWriteSettings), 0), 0u) << desktop.LastBox().text;
        ASSERT_TRUE(HasBackup());
        EXPECT_EQ(Slurp(install / "backup.rcf"), backup);
        sim->PowerCycle();
        core->RetryClick();
        ASSERT_TRUE(core->ModemReady);
    }
}

// backup.rcf is there to repair a modem whose configuration was cut short: volumes
// that fail their verification do not stop it going back in.
TEST_F(WorkflowTest, ARestoreRepairsVolumesThatFailTheirVerification) {
    StartSim(SimMode::BootLoader);
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    fs::copy_file(install / "sample.rcf", install / "backup.rcf");
    sim->WriteMemory(modemsim::kVolumeBAddress + 1536, Bytes(1536, 0xFF));
    int error = -1;
    ModemFiles(&error);
    ASSERT_NE(error, 0) << "the volumes fail their verification";
    ChooseConfig(install / "backup.rcf");
    Download("2345678");
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(desktop.BoxCount(), 0u);
    EXPECT_FALSE(HasBackup());
    ModemFiles(&error);
    EXPECT_EQ(error, 0);
}

// Java code of the largest size goes in whole, and its header is written only after
// it: a download cut short never leaves the new header naming code that is not
// there.
TEST_F(WorkflowTest, JavaCodeGoesInBeforeTheHeaderThatNamesIt) {
    modemsim::SimOptions o;
    o.model = "RSM70";
    StartSim(SimMode::RsxFirmware, o);
    registry.Set(app::kMsgBoxValue, "hide");
    Choose("COM 1");
    ASSERT_TRUE(core->ModemReady);
    // An earlier Java program of one sector.
    sim->WithRsx([](binprotocol::BinPeer& peer) {
        auto flash = peer.FlashMutable();
        std::fill(flash.begin() + kJavaCodeAddress, flash.begin() + kJavaCodeAddress + 0x10000, 0xAA);
        const std::uint8_t old[] = {0x10, 0x00, 0x00, 0x10, 0xFF, 0xFF};
        std::copy(old, old + 6, flash.begin() + kJavaHeaderAddress);
    });
    std::string jar(kMaxJavaBytes, '\0');
    for (std::size_t i = 0; i < jar.size(); ++i)
        jar[i] = static_cast<char>(i * 13 + i / 251);
    { std::ofstream(install / "Big.jar", std::ios::binary) << jar; }
    const Bytes newHeader{0x10, 0x00, 0x00, 0x1E, 0xFF, 0xFF}; // code from 0x100000 to 0x1EFFFF
    const Bytes code(jar.begin(), jar.end());

    int observed = 0, beforeHeader = 0;
    bool headerBeforeCode = false;
    controls.everyProgress = [&] {
        ++observed;
        if (sim->RsxFlashRead(kJavaHeaderAddress, 6) != newHeader) {
            ++beforeHeader;
        } else if (!headerBeforeCode && sim->RsxFlashRead(kJavaCodeAddress, code.size()) != code) {
            headerBeforeCode = true;
        }
    };
    ChooseFirmware(install / "Big.jar");
    Download("0");
    controls.everyProgress = nullptr;
    EXPECT_FALSE(core->WorkflowFailed) << (desktop.BoxCount() ? desktop.LastBox().text : "");
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Finished");
    EXPECT_FALSE(headerBeforeCode) << "the header named code that was not all there";
    EXPECT_GT(beforeHeader, 10);
    EXPECT_GT(observed, beforeHeader);
    EXPECT_EQ(sim->RsxFlashRead(kJavaCodeAddress, code.size()), code);
    EXPECT_EQ(sim->RsxFlashRead(kJavaHeaderAddress, 6), newHeader);
}

// The backup is written whole or not at all: a program killed while writing it
// never leaves a truncated backup.rcf.
TEST_F(WorkflowTest, ABackupKilledWhileBeingWrittenIsNeverTruncated) {
    ModemRPxCfg cfg;
    {
        CfgFileStream s((install / "sample.rcf").c_str(), CfgFileStream::ForReading);
        CompoundCfg c;
        ErrorMgr em;
        c.ReadFrom(s);
        ASSERT_EQ(em.Error(), 0);
        ASSERT_GE(c.Count(), 1u);
        cfg = c.Entry(0);
        cfg.SetModel(c.KeyModel(0));
        cfg.SetFamily(c.KeyFamily(0));
    }
    ASSERT_TRUE(WriteDataFile((install / "expected.rcf").string(), cfg));
    const std::string expected = Slurp(install / "expected.rcf");
    ASSERT_GT(expected.size(), 100u);
    for (int round = 0; round < 6; ++round) {
        { std::ofstream(install / "backup.rcf") << "an older backup"; }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                core->Config = std::make_unique<ModemRPxCfg>();
                *core->Config = cfg;
                core->CreateBackup();
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = Slurp(install / "backup.rcf");
        ASSERT_TRUE(now == expected || now == "an older backup") << "round " << round << ": " << now.size();
        EXPECT_TRUE(core->BackupExists());
    }
}

} // namespace
