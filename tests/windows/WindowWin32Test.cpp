// The Windows program's window and dialogs on the system's controls, under Wine on
// an X server: what the user sees (controls, texts, frames), what the controls do,
// the dialogs' answers and settings, the texts of the resources, and the start-up.
#include "platform/SingleInstance.h"
#include "platform/StringResources.h"
#include "platform/StringTable.h"

#include "Win32WindowFixture.h"

#include "ProgramEntryWin32.h"
#include "app/win32/QuarnelResources.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

using namespace wintest;

namespace {

struct SourceText {
    unsigned id;
    const char* text;
};
// The texts as the sources have them, to hold the resources' table against.
constexpr SourceText kSourceTexts[] = {
#define QUARNEL_TEXT(id, text) {id, text},
#include "platform/StringTexts.inc"
#undef QUARNEL_TEXT
};

std::string Setting(const char* name) { return app::ReadSetting(name); }

RECT ClientOf(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    return r;
}

// Where a control lies in the main window's client area.
RECT PlaceOf(HWND form, HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

class WindowWin32Test : public WindowFixture {};

} // namespace

// The program's texts come from its resources' string table, each exactly as the
// sources have it (line breaks, quotes and backslashes included).
TEST_F(WindowWin32Test, TheStringTableOfTheResources) {
    for (const SourceText& t : kSourceTexts) {
        const char* own = platform::detail::ResourceText(t.id);
        ASSERT_NE(own, nullptr) << t.id;
        EXPECT_STREQ(own, t.text) << t.id;
        EXPECT_EQ(platform::LoadString(t.id), std::string(t.text).substr(0, platform::kStringBufferSize - 1));
    }
    EXPECT_EQ(platform::detail::ResourceText(13), nullptr);
    EXPECT_EQ(platform::LoadString(13), "");
}

// The window as it opens: frame, controls, texts, enabling, ports, status bar.
TEST_F(WindowWin32Test, TheWindowAsItOpens) {
    struct Case {
        platform::OsVersion os;
        std::vector<std::string> ports;
    };
    const Case cases[] = {
        {{platform::kPlatformWindows9x, 4, 0}, {"COM 1", "COM 2", "COM 3", "COM 4", "PC-Card"}},
        {{platform::kPlatformWindows9x, 4, 10}, {"COM 1", "COM 2", "COM 3", "COM 4"}},
        {{platform::kPlatformWindowsNT, 4, 0}, {"COM 1", "COM 2", "COM 3", "COM 4"}},
    };
    for (const Case& c : cases) {
        desktop.SetOsVersion(c.os);
        win32ui::TQuarnelForm& form = OpenWindow();
        EXPECT_EQ(form.PortEntries(), c.ports);
    }
    win32ui::TQuarnelForm& form = Form();
    HWND w = form.Hwnd();
    EXPECT_EQ(Text(w), "Quarnel");
    const RECT client = ClientOf(w);
    EXPECT_EQ(client.right, 336);
    EXPECT_EQ(client.bottom, 301);
    const LONG_PTR style = GetWindowLongPtrA(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);
    // Centred on the screen.
    RECT outer{};
    GetWindowRect(w, &outer);
    EXPECT_NEAR((outer.left + outer.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((outer.top + outer.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);

    struct Expect {
        FormControl control;
        const char* text;
        bool enabled;
        bool visible;
    };
    const Expect table[] = {
        {FormControl::GroupBox1, "Modem", true, true},
        {FormControl::ConnectionStatus, "No radio modem connected", true, true},
        {FormControl::NoModemConnected, "", true, true},
        {FormControl::ModemConnected, "", true, false},
        {FormControl::SelectedPort, "Port:", true, true},
        {FormControl::PortNr, "", true, true},
        {FormControl::Retry, "Prepare/Retry new modem", false, true},
        {FormControl::GroupBox2, "Download", true, true},
        {FormControl::ConfigText, "", true, true},
        {FormControl::SelectConfig, "Select configuration", true, true},
        {FormControl::FirmwareText, "", true, true},
        {FormControl::SelectFirmware, "Select firmware", true, true},
        {FormControl::RadLabel, "RAD number:", true, true},
        {FormControl::RadSpin, "0", true, true},
        {FormControl::Download, "Download", false, true},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(FormControlName(e.control));
        ASSERT_NE(form.Control(e.control), nullptr);
        EXPECT_EQ(form.Text(e.control), e.text);
        EXPECT_EQ(form.IsEnabled(e.control), e.enabled);
        EXPECT_EQ(form.IsVisible(e.control), e.visible);
    }
    // The pictures come from the resources.
    for (FormControl picture : {FormControl::NoModemConnected, FormControl::ModemConnected, FormControl::HadrelLogo})
        EXPECT_NE(SendMessageA(form.Control(picture), STM_GETIMAGE, IMAGE_BITMAP, 0), 0) << FormControlName(picture);
    // Places as the Qt window has them: the groups' controls over their boxes.
    const RECT retry = PlaceOf(w, form.Control(FormControl::Retry));
    EXPECT_EQ(retry.left, 144);
    EXPECT_EQ(retry.top, 66);
    EXPECT_EQ(retry.right - retry.left, 174);
    const RECT spin = PlaceOf(w, form.Control(FormControl::RadSpin));
    const RECT arrows = PlaceOf(w, form.Control(FormControl::UpDown));
    EXPECT_EQ(arrows.top, spin.top);
    EXPECT_EQ(arrows.bottom, spin.bottom);
    EXPECT_EQ(arrows.left, spin.right);
    // Hints.
    EXPECT_EQ(form.Hint(FormControl::Download), "Downloads either configuration and firmware, or both to the vexa");
    EXPECT_EQ(form.Hint(FormControl::ProgressBar), "This progress bar indicates when the current operation is completed");
    // The status bar: the progress bar in panel 0, the percentage over panel 1.
    HWND bar = form.Control(FormControl::ProgressBar);
    HWND percent = form.Control(FormControl::PercentLabel);
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(percent, nullptr);
    RECT part0{}, part1{}, barRect{}, percentRect{};
    HWND status = form.Control(FormControl::StatusBar);
    SendMessageA(status, SB_GETRECT, 0, reinterpret_cast<LPARAM>(&part0));
    SendMessageA(status, SB_GETRECT, 1, reinterpret_cast<LPARAM>(&part1));
    GetWindowRect(bar, &barRect);
    GetWindowRect(percent, &percentRect);
    MapWindowPoints(nullptr, status, reinterpret_cast<POINT*>(&barRect), 2);
    MapWindowPoints(nullptr, status, reinterpret_cast<POINT*>(&percentRect), 2);
    EXPECT_GE(barRect.left, part0.left);
    EXPECT_LE(barRect.right, part0.right);
    EXPECT_GE(percentRect.left, part1.left);
    EXPECT_LE(percentRect.right, part1.right);
    RECT statusRect = PlaceOf(w, status);
    EXPECT_EQ(statusRect.bottom, 301);
    EXPECT_TRUE(SaveShot(w, "win32-window-idle"));
}

// The controls run the window's operations; the percentage, the bar and the status
// panel show what the core sets.
TEST_F(WindowWin32Test, TheControlsRunTheWindowsOperations) {
    win32ui::TQuarnelForm& form = OpenWindow();
    // The RAD number's arrows step the number and are put back at once.
    TypeRad("2345678");
    NMUPDOWN up{};
    up.hdr.hwndFrom = form.Control(FormControl::UpDown);
    up.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(up.hdr.hwndFrom));
    up.hdr.code = UDN_DELTAPOS;
    up.iDelta = 1;
    SendMessageA(form.Hwnd(), WM_NOTIFY, up.hdr.idFrom, reinterpret_cast<LPARAM>(&up));
    EXPECT_EQ(form.Text(FormControl::RadSpin), "2345679");
    up.iDelta = -1;
    SendMessageA(form.Hwnd(), WM_NOTIFY, up.hdr.idFrom, reinterpret_cast<LPARAM>(&up));
    SendMessageA(form.Hwnd(), WM_NOTIFY, up.hdr.idFrom, reinterpret_cast<LPARAM>(&up));
    EXPECT_EQ(form.Text(FormControl::RadSpin), "2345677");
    // A chosen file shows its name, its path as the hint.
    ChooseConfig(Install() / "sample.rcf");
    EXPECT_EQ(form.Text(FormControl::ConfigText), "sample.rcf");
    EXPECT_EQ(form.Hint(FormControl::ConfigText), (Install() / "sample.rcf").string());
    EXPECT_TRUE(form.Core().ConfigSelected);
    ClearAndLeave(FormControl::ConfigText);
    EXPECT_FALSE(form.Core().ConfigSelected);
    // The bar and the percentage.
    form.Core().SetProgressMax(200);
    form.Core().SetProgressPosition(50);
    form.Core().ShowPercent(25);
    form.SetStatusText(kStatusPanel, "Writing configuration");
    EXPECT_EQ(SendMessageA(form.Control(FormControl::ProgressBar), PBM_GETPOS, 0, 0), 50);
    EXPECT_EQ(SendMessageA(form.Control(FormControl::ProgressBar), PBM_GETRANGE, FALSE, 0), 200);
    EXPECT_EQ(Text(form.Control(FormControl::PercentLabel)), "25%");
    EXPECT_EQ(Status(), "Writing configuration");
    // An exception of an event is shown as the application shows exceptions, and the
    // window goes on.
    desktop.Clear();
    win32ui::Guarded([] { throw std::runtime_error("broken"); });
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "broken");
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Quarnel"));
}

// The dialogs: frames and texts, their answers, and "do not show again" written only
// when ticked. Each is photographed while up.
TEST_F(WindowWin32Test, TheDialogsAnswerAndRemember) {
    win32ui::TQuarnelForm& form = OpenWindow();
    std::vector<std::string> captions;
    std::set<std::string> photographed;
    dialogs.whileShown = [&](win32ui::TDialog& d) {
        captions.push_back(Text(d.Hwnd()));
        EXPECT_FALSE(IsWindowEnabled(form.Hwnd())) << "the window waits for its dialog";
        RECT r{};
        GetWindowRect(d.Hwnd(), &r);
        EXPECT_NEAR((r.left + r.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
        // One picture of each dialog, the first time it comes up.
        const char* name = dynamic_cast<win32ui::TMsgBox*>(&d)       ? "win32-msgbox"
                           : dynamic_cast<win32ui::TWarnMsgDlg*>(&d) ? "win32-warning"
                                                                      : "win32-select-modem";
        if (photographed.insert(name).second) {
            EXPECT_TRUE(SaveShot(d.Hwnd(), name));
        }
    };

    dialogs.Queue(DialogAnswer::Ok);
    EXPECT_EQ(form.ShowMsgBox(platform::LoadString(86)), 1);
    EXPECT_EQ(Setting(app::kMsgBoxValue), "show");
    EXPECT_EQ(dialogs.shown.back().text, win32ui::CrLfText(platform::LoadString(86)));

    struct WarnCase {
        DialogAnswer answer;
        int result;
        const char* remembered;
    };
    const WarnCase warns[] = {
        {DialogAnswer::Yes, 2, "show"},
        {DialogAnswer::No, 1, "show"},
        {DialogAnswer::Close, 2, "show"},
        {DialogAnswer::NoHideNext, 1, "hide"},
    };
    for (const WarnCase& c : warns) {
        dialogs.Queue(c.answer);
        EXPECT_EQ(form.ShowWarnMsgDlg(platform::LoadString(24)), c.result);
        EXPECT_EQ(Setting(app::kWarnMsgBoxValue), c.remembered);
    }
    ASSERT_GE(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].kind, "WarnMsgDlg");

    dialogs.Queue(DialogAnswer::Choose, "RKA");
    EXPECT_EQ(form.ShowSelectModem(platform::LoadString(90), {"RKA", "RLA"}), "RKA");
    EXPECT_EQ(dialogs.shown.back().choices, (std::vector<std::string>{"RKA", "RLA"}));
    dialogs.Queue(DialogAnswer::Close);
    EXPECT_EQ(form.ShowSelectModem(platform::LoadString(90), {"RKA", "RLA"}), "");

    dialogs.Queue(DialogAnswer::OkHideNext);
    EXPECT_EQ(form.ShowMsgBox(platform::LoadString(86)), 1);
    EXPECT_EQ(Setting(app::kMsgBoxValue), "hide");

    EXPECT_EQ(captions.front(), "Information");
    EXPECT_EQ(captions[1], "Warning");
    EXPECT_TRUE(IsWindowEnabled(form.Hwnd()));
}

// The keyboard answers the dialogs as in the system's own: Enter the default
// button, Esc the cancel one (No for the warning, as the title bar's close for the
// notice).
TEST_F(WindowWin32Test, TheKeyboardAnswersTheDialogs) {
    win32ui::TQuarnelForm& form = OpenWindow();
    struct Case {
        bool warning;
        WPARAM key;
        int result;
    };
    const Case cases[] = {
        {true, VK_RETURN, 2},
        {true, VK_ESCAPE, 1},
        {false, VK_RETURN, 1},
        {false, VK_ESCAPE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + (c.warning ? " warning" : " notice"));
        // The key goes to the control with the focus through the program's own loop.
        win32ui::TDialog::onShown = [&](win32ui::TDialog&) {
            HWND focus = GetFocus();
            ASSERT_NE(focus, nullptr);
            PostMessageA(focus, WM_KEYDOWN, c.key, 1);
            PostMessageA(focus, WM_KEYUP, c.key, 0xC0000001);
        };
        const int result = c.warning ? form.ShowWarnMsgDlg(platform::LoadString(24)) : form.ShowMsgBox("Notice");
        EXPECT_EQ(result, c.result);
    }
}

// OK without a model chosen asks for one and keeps the dialog up.
TEST_F(WindowWin32Test, TheModelQuestionNeedsAChoice) {
    OpenWindow();
    win32ui::TSelectModem select(Form().Hwnd());
    int asked = 0;
    win32ui::TDialog::onShown = [&](win32ui::TDialog&) {
        Click(select.OKEJ);
        asked = static_cast<int>(desktop.BoxCount());
        EXPECT_TRUE(select.Showing());
        SendMessageA(select.ComboBox, CB_SETCURSEL, 1, 0);
        Click(select.OKEJ);
    };
    select.SetQuestion("Which?", {"RKA", "RLA"});
    EXPECT_EQ(select.Execute(), 1);
    EXPECT_EQ(select.Choice(), "RLA");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(desktop.LastBox().text, "Please choose a modem type");
}

namespace {

// A visible box (the system's dialog class) of this process with this caption.
HWND FindBox(const char* caption) {
    HWND box = FindWindowA("#32770", caption);
    DWORD pid = 0;
    if (box) GetWindowThreadProcessId(box, &pid);
    return box && pid == GetCurrentProcessId() && IsWindowVisible(box) ? box : nullptr;
}

int ScreenDpiForTest() { return win32ui::ScreenDpi(); }

bool WaitFor(const std::function<bool()>& done, int milliseconds) {
    for (int i = 0; i < milliseconds / 20 && !done(); ++i) Sleep(20);
    return done();
}

} // namespace

// An error that another thread posts while a box is open is not lost in the box's
// loop: it comes up once that box is closed. A box opened from a dialog belongs to
// that dialog.
TEST_F(WindowWin32Test, APostedErrorComesAfterTheOpenBoxAndBoxesBelongToTheirDialog) {
    OpenWindow();
    platform::SystemDesktop system(Form().Hwnd());
    platform::DesktopScope scope(system);
    bool secondDuringFirst = true, secondAfter = false, firstOwned = false;
    std::thread user([&] {
        HWND first = nullptr;
        if (!WaitFor([&] { return (first = FindBox("First")) != nullptr; }, 20000)) return;
        firstOwned = GetWindow(first, GW_OWNER) == Form().Hwnd();
        platform::PostMessageBox("Posted while the first box is open", std::string("Second"), MB_OK);
        Sleep(1000); // the first box's loop has had the posted message
        secondDuringFirst = FindBox("Second") != nullptr;
        PostMessageA(first, WM_COMMAND, IDOK, 0);
        HWND second = nullptr;
        secondAfter = WaitFor([&] { return (second = FindBox("Second")) != nullptr; }, 20000);
        if (second) PostMessageA(second, WM_COMMAND, IDOK, 0);
    });
    system.MessageBox("The first box", std::string("First"), MB_OK);
    user.join();
    EXPECT_TRUE(firstOwned);
    EXPECT_FALSE(secondDuringFirst) << "the posted box came up over the open one";
    EXPECT_TRUE(secondAfter) << "the posted box was lost";

    // The model question's own box ("Please choose a modem type") belongs to it.
    win32ui::TSelectModem select(Form().Hwnd());
    HWND owner = nullptr;
    std::thread answer([&] {
        HWND box = nullptr;
        if (!WaitFor([&] { return (box = FindBox("Error")) != nullptr; }, 20000)) return;
        owner = GetWindow(box, GW_OWNER);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    });
    win32ui::TDialog::onShown = [&](win32ui::TDialog&) {
        Click(select.OKEJ); // no choice: the box, then the choice
        SendMessageA(select.ComboBox, CB_SETCURSEL, 0, 0);
        Click(select.OKEJ);
    };
    select.SetQuestion("Which?", {"RKA", "RLA"});
    EXPECT_EQ(select.Execute(), 1);
    answer.join();
    EXPECT_EQ(owner, select.Hwnd());
}

// While the window is busy the hourglass stays over it and its controls, whatever
// the mouse does; the hints show over disabled controls too.
TEST_F(WindowWin32Test, TheHourglassStaysWhileBusyAndHintsShowOnDisabledControls) {
    OpenWindow();
    HWND w = Form().Hwnd();
    HWND retry = Control(FormControl::Retry);
    const HCURSOR wait = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT));
    const HCURSOR arrow = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    platform::SystemDesktop system(w);
    system.SetBusyCursor(true);
    for (HWND over : {w, retry, Control(FormControl::ConfigText)}) {
        SetCursor(arrow);
        SendMessageA(over, WM_SETCURSOR, reinterpret_cast<WPARAM>(over), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_EQ(GetCursor(), wait);
    }
    system.SetBusyCursor(false);
    SendMessageA(w, WM_SETCURSOR, reinterpret_cast<WPARAM>(w), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), arrow);

    // The hint of the disabled Prepare/Retry button is found over its place in the window.
    ASSERT_FALSE(IsWindowEnabled(retry));
    HWND tip = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND t, LPARAM out) {
            char cls[32] = {};
            GetClassNameA(t, cls, sizeof cls);
            if (std::string(cls) == TOOLTIPS_CLASSA && GetWindow(t, GW_OWNER) == *reinterpret_cast<HWND*>(out)) {
                *reinterpret_cast<HWND*>(out) = t;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&(tip = w)));
    ASSERT_NE(tip, w) << "no tooltip window";
    const RECT place = PlaceOf(w, retry);
    char text[512] = {};
    TTHITTESTINFOA hit{};
    hit.hwnd = w;
    hit.pt = {(place.left + place.right) / 2, (place.top + place.bottom) / 2};
    hit.ti.cbSize = TTTOOLINFOA_V2_SIZE;
    hit.ti.lpszText = text;
    ASSERT_TRUE(SendMessageA(tip, TTM_HITTESTA, 0, reinterpret_cast<LPARAM>(&hit)));
    // (The hit test hands back the first 80 characters.)
    EXPECT_GE(std::strlen(text), 40u);
    EXPECT_EQ(Form().Hint(FormControl::Retry).rfind(text, 0), 0u) << text;
}

