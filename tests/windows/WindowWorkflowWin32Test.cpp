// The Windows program's window against the simulated modem on a pseudo-terminal
// that Wine knows as COM1 (window-under-wine.sh starts it, one modem just switched
// on for each case, and reads the modem back with the Linux command line between
// the cases). Each case is one sitting of the user at the window.
#include "platform/StringTable.h"

#include "Win32WindowFixture.h"

using namespace wintest;

namespace {

class WindowWorkflowWin32Test : public WindowFixture {
protected:
    void SetUp() override {
        if (!std::getenv("QUARNEL_WINDOW_INSTALL")) GTEST_SKIP() << "run by window-under-wine.sh with a modem on COM1";
        WindowFixture::SetUp();
    }
    // Prepares "COM 1" as the user does: the port chosen in the list.
    void PrepareCom1() {
        OpenWindow();
        ChoosePort("COM 1");
        ASSERT_TRUE(Prepared()) << LastBoxOr();
        EXPECT_EQ(Form().Text(FormControl::ConnectionStatus), "Serial modem connected");
        EXPECT_TRUE(Form().IsVisible(FormControl::ModemConnected));
        EXPECT_FALSE(Form().IsVisible(FormControl::NoModemConnected));
        EXPECT_TRUE(Form().IsEnabled(FormControl::Retry));
    }
};

// Watches the window while a workflow runs and acts the moment the status shows
// `status` with the bar at `percent` or more (and not yet full). It looks at every
// change of the percentage label, not at the ticks of a timer: a volume of a few
// hundred bytes runs from 0 to 100 % within two ticks, so sampling could miss it.
class ProgressWatch {
public:
    ProgressWatch(win32ui::TQuarnelForm& form, std::string status, int percent, std::function<void()> act)
        : form_(form), status_(std::move(status)), percent_(percent), act_(std::move(act)) {
        current_ = this;
        label_ = form_.Control(FormControl::PercentLabel);
        previous_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(label_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ProgressWatch::LabelProc)));
    }
    ~ProgressWatch() {
        SetWindowLongPtrA(label_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
        current_ = nullptr;
    }

private:
    static LRESULT CALLBACK LabelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        ProgressWatch* w = current_;
        const LRESULT r = CallWindowProcA(w->previous_, hwnd, msg, wParam, lParam);
        if (msg == WM_SETTEXT && !w->done_) w->Check();
        return r;
    }
    // The bar is set before the label, so both show the same step here.
    void Check() {
        HWND bar = form_.Control(FormControl::ProgressBar);
        const int max = static_cast<int>(SendMessageA(bar, PBM_GETRANGE, FALSE, 0));
        const int pos = static_cast<int>(SendMessageA(bar, PBM_GETPOS, 0, 0));
        if (form_.StatusText(kStatusPanel) == status_ && max > 0 && pos * 100 / max >= percent_ && pos < max) {
            done_ = true;
            act_();
        }
    }
    static inline ProgressWatch* current_ = nullptr;
    win32ui::TQuarnelForm& form_;
    std::string status_;
    int percent_;
    std::function<void()> act_;
    HWND label_ = nullptr;
    WNDPROC previous_ = nullptr;
    bool done_ = false;
};

} // namespace

// A configuration with a RAD number and the backup that protects the old one:
// the warning answered Yes, the bar and percentage part way, "Finished", no backup
// left. (The script reads the modem back.)
TEST_F(WindowWorkflowWin32Test, ConfigurationWithARadNumber) {
    PrepareCom1();
    SaveShot(Form().Hwnd(), "win32-window-connected");
    ChooseConfig(Install() / "sample.rcf");
    EXPECT_EQ(Form().Text(FormControl::ConfigText), "sample.rcf");
    TypeRad("2345678");
    EXPECT_TRUE(Form().IsEnabled(FormControl::Download));
    int shownAt = -1;
    std::string percent;
    LRESULT endSession = -1;
    ProgressWatch watch(Form(), "Writing configuration", 40, [&] {
        // A logoff while the modem is written is held off.
        endSession = SendMessageA(Form().Hwnd(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        HWND bar = Form().Control(FormControl::ProgressBar);
        shownAt = static_cast<int>(SendMessageA(bar, PBM_GETPOS, 0, 0) * 100 / SendMessageA(bar, PBM_GETRANGE, FALSE, 0));
        percent = Text(Form().Control(FormControl::PercentLabel));
        // Taken as it stands: handling the queue now would move the bar on.
        SaveShot(Form().Hwnd(), "win32-window-downloading", false);
    });
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Control(FormControl::Download));
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "WarnMsgDlg");
    EXPECT_EQ(dialogs.shown[0].text, win32ui::CrLfText(platform::LoadString(24)));
    EXPECT_GE(shownAt, 40);
    EXPECT_LT(shownAt, 100);
    EXPECT_EQ(percent, std::to_string(shownAt) + "%");
    EXPECT_EQ(Status(), "Finished");
    EXPECT_FALSE(HasBackup());
    EXPECT_FALSE(Form().IsEnabled(FormControl::Download)) << "the next download needs a new preparation";
    EXPECT_EQ(endSession, FALSE) << "WM_QUERYENDSESSION during the download";
    EXPECT_EQ(SendMessageA(Form().Hwnd(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "after the download";
    SaveShot(Form().Hwnd(), "win32-window-finished");
}

// Firmware alone, with a new RAD number written first.
TEST_F(WindowWorkflowWin32Test, Firmware) {
    PrepareCom1();
    ChooseFirmware(Install() / "FIRMWARE.FLA");
    EXPECT_EQ(Form().Text(FormControl::FirmwareText), "FIRMWARE.FLA");
    TypeRad("3456789");
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Control(FormControl::Download));
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, win32ui::CrLfText(platform::LoadString(75)));
    EXPECT_EQ(Status(), "Finished");
    EXPECT_FALSE(HasBackup());
}

// The modem goes silent part way through writing: the failure box (the system's
// own, photographed) and backup.rcf left in the installation folder.
TEST_F(WindowWorkflowWin32Test, AFailedDownloadLeavesTheBackup) {
    PrepareCom1();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("3456789");
    dialogs.Queue(DialogAnswer::Yes);
    desktop.PhotographNextBox("win32-failure-box", Form().Hwnd());
    Click(Form().Control(FormControl::Download));
    ASSERT_GE(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].text.rfind(platform::LoadString(19), 0), 0u) << desktop.Boxes()[0].text;
    EXPECT_TRUE(desktop.shotTaken);
    EXPECT_TRUE(HasBackup());
    EXPECT_NE(Status(), "Finished");
}

// Downloading backup.rcf itself puts the old configuration back and removes the
// file. (The script compares the modem with what it held before.)
TEST_F(WindowWorkflowWin32Test, TheBackupRestoresTheModem) {
    ASSERT_TRUE(HasBackup());
    PrepareCom1();
    ChooseConfig(Install() / "backup.rcf");
    EXPECT_EQ(Form().Text(FormControl::ConfigText), "backup.rcf");
    TypeRad("3456789");
    // The warning says that the backup goes back.
    dialogs.Queue(DialogAnswer::Yes);
    Click(Form().Control(FormControl::Download));
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "WarnMsgDlg");
    EXPECT_EQ(dialogs.shown[0].text, win32ui::CrLfText(platform::LoadString(49)));
    EXPECT_EQ(Status(), "Finished");
    EXPECT_FALSE(HasBackup());
}
