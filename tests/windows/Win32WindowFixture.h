#pragma once
// The Windows program's window as the user meets it, under Wine: the real
// win32ui::TQuarnelForm with its real logic and dialogs, driven through the
// controls' own messages (BM_CLICK, CB_SETCURSEL with the list's change
// notification, WM_SETTEXT); file dialogs and message boxes answered by the
// scripted desktop, the window's own dialogs answered by clicking their buttons.
// Every click runs its workflow to the end before it returns, as on the desktop.
// Screenshots go to $QUARNEL_SCREENSHOT_DIR (the build's screenshots folder
// otherwise), as BMP files.
#include "TempFolder.h"

#include "app/AppSettings.h"
#include "errors/ErrorMgr.h"
#include "platform/Messages.h"
#include "platform/ScriptedDesktop.h"
#include "platform/Settings.h"
#include "platform/win32/SystemDesktop.h"
#include "protocol/ProtocolState.h"
// The system's headers (through the window's) after the program's own.
#include "app/win32/DialogsWin32.h"
#include "app/win32/TQuarnelFormWin32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wintest {

// How the user answers the next dialog of the window.
enum class DialogAnswer { Ok, OkHideNext, Yes, No, NoHideNext, Close, Choose };

struct ShownDialog {
    std::string kind; // "MsgBox", "SelectModem", "WarnMsgDlg", "Splash"
    std::string text; // the memo's text
    std::vector<std::string> choices;
};

inline std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Saves what the screen shows of a window (its frame included) as a 24-bit BMP.
inline bool SaveShot(HWND window, const std::string& name, bool dispatch = true) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    if (dispatch) {
        platform::ProcessMessages();
    } else {
        // Looking for a message that is never sent lets the system put what was
        // painted on the screen, and takes nothing from the queue.
        MSG none;
        PeekMessageA(&none, nullptr, WM_APP + 0x3FFF, WM_APP + 0x3FFF, PM_NOREMOVE);
    }
    RECT r;
    if (!GetWindowRect(window, &r)) return false;
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = static_cast<DWORD>((w * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(h);
    const std::filesystem::path folder = EnvOr("QUARNEL_SCREENSHOT_DIR", std::string(QUARNEL_TEST_BUILD_DIR) + "/screenshots");
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / (name + ".bmp"), std::ios::binary);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(static_cast<const char*>(bits), size);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return static_cast<bool>(out);
}