// Every caption fits its control with the font the PC has (run with and without MS
// Sans Serif in the prefix, at 96 and 144 DPI; QUARNEL_CAPTION_SHOTS names the
// sitting's screenshots): the text's extent in the control's own font against the
// room the control gives it.
TEST_F(WindowWin32Test, EveryCaptionFits) {
    OpenWindow();
    win32ui::TMsgBox msgBox(Form().Hwnd());
    win32ui::TSelectModem select(Form().Hwnd());
    win32ui::TWarnMsgDlg warn(Form().Hwnd());
    win32ui::TSplashScreen splash;
    const std::string tag = EnvOr("QUARNEL_CAPTION_SHOTS", "");
    if (const std::string dpi = EnvOr("QUARNEL_EXPECT_DPI", ""); !dpi.empty())
        ASSERT_EQ(win32ui::ScreenDpi(), std::stoi(dpi)) << "the screen's DPI was not set";
    struct Top {
        HWND window;
        const char* name;
    };
    const Top tops[] = {{Form().Hwnd(), "window"}, {msgBox.Hwnd(), "msgbox"}, {select.Hwnd(), "selectmodem"},
                        {warn.Hwnd(), "warning"}, {splash.Hwnd(), "splash"}};
    int checked = 0;
    for (const Top& top : tops) {
        SCOPED_TRACE(top.name);
        ShowWindow(top.window, SW_SHOWNOACTIVATE);
        UpdateWindow(top.window);
        for (HWND c = GetWindow(top.window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char cls[32] = {};
            GetClassNameA(c, cls, sizeof cls);
            const std::string kind = cls;
            const std::string text = Text(c);
            if (text.empty() || !IsWindowVisible(c) || (kind != "Button" && kind != "Static")) continue;
            const LONG_PTR style = GetWindowLongPtrA(c, GWL_STYLE);
            RECT client{};
            GetClientRect(c, &client);
            int room = client.right;
            const int type = static_cast<int>(style & BS_TYPEMASK);
            if (kind == "Button" && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX))
                room -= GetSystemMetrics(SM_CXMENUCHECK) + 4;
            else if (kind == "Button" && type == BS_GROUPBOX)
                room -= 16;
            else if (kind == "Button")
                room -= 2 * GetSystemMetrics(SM_CXEDGE) + 4;
            HDC dc = GetDC(c);
            HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(c, WM_GETFONT, 0, 0)));
            TEXTMETRICA tm{};
            GetTextMetricsA(dc, &tm);
            RECT need{0, 0, room, 0};
            // A label two lines high or more wraps its words.
            const bool wraps = kind == "Static" && !(style & SS_CENTERIMAGE) && client.bottom >= 2 * tm.tmHeight;
            DrawTextA(dc, text.c_str(), -1, &need, DT_CALCRECT | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
            char face[64] = {};
            GetTextFaceA(dc, sizeof face, face);
            SelectObject(dc, old);
            ReleaseDC(c, dc);
            EXPECT_LE(need.right, room) << "\"" << text << "\" needs " << need.right << " pixels, has " << room
                                        << " (" << face << ", " << ScreenDpiForTest() << " DPI)";
            EXPECT_LE(need.bottom, client.bottom) << "\"" << text << "\" needs " << need.bottom << " lines' height";
            ++checked;
        }
        if (!tag.empty()) EXPECT_TRUE(SaveShot(top.window, "win32-captions-" + tag + "-" + top.name));
        if (top.window != Form().Hwnd()) ShowWindow(top.window, SW_HIDE);
    }
    EXPECT_GE(checked, 15);
}

