/*
 * Builds the program's small modal windows from system controls and runs each one on a message
 * loop of its own. A constructor creates the hidden window and its children; Execute shows it,
 * disables the owner and stays in the loop until Done stores a result and stops that loop.
 * Messages arrive in the dialog's WindowProc, which passes button and key commands to the derived
 * class's Command, and the click handlers there either call Done or leave the window open. The
 * windows are hidden rather than destroyed at the end, so texts and selections must be set anew
 * before a later Execute, and a choice can still be read after it returns.
 */
#include "app/win32/DialogsWin32.h"

#include "app/AppSettings.h"
#include "app/win32/QuarnelResources.h"
#include "platform/Desktop.h"

namespace win32ui {

namespace {

// Posted to a dialog once it is up, so that onShown runs inside its modal loop.
constexpr UINT kShownMessage = WM_APP + 1;

bool Checked(HWND box) { return SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

} // namespace

std::function<void(TDialog&)> TDialog::onShown;

TDialog::TDialog(HWND owner, const char* className, const char* caption, int width, int height, bool closeBox)
    : owner_(owner) {
    InitControls();
    // The dialog frame; the program's windows are control parents, so the keyboard
    // moves between their controls as in a dialog (Tab, Enter, Esc).
    const DWORD style = WS_POPUP | WS_CAPTION | (closeBox ? WS_SYSMENU : 0);
    // The style has no WS_VISIBLE, so the window stays hidden until Execute shows it.
    CreateTopLevel(className, caption, style, WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, width, height, owner);
    CenterOnScreen(hwnd_);
}

TDialog::~TDialog() = default;

int TDialog::Execute() {
    // A non-null loop_ means the dialog is already up; a nested call answers 0 instead of starting
    // a second loop on the same window.
    if (!hwnd_ || loop_) return 0;
    // The object is reused, so the outcome of the previous showing must be cleared first.
    done_ = false;
    result_ = 0;
    // Only an owner that was enabled is disabled and later enabled again; one already disabled by
    // another modal window stays so.
    const bool ownerWasEnabled = owner_ && IsWindowEnabled(owner_);
    if (ownerWasEnabled) EnableWindow(owner_, FALSE);
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    if (HWND first = FirstFocus()) SetFocus(first);
    UpdateWindow(hwnd_);
    FormActivate();
    platform::LocalLoop loop;
    loop_ = &loop;
    // Posted after loop_ is set, because the handler ignores the message while loop_ is null.
    PostMessageA(hwnd_, kShownMessage, 0, 0);
    // FormActivate runs before the loop exists, so a Done called from it has nothing to stop;
    // done_ keeps the loop from starting in that case.
    if (!done_) loop.Run();
    // The loop is a local object, so the pointer must not outlive this call.
    loop_ = nullptr;
    // The owner is enabled again before the dialog goes, so that it gets the activation.
    if (ownerWasEnabled) EnableWindow(owner_, TRUE);
    ShowWindow(hwnd_, SW_HIDE);
    if (owner_ && IsWindowVisible(owner_)) SetActiveWindow(owner_);
    return result_;
}

// Only records the result and stops the loop; Execute hides the window and restores the owner once
// the loop has returned.
void TDialog::Done(int result) {
    result_ = result;
    done_ = true;
    if (loop_) loop_->Stop();
}

LRESULT TDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        Guarded([&] { Command(LOWORD(wParam), HIWORD(wParam)); });
        return 0;
    // Answered here without the default handling, which would destroy the window and make it
    // unusable for the next Execute.
    case WM_CLOSE:
        Guarded([&] { CloseClick(); });
        return 0;
    case WM_CTLCOLORSTATIC: {
        // The memos and labels lie on the dialog's face.
        HDC dc = reinterpret_cast<HDC>(wParam);
        // Read-only edits ask for their colours through this message too. The returned brush
        // belongs to the system and must not be deleted.
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case kShownMessage:
        if (loop_ && onShown) Guarded([&] { onShown(*this); });
        return 0;
    default:
        return Default(message, wParam, lParam);
    }
}

HWND TDialog::Memo(int x, int y, int width, int height) {
    return Child(hwnd_, "EDIT", "", WS_VISIBLE | ES_MULTILINE | ES_READONLY, x, y, width, height, IDC_DIALOG_MEMO);
}

HWND TDialog::Icon(LPCSTR systemIcon, int x, int y) {
    HWND icon = Child(hwnd_, "STATIC", "", WS_VISIBLE | SS_ICON, x, y, 32, 32, IDC_DIALOG_ICON);
    SendMessageA(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconA(nullptr, systemIcon)), 0);
    return icon;
}