inline void Click(HWND button) { SendMessageA(button, BM_CLICK, 0, 0); }
inline std::string Text(HWND window) { return win32ui::WindowText(window); }
inline bool Checked(HWND box) { return SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Answers the window's own dialogs as they come up and records what each said. A
// dialog without a queued answer gets OK or Yes, so that a test never hangs.
class DialogAnswerer {
public:
    DialogAnswerer() {
        win32ui::TDialog::onShown = [this](win32ui::TDialog& d) { Answer(d); };
    }
    ~DialogAnswerer() { win32ui::TDialog::onShown = nullptr; }
    void Queue(DialogAnswer answer, std::string choice = {}) { answers_.push_back({answer, std::move(choice)}); }

    std::vector<ShownDialog> shown;
    // Runs while a dialog is up, before it is answered (for example a screenshot).
    std::function<void(win32ui::TDialog&)> whileShown;

private:
    struct Pending {
        DialogAnswer answer;
        std::string choice;
    };
    void Answer(win32ui::TDialog& d) {
        Pending a{DialogAnswer::Ok, {}};
        if (!answers_.empty()) {
            a = answers_.front();
            answers_.pop_front();
        }
        if (whileShown) whileShown(d);
        if (auto* box = dynamic_cast<win32ui::TMsgBox*>(&d)) {
            shown.push_back({"MsgBox", Text(box->Memo), {}});
            if (a.answer == DialogAnswer::Close) return void(SendMessageA(d.Hwnd(), WM_CLOSE, 0, 0));
            if ((a.answer == DialogAnswer::OkHideNext) != Checked(box->CheckBox)) Click(box->CheckBox);
            Click(box->OK);
        } else if (auto* warn = dynamic_cast<win32ui::TWarnMsgDlg*>(&d)) {
            shown.push_back({"WarnMsgDlg", Text(warn->WarnMsgText), {}});
            if (a.answer == DialogAnswer::Close) return void(SendMessageA(d.Hwnd(), WM_CLOSE, 0, 0));
            if ((a.answer == DialogAnswer::NoHideNext) != Checked(warn->WarnMsgCheckBox)) Click(warn->WarnMsgCheckBox);
            const bool no = a.answer == DialogAnswer::No || a.answer == DialogAnswer::NoHideNext;
            Click(no ? warn->NoBtn : warn->YesBtn);
        } else if (auto* select = dynamic_cast<win32ui::TSelectModem*>(&d)) {
            ShownDialog s{"SelectModem", Text(select->Memo), {}};
            const LRESULT n = SendMessageA(select->ComboBox, CB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < n; ++i) s.choices.push_back(win32ui::ComboItem(select->ComboBox, i));
            shown.push_back(s);
            if (a.answer != DialogAnswer::Choose) return void(SendMessageA(d.Hwnd(), WM_CLOSE, 0, 0));
            const LRESULT i = SendMessageA(select->ComboBox, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(a.choice.c_str()));
            SendMessageA(select->ComboBox, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            Click(select->OKEJ);
        } else {
            shown.push_back({"Splash", {}, {}});
        }
    }
    std::deque<Pending> answers_;
};

// A scripted desktop that can also put up the system's own message box for a moment
// (to photograph it) before the script answers.
class ShotDesktop : public platform::ScriptedDesktop {
public:
    // The next box is shown for real, photographed as `name`, and closed.
    void PhotographNextBox(std::string name, HWND owner) {
        shotName_ = std::move(name);
        owner_ = owner;
    }
    int MessageBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags) override {
        if (!shotName_.empty()) {
            current_ = this;
            const UINT_PTR timer = ::SetTimer(nullptr, 0, 300, &ShotDesktop::TakeShot);
            platform::SystemDesktop(owner_).MessageBox(text, caption, flags);
            ::KillTimer(nullptr, timer);
            shotName_.clear();
        }
        return ScriptedDesktop::MessageBox(text, caption, flags);
    }
    bool shotTaken = false;

private:
    static BOOL CALLBACK FindBox(HWND w, LPARAM out) {
        char cls[16] = {};
        GetClassNameA(w, cls, sizeof cls);
        if (std::string(cls) == "#32770" && IsWindowVisible(w)) {
            *reinterpret_cast<HWND*>(out) = w;
            return FALSE;
        }
        return TRUE;
    }
    static void CALLBACK TakeShot(HWND, UINT, UINT_PTR, DWORD) {
        HWND box = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
        if (!box || !current_) return;
        current_->shotTaken = SaveShot(box, current_->shotName_);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    static inline ShotDesktop* current_ = nullptr;
    std::string shotName_;
    HWND owner_ = nullptr;
};

// The settings an installation leaves, in a registry key of the test's own making.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        errors::ResetForTesting();
        // Without a display nothing can be shown: these tests need Wine on an X server.
        ASSERT_NE(GetDC(nullptr), nullptr);
        install_ = EnvOr("QUARNEL_WINDOW_INSTALL", (folder_.Path() / "install").string());
        std::filesystem::create_directories(install_);
        if (!std::getenv("QUARNEL_WINDOW_INSTALL"))
            for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"}) {
                std::error_code ec;
                std::filesystem::copy_file(std::filesystem::path(QUARNEL_SAMPLE_DATA) / f, install_ / f, ec);
            }
        WriteSettings(install_.string() + "\\");
    }
    void TearDown() override {
        form_.reset();
        platform::ResetMessagesForTesting();
    }

    static void WriteSettings(const std::string& path) {
        platform::SettingsStore store;
        ASSERT_TRUE(store.OpenKey(app::kSettingsKey, true));
        store.WriteString(app::kPathValue, path);
        store.WriteString(app::kMsgBoxValue, app::kShow);
        store.WriteString(app::kWarnMsgBoxValue, app::kShow);
    }

    win32ui::TQuarnelForm& OpenWindow() {
        form_ = std::make_unique<win32ui::TQuarnelForm>();
        form_->Show();
        SetForegroundWindow(form_->Hwnd());
        platform::ProcessMessages();
        return *form_;
    }
    win32ui::TQuarnelForm& Form() { return *form_; }
    HWND Control(FormControl c) { return form_->Control(c); }

    void ChoosePort(const std::string& entry) {
        HWND combo = Control(FormControl::PortNr);
        const LRESULT i = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(entry.c_str()));
        ASSERT_NE(i, CB_ERR) << entry;
        SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
        SendMessageA(form_->Hwnd(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    }
    void ChooseConfig(const std::filesystem::path& file) {
        desktop.QueueOpenAnswer(file.string());
        Click(Control(FormControl::SelectConfig));
    }
    void ChooseFirmware(const std::filesystem::path& file) {
        desktop.QueueOpenAnswer(file.string());
        Click(Control(FormControl::SelectFirmware));
    }
    void TypeRad(const std::string& text) { SendMessageA(Control(FormControl::RadSpin), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())); }
    // Empties a file box and moves the focus on, as the user does.
    void ClearAndLeave(FormControl box) {
        SetFocus(Control(box));
        SendMessageA(Control(box), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
        SetFocus(Control(FormControl::PortNr));
    }
    bool Prepared() { return form_->Core().ModemReady; }
    std::string Status() { return form_->StatusText(kStatusPanel); }
    std::string LastBoxOr() { return desktop.BoxCount() ? desktop.LastBox().text : std::string("(no box)"); }
    bool HasBackup() const { return std::filesystem::exists(install_ / "backup.rcf"); }
    const std::filesystem::path& Install() const { return install_; }

    ShotDesktop desktop;
    DialogAnswerer dialogs;

private:
    TempFolder folder_{"quarnel-window"};
    std::filesystem::path install_;
    std::unique_ptr<win32ui::TQuarnelForm> form_;
};

} // namespace wintest