// The splash stays its three seconds, whatever the user presses.
TEST_F(WindowWin32Test, TheSplashStaysThreeSeconds) {
    win32ui::TSplashScreen splash;
    EXPECT_EQ(Text(splash.Hwnd()), "About Quarnel");
    EXPECT_FALSE(GetWindowLongPtrA(splash.Hwnd(), GWL_STYLE) & WS_SYSMENU);
    dialogs.whileShown = [&](win32ui::TDialog& d) {
        SaveShot(d.Hwnd(), "win32-splash");
        SendMessageA(d.Hwnd(), WM_COMMAND, IDCANCEL, 0); // Esc
        SendMessageA(d.Hwnd(), WM_CLOSE, 0, 0);
    };
    const auto start = std::chrono::steady_clock::now();
    splash.Execute();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 2990);
    EXPECT_FALSE(IsWindowVisible(splash.Hwnd()));
}

namespace {

// Runs the program's start-up in a folder holding its icon.
class EntryWin32Test : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        previous_ = desktop.CurrentFolder();
        std::filesystem::create_directories(folder_.Path());
        std::filesystem::copy_file(std::string(QUARNEL_TEST_SOURCE_DIR) + "/tools/quarnel/art/quarnel.ico",
                                   folder_.Path() / "quarnel.ico");
        ASSERT_TRUE(desktop.SetCurrentFolder(folder_.Path().string()));
    }
    void TearDown() override {
        desktop.SetCurrentFolder(previous_);
        WindowFixture::TearDown();
    }
    TempFolder folder_{"quarnel-entry"};
    std::string previous_;
};

} // namespace