HWND TDialog::Button(const char* caption, int id, int x, int y, bool isDefault) {
    return Child(hwnd_, "BUTTON", caption, WS_VISIBLE | WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), x,
                 y, 76, 25, id);
}

// ---- TMsgBox ----

TMsgBox::TMsgBox(HWND owner) : TDialog(owner, "TMsgBox", "Information", 372, 150) {
    Image1 = Icon(reinterpret_cast<LPCSTR>(IDI_INFORMATION), 12, 12);
    // Qualified because the member Memo hides the base class's method of the same name.
    Memo = TDialog::Memo(56, 12, 304, 84);
    CheckBox = Child(hwnd_, "BUTTON", "", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 12, 116, 16, 20, IDC_DIALOG_CHECK);
    Label = Child(hwnd_, "STATIC", "Do not show this message again", WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE, 32, 116, 190,
                  20, IDC_DIALOG_LABEL);
    OK = Button("OK", IDC_DIALOG_OK, 284, 114, true);
}

// A multiline edit breaks lines at CR LF pairs, not at a lone \n, hence the conversion.
void TMsgBox::SetNotice(const std::string& notice) { SetWindowTextA(Memo, CrLfText(notice).c_str()); }

void TMsgBox::FormActivate() { platform::CurrentDesktop().MessageBeep(MB_ICONEXCLAMATION); }

void TMsgBox::Command(int id, int code) {
    if (id == IDC_DIALOG_OK && code == BN_CLICKED) OKClick();
    // Esc: as the title bar's close.
    else if (id == IDC_DIALOG_CANCEL) CloseClick();
}

// When RememberHidden answers false the dialog stays open. Closing by Esc or the title bar gives 0
// and does not store the check box.
void TMsgBox::OKClick() {
    if (!app::RememberHidden(Checked(CheckBox), app::kMsgBoxValue)) return;
    Done(1);
}

// ---- TSelectModem ----

TSelectModem::TSelectModem(HWND owner) : TDialog(owner, "TSelectModem", "Information", 372, 150) {
    Image1 = Icon(reinterpret_cast<LPCSTR>(IDI_QUESTION), 12, 12);
    Memo = TDialog::Memo(56, 12, 304, 70);
    // The height of 160 includes the dropped-down list, not just the closed box.
    ComboBox = Child(hwnd_, "COMBOBOX", "", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 56, 108, 140, 160,
                     IDC_DIALOG_COMBO);
    OKEJ = Button("OK", IDC_DIALOG_OK, 284, 106, true);
}

