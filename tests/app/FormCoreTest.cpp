// The main window's logic through a recording window and a scripted desktop:
// start-up, stored settings, the message table, closing and error boxes.
#include "AppTestSupport.h"
#include "FakeFormControls.h"

#include "app/QuarnelFormCore.h"
#include "app/WindowMessages.h"
#include "errors/ErrorMgr.h"
#include "platform/StringTable.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

using namespace platform;
using apptest::TempRegistry;

namespace {

// The major version is fixed at 4, so the platform and the minor number alone tell the cases
// apart.
OsVersion Os(int platform, unsigned minor) { return OsVersion{platform, 4, minor}; }

class FormCoreTest : public ::testing::Test {
protected:
    // The reset drops messages and a quit request left by an earlier test. The install path has to
    // exist before a core is constructed, because a missing path shows an error box and requests a
    // quit.
    void SetUp() override {
        ResetMessagesForTesting();
        registry.Install("/opt/quarnel/");
    }
    void TearDown() override { ResetMessagesForTesting(); }

    // A constructed window as the program has it after start-up.
    std::unique_ptr<QuarnelFormCore> Make() {
        auto core = std::make_unique<QuarnelFormCore>(controls);
        core->Construct();
        return core;
    }
    void Post(QuarnelFormCore& core, std::uint32_t id, std::int32_t lParam) {
        // Hands the message straight to the window without going through the queue, so a test can
        // check the effect on its next line.
        core.Dispatch(Message{id, 0, lParam});
    }