// The start: splash, the window shown with the program's icon; a second start
// brings the first copy to the front; closing the window ends the program.
TEST_F(EntryWin32Test, StartSecondStartAndClose) {
    EntryHooksWin32 hooks;
    hooks.desktop = &desktop;
    bool shown = false, activated = false;
    hooks.onShown = [&](win32ui::TQuarnelForm& form) {
        shown = true;
        EXPECT_TRUE(IsWindowVisible(form.Hwnd()));
        EXPECT_NE(SendMessageA(form.Hwnd(), WM_GETICON, ICON_BIG, 0), 0);
        platform::SingleInstance second("QuarnelInstance");
        EXPECT_FALSE(second.Acquire());
        EXPECT_TRUE(second.SignalRunning());
    };
    hooks.onActivated = [&](win32ui::TQuarnelForm& form) {
        activated = true;
        PostMessageA(form.Hwnd(), WM_CLOSE, 0, 0);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QuarnelMainWin32(hooks), 0);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(activated);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              2990);
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    ASSERT_GE(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "Splash");
}

// Without the settings the installation writes, without the icon, or on a system it
// does not support, the program says so and ends without showing its window.
TEST_F(EntryWin32Test, MissingSettingsOrIconEndTheProgram) {
    struct Case {
        bool settings;
        bool icon;
        std::string box;
    };
    // The last case runs on a system the program does not support.
    const Case cases[] = {
        {false, true, "Error reading registry values. Please reinstall Quarnel"},
        {true, false, "Cannot open file \""},
        {true, true, "This OS is not supported by Quarnel"},
    };
    for (const Case& c : cases) {
        desktop.Clear();
        platform::ResetMessagesForTesting();
        WriteSettings(c.settings ? Install().string() + "\\" : "");
        if (!c.icon) std::filesystem::remove(folder_.Path() / "quarnel.ico");
        if (c.box.rfind("This OS", 0) == 0) {
            std::filesystem::copy_file(std::string(QUARNEL_TEST_SOURCE_DIR) + "/tools/quarnel/art/quarnel.ico",
                                       folder_.Path() / "quarnel.ico");
            desktop.SetOsVersion({platform::kPlatformOther, 0, 0});
        }
        EntryHooksWin32 hooks;
        hooks.desktop = &desktop;
        bool shown = false;
        hooks.onShown = [&](win32ui::TQuarnelForm&) { shown = true; };
        EXPECT_EQ(QuarnelMainWin32(hooks), 0);
        EXPECT_FALSE(shown);
        ASSERT_GE(desktop.BoxCount(), 1u);
        EXPECT_EQ(desktop.Boxes()[0].text.rfind(c.box, 0), 0u) << desktop.Boxes()[0].text;
    }
}

// quarnel.exe itself, started by window-under-wine.sh from its folder: its window
// comes up; a second start ends at once and leaves it running; the window's close
// ends the program.
TEST(RunningProgramTest, ASecondStartLeavesTheFirstAndTheCloseEndsIt) {
    const std::string program = EnvOr("QUARNEL_RUNNING_PROGRAM", "");
    if (program.empty()) GTEST_SKIP() << "run by window-under-wine.sh beside a running quarnel.exe";
    auto waitFor = [](const std::function<bool()>& done, int seconds) {
        for (int i = 0; i < seconds * 10 && !done(); ++i) Sleep(100);
        return done();
    };
    HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return (window = FindWindowA("TQuarnelForm", "Quarnel")) && IsWindowVisible(window); }, 60));

    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string commandLine = "\"" + program + "\"";
    ASSERT_TRUE(CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0) << "the second start did not end";
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(IsWindow(window)) << "the first copy went";

    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(waitFor([&] { return !IsWindow(window); }, 30)) << "the close did not end the program";
}