void TSelectModem::SetQuestion(const std::string& question, const std::vector<std::string>& choices) {
    SetWindowTextA(Memo, CrLfText(question).c_str());
    // Without this, a second question would add its choices to those of the first.
    SendMessageA(ComboBox, CB_RESETCONTENT, 0, 0);
    for (const std::string& c : choices) SendMessageA(ComboBox, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c.c_str()));
    // Index -1 clears the selection, so OK is refused until the user picks an entry.
    SendMessageA(ComboBox, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

std::string TSelectModem::Choice() const { return ComboItem(ComboBox, SendMessageA(ComboBox, CB_GETCURSEL, 0, 0)); }

void TSelectModem::FormActivate() { platform::CurrentDesktop().MessageBeep(MB_ICONEXCLAMATION); }

void TSelectModem::Command(int id, int code) {
    if (id == IDC_DIALOG_OK && code == BN_CLICKED) OKEJClick();
    else if (id == IDC_DIALOG_CANCEL) CloseClick();
}

void TSelectModem::OKEJClick() {
    // The dialog stays open after the message, so result 1 implies a non-empty Choice.
    if (Choice().empty()) {
        platform::CurrentDesktop().MessageBox("Please choose a modem type", platform::kNoCaption, MB_OK);
        return;
    }
    Done(1);
}

void TSelectModem::CloseClick() {
    // Closed without OK: nothing was chosen.
    SendMessageA(ComboBox, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    Done(2);
}

// ---- TSplashScreen ----

TSplashScreen::TSplashScreen(HWND owner) : TDialog(owner, "TSplashScreen", "About Quarnel", 300, 150, false) {
    ImageIcon = Child(hwnd_, "STATIC", "", WS_VISIBLE | SS_ICON, 16, 16, 32, 32, IDC_DIALOG_ICON);
    SendMessageA(ImageIcon, STM_SETICON,
                 reinterpret_cast<WPARAM>(LoadImageA(ProgramInstance(), MAKEINTRESOURCEA(IDI_QUARNEL), IMAGE_ICON, 32,
                                                     32, 0)),
                 0);
    LabelProduct = Child(hwnd_, "STATIC", "Quarnel", WS_VISIBLE, 64, 16, 200, 20, IDC_SPLASH_PRODUCT);
    SendMessageA(LabelProduct, WM_SETFONT, reinterpret_cast<WPARAM>(ProductFont()), FALSE);
    LabelRelease = Child(hwnd_, "STATIC", "Release R3A", WS_VISIBLE, 64, 38, 200, 16, IDC_SPLASH_RELEASE);
    LabelHadrel = Child(hwnd_, "STATIC", "Copyright (C) Hadrel. Packet-radio modems for the Norvane network.",
                        WS_VISIBLE, 16, 72, 270, 32, IDC_SPLASH_MAKER);
    LabelRights = Child(hwnd_, "STATIC", "All rights reserved", WS_VISIBLE, 16, 108, 270, 16, IDC_SPLASH_RIGHTS);
}

// Started at each showing; with no callback given, the timer arrives as WM_TIMER in WindowProc,
// through the dialog's loop.
void TSplashScreen::FormActivate() { ::SetTimer(hwnd_, kTimerId, kIntervalMs, nullptr); }

// A window timer repeats until killed, so it is stopped at its first tick.
void TSplashScreen::TimerTimer() {
    ::KillTimer(hwnd_, kTimerId);
    Done(0);
}

LRESULT TSplashScreen::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kTimerId) {
        TimerTimer();
        return 0;
    }
    return TDialog::WindowProc(message, wParam, lParam);
}

// ---- TWarnMsgDlg ----

TWarnMsgDlg::TWarnMsgDlg(HWND owner) : TDialog(owner, "TWarnMsgDlg", "Warning", 320, 184) {
    StopIcon = Icon(reinterpret_cast<LPCSTR>(IDI_HAND), 12, 12);
    WarnMsgText = Memo(56, 12, 252, 112);
    // A default text; it needs WarnMsgText to exist already, and SetWarning can replace it before
    // a showing.
    SetWarning("WARNING!\n\nYou are about to erase the current settings in \nthe radio modem!\nProceed to download?");
    WarnMsgCheckBox = Child(hwnd_, "BUTTON", "Do not show this warning again", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX,
                            12, 156, 220, 20, IDC_DIALOG_CHECK);
    YesBtn = Button("Yes", IDC_DIALOG_OK, 72, 126, true);
    NoBtn = Button("No", IDC_DIALOG_NO, 160, 126, false);
}

void TWarnMsgDlg::SetWarning(const std::string& warning) { SetWindowTextA(WarnMsgText, CrLfText(warning).c_str()); }

void TWarnMsgDlg::FormActivate() { platform::CurrentDesktop().MessageBeep(MB_ICONHAND); }

void TWarnMsgDlg::Command(int id, int code) {
    if (id == IDC_DIALOG_OK && code == BN_CLICKED) YesBtnClick();
    else if (id == IDC_DIALOG_NO && code == BN_CLICKED) NoBtnClick();
    else if (id == IDC_DIALOG_CANCEL) NoBtnClick(); // No is the cancel button
}

// Yes ends with 2 and No with 1, so a caller must not take 1 for consent here.
void TWarnMsgDlg::YesBtnClick() {
    if (!app::RememberHidden(Checked(WarnMsgCheckBox), app::kWarnMsgBoxValue)) return;
    Done(2);
}

// The check box is stored for No as well, and Esc takes this same path.
void TWarnMsgDlg::NoBtnClick() {
    if (!app::RememberHidden(Checked(WarnMsgCheckBox), app::kWarnMsgBoxValue)) return;
    Done(1);
}

} // namespace win32ui