    TempRegistry registry;
    ScriptedDesktop desktop;
    FakeFormControls controls;
};

// A PC-card control whose Close answers what the test says.
class FakeCardControl : public ModemControl {
public:
    // The counter belongs to the test and is held by pointer, because the code under test destroys
    // the control before the count is read.
    explicit FakeCardControl(int closeResult, int* closes)
        : ModemControl("/opt/quarnel/"), closeResult_(closeResult), closes_(closes) {}
    int Close() override {
        ++*closes_;
        return closeResult_;
    }

private:
    int closeResult_;
    int* closes_;
};

std::string Description(int code) { return LoadString(ErrorDescriptionId(code)); }

// ---- Start-up ----

TEST_F(FormCoreTest, StartUpLeavesTheWindowWithoutAModem) {
    // Set before the core is made, because it is start-up that carries the hint to the progress
    // panel.
    controls.applicationHint = "hint text";
    auto core = Make();
    EXPECT_FALSE(QuitRequested());
    EXPECT_EQ(desktop.BoxCount(), 0u);
    EXPECT_EQ(core->BackupFileName, "backup.rcf");
    EXPECT_EQ(core->InstallPath, "/opt/quarnel/");
    EXPECT_EQ(controls.hintHidePause, 10000);
    EXPECT_EQ(controls.StatusText(kProgressPanel), "hint text");
    EXPECT_EQ(controls.centred, 1);
    EXPECT_TRUE(controls.runTimeControls);
    EXPECT_TRUE(controls.upDownMatched);
    EXPECT_EQ(controls.Text(FormControl::ConnectionStatus), "No radio modem connected");
    EXPECT_FALSE(controls.IsEnabled(FormControl::Download));
    EXPECT_FALSE(controls.IsEnabled(FormControl::Retry));
    EXPECT_TRUE(controls.IsVisible(FormControl::NoModemConnected));
    EXPECT_FALSE(controls.IsVisible(FormControl::ModemConnected));
    EXPECT_TRUE(core->Proceed);
    EXPECT_FALSE(core->Busy || core->ModemReady || core->RsxModem || core->ConfigSelected);
    EXPECT_EQ(core->CurrentControl, nullptr);
    EXPECT_EQ(core->Config, nullptr);
    EXPECT_NE(core->Handle(), 0u);
}

TEST_F(FormCoreTest, PortListFollowsTheOperatingSystem) {
    const std::vector<std::string> com = {"COM 1", "COM 2", "COM 3", "COM 4"};
    // The card entry comes last and is expected only for platform 9x with minor version 0. The
    // later 9x versions and NT get the four COM ports alone.
    std::vector<std::string> withCard = com;
    withCard.push_back("PC-Card");
    struct Case {
        const char* name;
        OsVersion os;
        std::vector<std::string> ports;
        bool supported;
    } cases[] = {
        {"win95", Os(kPlatformWindows9x, 0), withCard, true},
        {"win98", Os(kPlatformWindows9x, 10), com, true},
        {"me", Os(kPlatformWindows9x, 90), com, true},
        {"nt", Os(kPlatformWindowsNT, 0), com, true},
        {"win32s", Os(kPlatformWin32s, 0), {}, false},
        {"other", Os(kPlatformOther, 0), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A quit request or a box from one case must not count for the next one, so both are
        // cleared. The window is new as well, since port entries are only ever appended.
        ResetMessagesForTesting();
        desktop.Clear();
        desktop.SetOsVersion(c.os);
        FakeFormControls window;
        // The system version has to be set before this core is constructed, as the port list is
        // filled from it during Construct.
        QuarnelFormCore core(window);
        core.Construct();
        EXPECT_EQ(window.ports, c.ports);
        EXPECT_EQ(QuitRequested(), !c.supported);
        if (c.supported) {
            EXPECT_EQ(desktop.BoxCount(), 0u);
        } else {
            ASSERT_EQ(desktop.BoxCount(), 1u);
            EXPECT_EQ(desktop.LastBox().text, "This OS is not supported by Quarnel");
            EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
            EXPECT_EQ(desktop.LastBox().flags, MB_OK);
            // The window is still built; the program ends at its message loop.
            EXPECT_TRUE(window.runTimeControls);
        }
    }
}

TEST_F(FormCoreTest, ReadSettingsCases) {
    const std::string kBox = "Error reading registry values. Please reinstall Quarnel";
    // Both load paths fall back to the install path when they are absent or empty: path=/i/ alone
    // gives /i/ three times. An absent or empty install path is the error case, yet reading goes
    // on, so loadpath_fla=/fw/ still arrives while the other two stay empty.
    struct Case {
        const char* name;
        const char* file; // null: no file at all
        bool box;
        std::string install, configLoad, firmwareLoad;
        bool folder = false; // a folder where the file should be: it cannot be read
    } cases[] = {
        {"all values", "[Software\\Hadrel\\Quarnel\\2.0]\npath=/i/\nloadpath_rcf=C:\\cfg\\\nloadpath_fla=/fw/\n", false,
         "/i/", "C:\\cfg\\", "/fw/"},
        {"load paths default to path", "[Software\\Hadrel\\Quarnel\\2.0]\npath=/i/\n", false, "/i/", "/i/", "/i/"},
        {"empty load path", "[Software\\Hadrel\\Quarnel\\2.0]\npath=/i/\nloadpath_rcf=\n", false, "/i/", "/i/", "/i/"},
        {"empty path reads on", "[Software\\Hadrel\\Quarnel\\2.0]\npath=\nloadpath_fla=/fw/\n", true, "", "", "/fw/"},
        {"missing path", "[Software\\Hadrel\\Quarnel\\2.0]\nloadpath_rcf=/c/\n", true, "", "/c/", ""},
        {"missing key", "[Software\\Other]\npath=/i/\n", true, "", "", ""},
        {"no file", nullptr, true, "", "", ""},
        {"garbage", "\x01\x02[[[\n=\n\xff\xfe path\n[Software\\Hadrel", true, "", "", ""},
        {"unreadable", nullptr, true, "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMessagesForTesting();
        desktop.Clear();
        // Each case starts from nothing. The recursive removal also copes with a folder in the
        // file's place, which one of the cases creates.
        std::filesystem::remove_all(registry.File());
        if (c.file) registry.WriteRaw(c.file);
        if (c.folder) std::filesystem::create_directory(registry.File());
        FakeFormControls window;
        QuarnelFormCore core(window);
        // Called without Construct, so the box count and the quit request can come only from
        // reading the settings.
        core.ReadSettings();
        EXPECT_EQ(QuitRequested(), c.box);
        EXPECT_EQ(desktop.BoxCount(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(desktop.LastBox().text, kBox);
            EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
            EXPECT_EQ(desktop.LastBox().flags, MB_OK | MB_ICONSTOP);
        }
        EXPECT_EQ(core.InstallPath, c.install);
        EXPECT_EQ(core.ConfigLoadPath, c.configLoad);
        EXPECT_EQ(core.FirmwareLoadPath, c.firmwareLoad);
        // Matters for the cases without a file: if the key exists after the read, the read itself
        // must have made it.
        EXPECT_FALSE(platform::SettingsStore::KeyExists("Software\\Hadrel\\Quarnel\\2.0") && !c.file)
            << "reading never creates the key";
    }
    std::filesystem::remove_all(registry.File());
}

// ---- Modem state ----

TEST_F(FormCoreTest, ResetModemStateForgetsTheModemButKeepsTheFiles) {
    auto core = Make();
    int closes = 0;
    // The state is set against what the reset has to leave: flags on, Proceed off, inputs
    // disabled, Download enabled. A step that was left out would then show, which it would not on
    // a new window, where many of these values already hold. ConfigSelected and ConfigPath are the
    // exceptions, set here to prove that they survive.
    core->PcCardControl = std::make_unique<FakeCardControl>(0, &closes);
    core->CurrentControl = core->PcCardControl.get();
    core->ModemReady = core->Busy = core->RsxModem = true;
    core->Proceed = false;
    core->ConfigSelected = true;
    core->ConfigPath = "/d/a.rcf";
    for (FormControl c : {FormControl::SelectFirmware, FormControl::SelectConfig, FormControl::FirmwareText,
                          FormControl::ConfigText, FormControl::RadSpin, FormControl::UpDown})
        controls.SetEnabled(c, false);
    controls.SetEnabled(FormControl::Download, true);
    controls.SetVisible(FormControl::ModemConnected, true);
    controls.SetVisible(FormControl::NoModemConnected, false);
    controls.SetText(FormControl::ConnectionStatus, "Serial modem connected");
    controls.SetStatusText(kStatusPanel, "Finished");
    controls.SetStatusText(kPercentPanel, "x");
    // Sent as a message so that both the bar and the percent label hold something the reset must
    // clear.
    Post(*core, app::EV_PROGRESS, 40);
    desktop.SetBusyCursor(true);

    core->ResetModemState();
    EXPECT_EQ(core->PcCardControl, nullptr);
    EXPECT_EQ(core->SerialControl, nullptr);
    EXPECT_EQ(core->CurrentControl, nullptr);
    EXPECT_EQ(closes, 0) << "the control is destroyed, not asked to close";
    EXPECT_FALSE(core->ModemReady || core->Busy || core->RsxModem);
    EXPECT_TRUE(core->Proceed);
    EXPECT_TRUE(core->ConfigSelected);
    EXPECT_EQ(core->ConfigPath, "/d/a.rcf");
    EXPECT_EQ(controls.Text(FormControl::ConnectionStatus), "No radio modem connected");
    EXPECT_FALSE(controls.IsEnabled(FormControl::Download));
    for (FormControl c : {FormControl::SelectFirmware, FormControl::SelectConfig, FormControl::FirmwareText,
                          FormControl::ConfigText, FormControl::RadSpin, FormControl::UpDown})
        EXPECT_TRUE(controls.IsEnabled(c)) << FormControlName(c);
    EXPECT_TRUE(controls.IsVisible(FormControl::NoModemConnected));
    EXPECT_FALSE(controls.IsVisible(FormControl::ModemConnected));
    EXPECT_EQ(controls.progressPosition, 0);
    EXPECT_EQ(controls.Text(FormControl::PercentLabel), "");
    EXPECT_EQ(controls.StatusText(kPercentPanel), "");
    EXPECT_EQ(controls.StatusText(kStatusPanel), "");
    EXPECT_FALSE(desktop.BusyCursor());
    EXPECT_GT(controls.Repaints(FormControl::ConnectionStatus), 0);
    EXPECT_GT(controls.Repaints(FormControl::NoModemConnected), 0);
}

TEST_F(FormCoreTest, FormDestroyDeletesControlsAndRunTimeControls) {
    auto core = Make();
    int closes = 0;
    core->PcCardControl = std::make_unique<FakeCardControl>(0, &closes);
    core->CurrentControl = core->PcCardControl.get();
    core->FormDestroy();
    EXPECT_EQ(core->PcCardControl, nullptr);
    // CurrentControl is a plain pointer to the object that PcCardControl owns. It has to be
    // cleared together with the owner, or it would point to a destroyed control.
    EXPECT_EQ(core->CurrentControl, nullptr);
    EXPECT_FALSE(controls.runTimeControls);
}

// ---- Closing ----

TEST_F(FormCoreTest, CloseAsksOnlyWhileBusy) {
    auto core = Make();
    // The action goes in by reference as a proposal. FormClose leaves Hide alone when the window
    // may close and changes it to None when it has to stay.
    CloseAction action = CloseAction::Hide;
    core->FormClose(action);
    EXPECT_EQ(action, CloseAction::Hide);
    EXPECT_EQ(desktop.BoxCount(), 0u);

    core->Busy = true;
    // The answer must be queued before the call, because the box opens and returns inside
    // FormClose.
    desktop.QueueAnswer(IDCANCEL);
    core->FormClose(action);
    EXPECT_EQ(action, CloseAction::None) << "Cancel keeps the window";
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, LoadString(80));
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Warning"));
    EXPECT_EQ(desktop.LastBox().flags, MB_OKCANCEL | MB_ICONSTOP);
    // LastResult holds the length of the loaded question text here, so it cannot be used to learn
    // which button was pressed.
    EXPECT_EQ(core->LastResult, static_cast<int>(LoadString(80).size()));

    // Set again because the cancelled attempt left None in the variable, and the accepted close is
    // expected to leave the proposal as it was.
    action = CloseAction::Hide;
    desktop.QueueAnswer(IDOK);
    core->FormClose(action);
    EXPECT_EQ(action, CloseAction::Hide);
}

// ---- Error boxes ----

TEST_F(FormCoreTest, ShowModemErrorJoinsPrefixAndDescription) {
    auto core = Make();
    // The box text is the prefix followed directly by the description, with no separator added.
    // Prefix 0 gives the description alone. Code 30 is described by text 78, whereas 0, 1, 8, 33
    // and -7 all end in the general "Unknown error." text, so an unlisted or negative code still
    // yields a readable box.
    struct Case {
        unsigned prefix;
        int code;
        std::string text;
    } cases[] = {
        {76, 30, LoadString(76) + LoadString(78)},
        {76, 0, LoadString(76) + "Unknown error."},
        {71, 1, LoadString(71) + "Unknown error."},
        {0, 33, "Unknown error."},
        {0, -7, "Unknown error."},
        {13, 8, "Unknown error."}, // an absent prefix text loads as empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        desktop.QueueAnswer(IDOK);
        EXPECT_EQ(core->ShowModemError(c.prefix, c.code, 0), IDOK);
        EXPECT_EQ(desktop.LastBox().text, c.text);
        EXPECT_EQ(desktop.LastBox().caption, std::nullopt);
        EXPECT_EQ(desktop.LastBox().flags, MB_ICONEXCLAMATION);
    }
    // Code 25 leaves by an exception instead of a box, whether or not there is a prefix. The count
    // taken before the call shows that no box was opened on the way.
    const std::size_t before = desktop.BoxCount();
    EXPECT_THROW(core->ShowModemError(76, 25, 0), ModemControlFatal);
    EXPECT_EQ(desktop.BoxCount(), before);
    // The exception type was checked above; this second call is caught by hand to get at its
    // message.
    try {
        core->ShowModemError(0, 25, 0);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Fatal: Modem Control out of memory");
    }
}

// A window whose text loads fail: by an exception for the ids in `throwing`, as
// absent (nothing loaded) for those in `absent`.
class TextFailingCore : public QuarnelFormCore {
public:
    using QuarnelFormCore::QuarnelFormCore;
    std::set<unsigned> throwing, absent;
    // The throwing set is looked at first, so an id in both sets throws. The absent path has to
    // empty the buffer as well as return 0, or the text of an earlier load would still be in it.
    // Other ids go to the real loader.
    int LoadText(unsigned id) override {
        if (throwing.count(id)) throw std::runtime_error("resource not found");
        if (absent.count(id)) {
            MessageBuffer[0] = '\0';
            return 0;
        }
        return QuarnelFormCore::LoadText(id);
    }
};

TEST_F(FormCoreTest, TextsThatFailToLoad) {
    TextFailingCore core(controls);
    // Both sets are still empty here, so start-up loads its texts normally and only the calls
    // below meet the failures.
    core.Construct();
    const unsigned description = ErrorDescriptionId(30);
    // Each half has its own replacement and fails on its own. With only text 76 failing, the box
    // reads "No message found" followed by the real description. With both failing, the two
    // replacements are joined. The box, its flags and its answer stay the same in each case.
    struct Case {
        const char* name;
        std::set<unsigned> throwing;
        std::string text;
    } cases[] = {
        {"prefix", {76}, "No message found" + LoadString(description)},
        {"description", {description}, LoadString(76) + "Error description could not be loaded"},
        {"both", {76, description}, "No message found" "Error description could not be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.throwing = c.throwing;
        desktop.QueueAnswer(IDOK);
        EXPECT_EQ(core.ShowModemError(76, 30, 0), IDOK);
        EXPECT_EQ(desktop.LastBox().text, c.text);
        EXPECT_EQ(desktop.LastBox().flags, MB_ICONEXCLAMATION);
    }

    // The question before an interrupt cannot be asked without its text: the
    // workflow is not interrupted.
    core.throwing.clear();
    // Now the load reports nothing instead of throwing, which is the other way a text can be
    // missing.
    core.absent = {80};
    core.Busy = true;
    desktop.Clear();
    CloseAction action = CloseAction::Hide;
    core.FormClose(action);
    // No answer was queued, since the question is never asked. The single box is the notice about
    // the failed load, and the close is refused as if Cancel had been chosen.
    EXPECT_EQ(action, CloseAction::None);
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Error loading resource");
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
    EXPECT_EQ(desktop.LastBox().flags, MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
}

// ---- The message table ----

TEST_F(FormCoreTest, StatusMessagesSetPanelTwo) {
    auto core = Make();
    struct Case {
        std::uint32_t id;
        const char* text;
    } cases[] = {
        {app::EV_BOOTING, "Booting modem"},         {app::EV_PREPARING, "Preparing modem"},
        {app::EV_ERASING, "Erasing flash memory"},  {app::EV_WRITING, "Writing firmware"},
        {app::EV_VERIFYING, "Verifying flash memory"},
    };
    for (const Case& c : cases) {
        // Repaints add up from start-up and over the cases, so the count is compared with its
        // value just before the message.
        const int repaints = controls.Repaints(FormControl::StatusBar);
        // The parameter is arbitrary: a status message takes its text from the id alone.
        Post(*core, c.id, 12345);
        EXPECT_EQ(controls.StatusText(kStatusPanel), c.text);
        EXPECT_GT(controls.Repaints(FormControl::StatusBar), repaints);
    }
    // Messages outside the table change nothing.
    for (std::uint32_t id : {2028u, 2029u, 2030u, 2031u, 2032u, 2033u, 2040u, 0u, 3031u, 0xFFFFFFFFu}) {
        // The list includes both ends of the id range, 0 and 0xFFFFFFFF. If one of these ids were
        // taken for progress, the 77 would show up as the bar's position, and if one were taken
        // for a status, the last text would be replaced.
        Post(*core, id, 77);
    }
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Verifying flash memory");
    EXPECT_EQ(controls.progressPosition, 0);
}

TEST_F(FormCoreTest, ProgressStaysInRange) {
    auto core = Make();
    // The rows run in order on one window and build on each other. The done and reset messages put
    // the bar back to 0 but leave the label, which is why it still reads "40%" and then "100%"
    // from the row before. A progress value is limited to 0 to 100: -5 becomes 0 and 1000 becomes
    // 100.
    struct Case {
        std::uint32_t id;
        std::int32_t lParam;
        int position;
        const char* percent;
    } cases[] = {
        {app::EV_PROGRESS, 40, 40, "40%"},
        {app::EV_PROGRESS_DONE, 100, 0, "40%"},
        {app::EV_PROGRESS, 100, 100, "100%"},
        {app::EV_PROGRESS_RESET, 0, 0, "100%"},
        {app::EV_PROGRESS, -5, 0, "0%"},
        {app::EV_PROGRESS, 1000, 100, "100%"},
        {app::EV_PROGRESS, INT32_MIN, 0, "0%"},
        {app::EV_PROGRESS, INT32_MAX, 100, "100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lParam);
        Post(*core, c.id, c.lParam);
        EXPECT_EQ(controls.progressPosition, c.position);
        EXPECT_EQ(controls.progressMax, 100);
        EXPECT_EQ(controls.Text(FormControl::PercentLabel), c.percent);
    }
}

TEST_F(FormCoreTest, BinaryProtocolSteps) {
    auto core = Make();
    controls.SetStatusText(kStatusPanel, "Downloading");
    // A range message makes its parameter the new maximum and starts again at 0 percent.
    Post(*core, app::EV_BIN_RANGE, 4);
    EXPECT_EQ(controls.progressMax, 4);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Downloading") << "3030 keeps the status";
    EXPECT_EQ(controls.Text(FormControl::PercentLabel), "0%");

    Post(*core, app::EV_BIN_ERASE, 3);
    EXPECT_EQ(controls.progressMax, 3);
    // This is the distance that a step message with parameter 0 moves the bar.
    EXPECT_EQ(core->ProgressStep(), 1);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Erasing flash memory");
    EXPECT_EQ(core->LastPercent, 0);

    // From position 0 this goes to 1, and 1 of 3 is shown as the whole number 33.
    Post(*core, app::EV_BIN_ERASE_STEP, 0); // one step
    EXPECT_EQ(controls.progressPosition, 1);
    EXPECT_EQ(core->LastPercent, 33);
    EXPECT_EQ(controls.Text(FormControl::PercentLabel), "33%");
    Post(*core, app::EV_BIN_ERASE_STEP, 3); // jump to the end
    EXPECT_EQ(core->LastPercent, 100);
    EXPECT_EQ(controls.Text(FormControl::PercentLabel), "100%");

    // At 100 the steps are ignored until a new range.
    for (std::uint32_t id : {app::EV_BIN_ERASE_STEP, app::EV_BIN_WRITE_STEP, app::EV_BIN_RANGE_STEP})
        Post(*core, id, 1);
    EXPECT_EQ(controls.progressPosition, 3);
    EXPECT_EQ(core->LastPercent, 100);

    // The new range sets LastPercent back to 0, and with that the steps count again.
    Post(*core, app::EV_BIN_WRITE, 20);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Writing firmware");
    EXPECT_EQ(core->LastPercent, 0);
    // On the fresh range of 20 this lands on position 7, which is 35 percent. The parameter 0 that
    // follows adds one step: position 8, 40 percent.
    Post(*core, app::EV_BIN_WRITE_STEP, 7);
    EXPECT_EQ(controls.progressPosition, 7);
    EXPECT_EQ(core->LastPercent, 35);
    Post(*core, app::EV_BIN_WRITE_STEP, 0);
    EXPECT_EQ(controls.progressPosition, 8);
    EXPECT_EQ(core->LastPercent, 40);

    // Each of the three range messages lets the steps go on after 100.
    for (std::uint32_t range : {app::EV_BIN_ERASE, app::EV_BIN_WRITE, app::EV_BIN_RANGE}) {
        SCOPED_TRACE(range);
        // Fills a range of 4 completely first, because steps are ignored only at 100. Without this
        // the range message under test would have nothing to release.
        Post(*core, app::EV_BIN_RANGE, 4);
        Post(*core, app::EV_BIN_RANGE_STEP, 4);
        ASSERT_EQ(core->LastPercent, 100);
        Post(*core, app::EV_BIN_RANGE_STEP, 2);
        EXPECT_EQ(controls.progressPosition, 4) << "ignored at 100";
        Post(*core, range, 10);
        // The erase step is used after each of the three range messages, so a step is not tied to
        // the range message of its own kind. Position 2 of 10 gives 20 percent.
        Post(*core, app::EV_BIN_ERASE_STEP, 2);
        EXPECT_EQ(controls.progressPosition, 2);
        EXPECT_EQ(core->LastPercent, 20);
        EXPECT_EQ(controls.Text(FormControl::PercentLabel), "20%");
    }
}

TEST_F(FormCoreTest, BinaryProtocolStepsWithOddParameters) {
    auto core = Make();
    // The rows share one window, so every step meets the range left by the row before it. Ranges
    // of 0 or below would make a plain percentage divide by zero or turn negative, and at
    // INT32_MAX a position times 100 no longer fits 32 bits. What must hold after each row are the
    // bounds checked in the loop, not an exact value.
    struct Case {
        std::uint32_t id;
        std::int32_t lParam;
    } cases[] = {
        {app::EV_BIN_ERASE, 0},          {app::EV_BIN_ERASE_STEP, 0},  {app::EV_BIN_ERASE_STEP, 5},
        {app::EV_BIN_WRITE, -3},         {app::EV_BIN_WRITE_STEP, -1}, {app::EV_BIN_WRITE_STEP, 0},
        {app::EV_BIN_RANGE, INT32_MAX},  {app::EV_BIN_RANGE_STEP, 0},  {app::EV_BIN_RANGE_STEP, INT32_MAX},
        {app::EV_BIN_RANGE, INT32_MIN},  {app::EV_BIN_RANGE_STEP, INT32_MIN},
        {app::EV_BIN_RANGE, 1},          {app::EV_BIN_RANGE_STEP, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.lParam);
        Post(*core, c.id, c.lParam);
        EXPECT_GE(controls.progressMax, 0);
        EXPECT_GE(controls.progressPosition, 0);
        EXPECT_LE(controls.progressPosition, controls.progressMax);
        EXPECT_GE(core->LastPercent, 0);
        EXPECT_LE(core->LastPercent, 100);
    }
    // The last two rows set a range of 1 and a step of INT32_MAX. The position is held at 1 of 1,
    // which is 100 percent.
    EXPECT_EQ(core->LastPercent, 100);
}

TEST_F(FormCoreTest, ValidatingBlinksOnTheTimer) {
    auto core = Make();
    Post(*core, EV_VALIDATING, 0);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Validating configuration");
    EXPECT_TRUE(core->BlinkOn);
    // The text is kept apart from the panel, because the panel is empty during half of each blink
    // and could not give it back.
    EXPECT_EQ(core->BlinkText, "Validating configuration");
    // The first two ticks are sent by hand, which checks the switching without waiting for the
    // real timer.
    Post(*core, WM_TIMER, 0);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "");
    EXPECT_FALSE(core->BlinkOn);
    Post(*core, WM_TIMER, 0);
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Validating configuration");
    EXPECT_TRUE(core->BlinkOn);

    // The real timer ticks every 750 ms until the workflow stops it. The wait ends
    // with the second tick; its limit only keeps a timer that never ticks from
    // hanging the test (a busy computer can deliver the ticks late).
    controls.statusHistory.clear();
    const std::uint32_t start = TickCount();
    while (controls.statusHistory.size() < 2 && TickCount() - start < 15000) {
        // The ticks reach the window only while messages are processed, so a loop that merely
        // slept would never see one.
        ProcessMessages();
        SleepMs(10);
    }
    ASSERT_EQ(controls.statusHistory.size(), 2u);
    // The two ticks sent by hand left BlinkOn set, so the first real tick blanks the panel and the
    // second brings the text back.
    EXPECT_EQ(controls.statusHistory[0], "");
    EXPECT_EQ(controls.statusHistory[1], "Validating configuration");
    // Two periods are 1500 ms, but the timer was started a little before the clock was read, so
    // the measured time may be somewhat shorter.
    EXPECT_GE(TickCount() - start, 1400u);
    core->StopBlinkTimer();
    controls.statusHistory.clear();
    const std::uint32_t stop = TickCount();
    // Waiting 900 ms covers more than one period of 750 ms, so a timer that was still running
    // would have left an entry in the history.
    while (TickCount() - stop < 900) {
        ProcessMessages();
        SleepMs(10);
    }
    EXPECT_TRUE(controls.statusHistory.empty());
}

TEST_F(FormCoreTest, ConnectionLostOnlyForAnIdlePreparedCard) {
    auto core = Make();
    Post(*core, app::EV_CONNECTION_LOST, 0);
    EXPECT_EQ(desktop.BoxCount(), 0u) << "no PC card prepared";

    int closes = 0;
    core->PcCardControl = std::make_unique<FakeCardControl>(0, &closes);
    core->CurrentControl = core->PcCardControl.get();
    core->ModemReady = true;
    // Everything else for a lost connection is in place, so Busy alone holds the handler back.
    // While a workflow runs, the message neither closes the control nor clears ModemReady.
    core->Busy = true;
    Post(*core, app::EV_CONNECTION_LOST, 0);
    EXPECT_EQ(desktop.BoxCount(), 0u) << "a workflow runs";
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(core->ModemReady);

    core->Busy = false;
    Post(*core, app::EV_CONNECTION_LOST, 0);
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Unknown error.");
    // Here the control is asked to close exactly once before it is destroyed, unlike in
    // ResetModemState, which destroys it without a Close.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(core->PcCardControl, nullptr);
    EXPECT_FALSE(core->ModemReady);

    // A close that fails shows error 13 as well.
    desktop.Clear();
    closes = 0;
    // ModemReady is still false from the first loss, so owning a card control is enough for the
    // handler to act when no workflow runs.
    core->PcCardControl = std::make_unique<FakeCardControl>(1, &closes);
    Post(*core, app::EV_CONNECTION_LOST, 0);
    ASSERT_EQ(desktop.BoxCount(), 2u);
    // The notice about the lost connection comes first, at index 0, and the failed close adds the
    // second box. The close result 1 stays in LastResult, and the control is dropped even though
    // it did not close properly.
    EXPECT_EQ(desktop.Boxes()[1].text, Description(13));
    EXPECT_EQ(core->LastResult, 1);
    EXPECT_EQ(core->PcCardControl, nullptr);
}

TEST_F(FormCoreTest, MessagesPostedFromAnotherThreadReachTheWindow) {
    auto core = Make();
    // The handle is copied into the thread, so the thread never touches the core itself. The
    // messages go through the queue here, not directly to Dispatch.
    std::thread t([h = core->Handle()] {
        PostMessage(h, app::EV_BOOTING, 0, 0);
        PostMessage(h, app::EV_PROGRESS, 0, 55);
    });
    // Both messages have been posted once the thread has ended. The loop below then waits for the
    // later one, the progress of 55, with a limit of two seconds so that a lost message fails the
    // test instead of hanging it.
    t.join();
    const std::uint32_t start = TickCount();
    while (controls.progressPosition != 55 && TickCount() - start < 2000) ProcessMessages();
    EXPECT_EQ(controls.StatusText(kStatusPanel), "Booting modem");
    EXPECT_EQ(controls.progressPosition, 55);
}

// ---- The notice setting ----

TEST_F(FormCoreTest, IsMsgBoxHidden) {
    auto core = Make();
    // Has to be checked before the first question, because asking writes the value when it is
    // absent.
    EXPECT_FALSE(TempRegistry::Has(app::kMsgBoxValue));
    EXPECT_FALSE(core->IsMsgBoxHidden());
    EXPECT_EQ(TempRegistry::Get(app::kMsgBoxValue), "show") << "an absent value is written as show";

    registry.Set(app::kMsgBoxValue, "hide");
    EXPECT_TRUE(core->IsMsgBoxHidden());
    // The comparison is exact: only lower-case "hide" hides the notice, and "HIDE" counts as
    // shown.
    registry.Set(app::kMsgBoxValue, "HIDE");
    EXPECT_FALSE(core->IsMsgBoxHidden());
    EXPECT_EQ(TempRegistry::Get(app::kMsgBoxValue), "HIDE") << "a set value is never rewritten";

    // With the file gone the key is missing too, not just the value. The answer is still "not
    // hidden", but this time nothing is written.
    std::filesystem::remove(registry.File());
    EXPECT_FALSE(core->IsMsgBoxHidden());
    EXPECT_FALSE(std::filesystem::exists(registry.File())) << "the key is never created";
}

TEST_F(FormCoreTest, SettingWritesSkipAMissingKey) {
    std::filesystem::remove(registry.File());
    // Without the key the write is dropped and no error is raised. After Install the same call
    // stores its value, so the key's presence alone decides.
    EXPECT_NO_THROW(app::WriteSetting(app::kWarnMsgBoxValue, "hide"));
    EXPECT_FALSE(std::filesystem::exists(registry.File()));
    registry.Install("/i/");
    app::WriteSetting(app::kWarnMsgBoxValue, "hide");
    EXPECT_EQ(TempRegistry::Get(app::kWarnMsgBoxValue), "hide");
}

} // namespace
