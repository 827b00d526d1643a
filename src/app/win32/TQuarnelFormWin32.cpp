/*
 * Builds the main window from Win32 controls and carries traffic both ways between them and the
 * form core. Window messages arrive in WindowProc() and are passed on as core events, mostly
 * inside Guarded(); the core in turn reads and changes the controls through the FormControls
 * methods. Both directions meet in controls_, a table of window handles indexed by FormControl,
 * whose slots for the progress bar and percentage are filled and emptied at run time. The window,
 * the hints and the controls must exist before the core is made, and the destructor takes things
 * down with the core ahead of the hints. While the core is Busy, the end of the Windows session is
 * refused and a timer watches for the work to finish.
 */
#include "app/win32/TQuarnelFormWin32.h"

#include "app/AppSettings.h"
#include "app/win32/DialogsWin32.h"
#include "app/win32/QuarnelResources.h"
#include "platform/Messages.h"

#include <algorithm>

namespace win32ui {

namespace {

// Child windows are created with this id and Command() compares against the same sum, so an id and
// its slot in controls_ both follow from the one enum value.
int IdOf(FormControl control) { return IDC_FORM_FIRST + static_cast<int>(control); }

// Checks, while logoff is held off, whether the workflow has ended.
constexpr UINT_PTR kEndSessionTimer = 0x5155;
// Wide text, because ShutdownBlockReasonCreate takes only a wide string, unlike the ANSI calls
// used elsewhere here.
constexpr const wchar_t kShutdownReason[] =
    L"Quarnel is writing a radio modem. Wait until it has finished, or the modem may be left unusable.";

// The shutdown reason calls of Windows Vista and later, looked up at run time.
using ShutdownReasonCreate = BOOL(WINAPI*)(HWND, LPCWSTR);
using ShutdownReasonDestroy = BOOL(WINAPI*)(HWND);

// Answers null when the running Windows does not export the function, so callers test the result
// before calling it. GetModuleHandleA adds no reference to the library, so there is nothing to
// release.
void* User32Proc(const char* name) {
    HMODULE user32 = GetModuleHandleA("user32.dll");
    return user32 ? reinterpret_cast<void*>(GetProcAddress(user32, name)) : nullptr;
}

// The controls whose text is their window text (pictures, the status bar and the
// progress bar have none; the port list and the percentage are kept apart).
bool HasWindowText(FormControl control) {
    // SetText() ignores a control that is not listed here and Text() answers an empty string for
    // it, so a new control with a caption needs its case added.
    switch (control) {
    case FormControl::Form:
    case FormControl::ConnectionStatus:
    case FormControl::SelectedPort:
    case FormControl::RadLabel:
    case FormControl::GroupBox1:
    case FormControl::GroupBox2:
    case FormControl::Retry:
    case FormControl::SelectConfig:
    case FormControl::SelectFirmware:
    case FormControl::Download:
    case FormControl::ConfigText:
    case FormControl::FirmwareText:
    case FormControl::RadSpin: return true;
    default: return false;
    }
}

} // namespace

TQuarnelForm::TQuarnelForm() {
    InitControls();
    CreateTopLevel("TQuarnelForm", app::kApplicationTitle, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                   WS_EX_CONTROLPARENT, kWidth, kHeight, nullptr);
    // The window has a slot of its own, so SetText(), SetEnabled() and the other methods work on
    // the form as on any control.
    controls_[static_cast<int>(FormControl::Form)] = hwnd_;
    // Must come before BuildControls(), which registers the hint texts here.
    hints_ = std::make_unique<Hints>(hwnd_);
    BuildControls();
    // Until this line core_ is null, and Command() drops whatever the controls report while they
    // are being built.
    core_ = std::make_unique<QuarnelFormCore>(*this);
    // A separate step after core_ is set, so that a notification caused during Construct(), such
    // as EN_CHANGE after RadSpin's text is set, already finds the core.
    Guarded([this] { core_->Construct(); });
}

TQuarnelForm::~TQuarnelForm() {
    // Runs first, while the window that carries the timer and the shutdown reason still exists.
    ReleaseShutdownBlock();
    // The core's last event still needs the controls and the hints: DestroyRunTimeControls() takes
    // its two controls out of hints_, so hints_ is released last.
    Guarded([this] { core_->FormDestroy(); });
    core_.reset();
    ownMsgBox_.reset();
    ownSelectModem_.reset();
    ownWarnMsgDlg_.reset();
    hints_.reset();
}

void TQuarnelForm::BuildControls() {
    auto put = [this](FormControl c, HWND w) { controls_[static_cast<int>(c)] = w; };
    // SS_NOTIFY makes a static control take mouse messages instead of letting them through to the
    // window below, which a tooltip on it needs. The clicks it then reports match no case in
    // Command().
    auto label = [&](FormControl c, const char* text, int x, int y, int w, int h) {
        put(c, Child(hwnd_, "STATIC", text, WS_VISIBLE | SS_LEFT | SS_NOTIFY, x, y, w, h, IdOf(c)));
    };
    auto image = [&](FormControl c, int bitmap, int x, int y, int w, int h) {
        HWND s = Child(hwnd_, "STATIC", "", WS_VISIBLE | SS_BITMAP | SS_CENTERIMAGE, x, y, w, h, IdOf(c));
        SendMessageA(s, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(ResourceBitmap(bitmap)));
        // The picture keeps the control's size and stays centred in it.
        SetWindowPos(s, nullptr, Scaled(x), Scaled(y), Scaled(w), Scaled(h), SWP_NOZORDER | SWP_NOACTIVATE);
        put(c, s);
    };
    auto button = [&](FormControl c, const char* text, int x, int y, int w, int h) {
        put(c, Child(hwnd_, "BUTTON", text, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, x, y, w, h, IdOf(c)));
    };
    auto edit = [&](FormControl c, const char* text, DWORD tabStop, int x, int y, int w, int h) {
        put(c, Child(hwnd_, "EDIT", text, WS_VISIBLE | tabStop | ES_AUTOHSCROLL, x, y, w, h, IdOf(c), WS_EX_CLIENTEDGE));
    };

    // The group boxes' controls are the window's own children, placed over the boxes.
    // The captions have room for a dialog font wider than the PC's own (the window
    // is checked with the font a Windows PC resolves and with Wine's fallback).
    const int g1x = 8, g1y = 4;
    // Positions are offsets from the box's corner, so ConnectionStatus at g1x + 52, g1y + 28 lands
    // at 60, 32. Changing g1x or g1y moves the box and its contents together.
    put(FormControl::GroupBox1,
        Child(hwnd_, "BUTTON", "Modem", WS_VISIBLE | BS_GROUPBOX, g1x, g1y, 320, 100, IdOf(FormControl::GroupBox1)));
    label(FormControl::ConnectionStatus, "No radio modem connected", g1x + 52, g1y + 28, 190, 16);
    image(FormControl::NoModemConnected, IDB_MODEM_DISCONNECTED, g1x + 12, g1y + 20, 32, 32);
    image(FormControl::ModemConnected, IDB_MODEM_CONNECTED, g1x + 12, g1y + 20, 32, 32);
    // Both modem pictures occupy the same rectangle at 20, 24, so only one may be visible. The
    // connected one starts hidden to agree with the label's first text.
    ShowWindow(Control(FormControl::ModemConnected), SW_HIDE);
    image(FormControl::HadrelLogo, IDB_HADREL_LOGO, g1x + 246, g1y + 14, 64, 40);
    label(FormControl::SelectedPort, "Port:", g1x + 12, g1y + 67, 34, 16);
    // The height of 160 includes the dropped-down list. Without CBS_SORT the entries stay in the
    // order AddPortEntry() adds them, and CBS_DROPDOWNLIST allows no typed text.
    put(FormControl::PortNr, Child(hwnd_, "COMBOBOX", "", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                                   g1x + 48, g1y + 64, 80, 160, IdOf(FormControl::PortNr)));
    button(FormControl::Retry, "Prepare/Retry new modem", g1x + 136, g1y + 62, 174, 25);
    EnableWindow(Control(FormControl::Retry), FALSE);

    // The first box ends at 4 + 100 = 104, so starting at 108 leaves a gap of 4 between the two.
    const int g2x = 8, g2y = 108;
    put(FormControl::GroupBox2,
        Child(hwnd_, "BUTTON", "Download", WS_VISIBLE | BS_GROUPBOX, g2x, g2y, 320, 166, IdOf(FormControl::GroupBox2)));
    edit(FormControl::ConfigText, "", 0, g2x + 12, g2y + 24, 152, 21); // not a tab stop
    button(FormControl::SelectConfig, "Select configuration", g2x + 172, g2y + 22, 138, 25);
    edit(FormControl::FirmwareText, "", 0, g2x + 12, g2y + 58, 152, 21);
    button(FormControl::SelectFirmware, "Select firmware", g2x + 172, g2y + 56, 138, 25);
    label(FormControl::RadLabel, "RAD number:", g2x + 12, g2y + 96, 84, 16);
    edit(FormControl::RadSpin, "0", WS_TABSTOP, g2x + 98, g2y + 93, 56, 21);
    // The limit of 8 characters holds for typing only; a text put in through SetText() is not cut.
    SendMessageA(Control(FormControl::RadSpin), EM_LIMITTEXT, 8, 0);
    put(FormControl::UpDown, Child(hwnd_, UPDOWN_CLASSA, "", WS_VISIBLE, g2x + 154, g2y + 93, 16, 21,
                                   IdOf(FormControl::UpDown)));
    // With the minimum below the maximum the up arrow reports a positive delta, which
    // UpDownDelta() relies on. The control has no buddy window, so it never changes RadSpin by
    // itself.
    SendMessageA(Control(FormControl::UpDown), UDM_SETRANGE32, static_cast<WPARAM>(-1), 1);
    SendMessageA(Control(FormControl::UpDown), UDM_SETPOS32, 0, 0);
    button(FormControl::Download, "Download", g2x + 172, g2y + 91, 138, 25);
    EnableWindow(Control(FormControl::Download), FALSE);

    // A status bar places and sizes itself along the bottom of its parent, so the position and
    // size are given as zero.
    HWND status = Child(hwnd_, STATUSCLASSNAMEA, "", WS_VISIBLE, 0, 0, 0, 0, IdOf(FormControl::StatusBar));
    put(FormControl::StatusBar, status);
    // SB_SETPARTS takes right edges, not widths: widths of 100 and 40 would give 100 and 140
    // before scaling. The -1 runs the last panel to the window's edge.
    const int parts[3] = {Scaled(kPanelWidths[0]), Scaled(kPanelWidths[0] + kPanelWidths[1]), -1};
    SendMessageA(status, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(parts));

    hints_->Set(Control(FormControl::ConnectionStatus),
                "This field indicates if a modem has currently been prepared by Quarnel");
    hints_->Set(Control(FormControl::PortNr),
                "Select port, either COM1, COM2, COM3, COM4 or PC-Card, to which the modem to be used is connected");
    hints_->Set(Control(FormControl::Retry), "Press this button if you want to prepare/retry a modem of the same type "
                                             "as specified in the dropdown list to the left");
    hints_->Set(Control(FormControl::SelectConfig), "Select configuration that is to be downloaded to the vexa");
    hints_->Set(Control(FormControl::SelectFirmware), "Select firmware that is to be downloaded to the vexa");
    hints_->Set(Control(FormControl::RadSpin), "Select RAD number to be downloaded to the vexa");
    hints_->Set(Control(FormControl::Download), "Downloads either configuration and firmware, or both to the vexa");
    hints_->Set(status, "This field informs about the current load status");
}

// Answers null for the progress bar and the percentage while they do not exist, which is why many
// callers test the handle first.
HWND TQuarnelForm::Control(FormControl control) const { return controls_[static_cast<int>(control)]; }

// The pointers are borrowed: the dialogs must outlive their use here. For a null one, the matching
// Show method makes a dialog of its own when first needed.
void TQuarnelForm::SetDialogs(TMsgBox* msgBox, TSelectModem* selectModem, TWarnMsgDlg* warnMsgDlg) {
    msgBox_ = msgBox;
    selectModem_ = selectModem;
    warnMsgDlg_ = warnMsgDlg;
}

void TQuarnelForm::Show() {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    // The port list has the focus at start.
    ::SetFocus(Control(FormControl::PortNr));
}

void TQuarnelForm::BringToFront() {
    // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE.
    ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd_);
    // A modal box of the running copy stays on top of its window.
    if (HWND popup = GetLastActivePopup(hwnd_); popup && popup != hwnd_) SetForegroundWindow(popup);
}

LRESULT TQuarnelForm::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        // lParam is the control's handle. It is zero for commands from menus and accelerators, and
        // those are dropped.
        if (lParam) Command(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // Other controls send WM_NOTIFY too, so both the sender and the code are checked before
        // lParam is read as an NMUPDOWN.
        if (header->hwndFrom != Control(FormControl::UpDown) || header->code != UDN_DELTAPOS) return 0;
        UpDownDelta(reinterpret_cast<const NMUPDOWN*>(lParam)->iDelta);
        return 1; // the control's own move is refused: the window has placed it
    }
    case WM_QUERYENDSESSION:
        return QueryEndSession();
    case WM_TIMER:
        if (wParam != kEndSessionTimer) return Default(message, wParam, lParam);
        // Arrives every 500 ms while logoff is held off. Once the work has ended, the reason is
        // withdrawn and the timer stops itself.
        if (!core_ || !core_->Busy) ReleaseShutdownBlock();
        return 0;
    case WM_CLOSE: {
        // Hide is the answer unless FormClose() changes it; only None keeps the window open.
        CloseAction action = CloseAction::Hide;
        Guarded([&] { core_->FormClose(action); });
        if (action == CloseAction::None) return 0;
        // The window is hidden and the message is not passed to Default(), since Windows' default
        // handling of WM_CLOSE destroys the window, and the destructor still needs its controls.
        ShowWindow(hwnd_, SW_HIDE);
        // The main window closing ends the program.
        platform::RequestQuit();
        return 0;
    }
    default:
        return Default(message, wParam, lParam);
    }
}

// Answers TRUE when the session may end. The first refusal registers the reason and starts the
// timer; later ones during the same work find shutdownBlocked_ set and only answer FALSE.
LRESULT TQuarnelForm::QueryEndSession() {
    if (!core_ || !core_->Busy) {
        ReleaseShutdownBlock();
        return TRUE;
    }
    if (!shutdownBlocked_) {
        // Where the function is missing, the session is still refused, only without a reason
        // shown.
        if (auto create = reinterpret_cast<ShutdownReasonCreate>(User32Proc("ShutdownBlockReasonCreate")))
            create(hwnd_, kShutdownReason);
        ::SetTimer(hwnd_, kEndSessionTimer, 500, nullptr);
        // Set even when no reason could be registered, because the timer has to be stopped in
        // either case.
        shutdownBlocked_ = true;
    }
    return FALSE;
}

void TQuarnelForm::ReleaseShutdownBlock() {
    // Makes repeated calls harmless: the destructor, the timer and QueryEndSession() all call this
    // without knowing whether a block is in force.
    if (!shutdownBlocked_) return;
    ::KillTimer(hwnd_, kEndSessionTimer);
    if (auto destroy = reinterpret_cast<ShutdownReasonDestroy>(User32Proc("ShutdownBlockReasonDestroy")))
        destroy(hwnd_);
    shutdownBlocked_ = false;
}

// Both the id and the notification code must match, since one control sends several codes.
// EN_KILLFOCUS also comes when a dialog takes the focus, not only when the user tabs to another
// control.
void TQuarnelForm::Command(int id, int code) {
    if (!core_) return;
    const auto is = [id](FormControl c) { return id == IdOf(c); };
    if (is(FormControl::PortNr) && code == CBN_SELCHANGE) Guarded([this] { core_->PortNrChange(); });
    else if (is(FormControl::Retry) && code == BN_CLICKED) Guarded([this] { core_->RetryClick(); });
    else if (is(FormControl::SelectConfig) && code == BN_CLICKED) Guarded([this] { core_->SelectConfigClick(); });
    else if (is(FormControl::SelectFirmware) && code == BN_CLICKED) Guarded([this] { core_->SelectFirmwareClick(); });
    else if (is(FormControl::Download) && code == BN_CLICKED) Guarded([this] { core_->DownloadClick(); });
    else if (is(FormControl::RadSpin) && code == EN_CHANGE) Guarded([this] { core_->RadSpinChange(); });
    // The two file boxes act when the focus leaves them.
    else if (is(FormControl::ConfigText) && code == EN_KILLFOCUS) Guarded([this] { core_->ConfigTextExit(); });
    else if (is(FormControl::FirmwareText) && code == EN_KILLFOCUS) Guarded([this] { core_->FirmwareTextExit(); });
}

// An arrow was pressed: the window first asks whether the change may happen (and
// puts the arrows back), then moves and reports which arrow it was.
void TQuarnelForm::UpDownDelta(int delta) {
    HWND upDown = Control(FormControl::UpDown);
    if (!IsWindowEnabled(upDown) || delta == 0) return;
    // Becomes true only after UpDownChanging() has returned, so an exception thrown there ends the
    // click with the arrows where they were.
    bool allowed = false;
    Guarded([&] {
        SendMessageA(upDown, UDM_SETPOS32, 0, core_->UpDownChanging());
        allowed = true;
    });
    if (!allowed) return;
    // Only the sign of delta counts, because an arrow held down can report larger steps. From 0 an
    // up click gives 1; from -1 a down click gives -2, which is clamped back to -1.
    SendMessageA(upDown, UDM_SETPOS32, 0, std::clamp(UpDownPosition() + (delta > 0 ? 1 : -1), -1, 1));
    Guarded([&] { core_->UpDownClick(delta > 0); });
}

int TQuarnelForm::UpDownPosition() const {
    return static_cast<int>(SendMessageA(Control(FormControl::UpDown), UDM_GETPOS32, 0, 0));
}

void TQuarnelForm::SetEnabled(FormControl control, bool enabled) {
    if (HWND w = Control(control)) EnableWindow(w, enabled ? TRUE : FALSE);
}

bool TQuarnelForm::IsEnabled(FormControl control) const {
    HWND w = Control(control);
    return w && IsWindowEnabled(w);
}

void TQuarnelForm::SetVisible(FormControl control, bool visible) {
    if (HWND w = Control(control)) ShowWindow(w, visible ? SW_SHOW : SW_HIDE);
}

bool TQuarnelForm::IsVisible(FormControl control) const {
    HWND w = Control(control);
    // Reads the control's own style bit. IsWindowVisible() would also answer false whenever the
    // main window is hidden, for example before Show().
    return w && (GetWindowLongPtrA(w, GWL_STYLE) & WS_VISIBLE) != 0;
}

void TQuarnelForm::SetText(FormControl control, const std::string& text) {
    switch (control) {
    case FormControl::PortNr: {
        HWND combo = Control(control);
        // The -1 searches from the top of the list for the whole text, ignoring case. In a list of
        // COM1 and COM2, "COM2" gives index 1; a text that is not there clears the selection.
        const LRESULT i = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(text.c_str()));
        // Setting the selection raises no change event.
        SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(i == CB_ERR ? -1 : i), 0);
        break;
    }
    case FormControl::PercentLabel:
        // Kept even while the label does not exist: CreateRunTimeControls() starts the label with
        // it, and Text() answers from it.
        percentText_ = text;
        if (HWND w = Control(control)) SetWindowTextA(w, text.c_str());
        break;
    default:
        // For RadSpin this sends EN_CHANGE at once, so the core's RadSpinChange() runs before
        // SetText() returns, for the core's own changes as well as the user's.
        if (HasWindowText(control)) SetWindowTextA(Control(control), text.c_str());
        break;
    }
}

std::string TQuarnelForm::Text(FormControl control) const {
    switch (control) {
    case FormControl::PortNr: {
        HWND combo = Control(control);
        return ComboItem(combo, SendMessageA(combo, CB_GETCURSEL, 0, 0));
    }
    case FormControl::PercentLabel: return percentText_;
    default: return HasWindowText(control) ? WindowText(Control(control)) : std::string();
    }
}

void TQuarnelForm::SetHint(FormControl control, const std::string& hint) {
    if (HWND w = Control(control)) hints_->Set(w, hint);
}

std::string TQuarnelForm::Hint(FormControl control) const {
    HWND w = Control(control);
    return w ? hints_->Text(w) : std::string();
}

void TQuarnelForm::Repaint(FormControl control) {
    HWND w = Control(control);
    // RDW_UPDATENOW paints before the call returns, without waiting for the message loop.
    // RDW_ALLCHILDREN matters for the status bar, whose children are the progress bar and the
    // percentage.
    if (w && IsWindowVisible(w)) RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void TQuarnelForm::SetFocus(FormControl control) {
    if (HWND w = Control(control)) ::SetFocus(w);
}

void TQuarnelForm::SetStatusText(int panel, const std::string& text) {
    // An unchanged text sends nothing, which spares a redraw when the same status is reported
    // repeatedly.
    if (panel < 0 || panel > 2 || statusTexts_[panel] == text) return;
    // The copy is kept without the tabs, so StatusText() gives back exactly what was set. Two
    // leading tabs are the status bar's own mark for right-aligned text.
    statusTexts_[panel] = text;
    // The last panel's text is right-aligned.
    const std::string shown = panel == kStatusPanel ? "\t\t" + text : text;
    SendMessageA(Control(FormControl::StatusBar), SB_SETTEXTA, static_cast<WPARAM>(panel),
                 reinterpret_cast<LPARAM>(shown.c_str()));
}

std::string TQuarnelForm::StatusText(int panel) const { return panel >= 0 && panel <= 2 ? statusTexts_[panel] : ""; }

void TQuarnelForm::SetProgress(int position, int maximum) {
    HWND bar = Control(FormControl::ProgressBar);
    if (!bar) return;
    // An empty range would make nothing of the bar; it stays empty.
    SendMessageA(bar, PBM_SETRANGE32, 0, std::max(maximum, 1));
    // Position 150 of 100 shows as 100. With a maximum of 0 the range is 0 to 1 but the position
    // is held at 0; the inner max keeps the upper bound from falling below the lower, which
    // std::clamp does not allow.
    SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(std::clamp(position, 0, std::max(maximum, 0))), 0);
}

void TQuarnelForm::AddPortEntry(const std::string& entry) {
    // Nothing is chosen until the user chooses; adding keeps what is shown.
    SendMessageA(Control(FormControl::PortNr), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
}

std::vector<std::string> TQuarnelForm::PortEntries() const {
    std::vector<std::string> out;
    HWND combo = Control(FormControl::PortNr);
    const LRESULT n = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) out.push_back(ComboItem(combo, i));
    return out;
}

// Qualified, because this member hides the free function of the same name.
void TQuarnelForm::CenterOnScreen() { win32ui::CenterOnScreen(hwnd_); }

void TQuarnelForm::SetHintHidePause(int milliseconds) {
    hintHidePause_ = milliseconds;
    hints_->SetHidePause(milliseconds);
}

std::string TQuarnelForm::ApplicationHint() const { return {}; }

void TQuarnelForm::CreateRunTimeControls() {
    // A second call changes nothing until DestroyRunTimeControls() has cleared the slots.
    if (Control(FormControl::ProgressBar)) return;
    HWND status = Control(FormControl::StatusBar);
    RECT panel0{}, panel1{};
    // The rectangles come back in pixels within the status bar, already scaled by SB_SETPARTS, so
    // the two controls become its children and are placed with ChildPixels().
    SendMessageA(status, SB_GETRECT, kProgressPanel, reinterpret_cast<LPARAM>(&panel0));
    SendMessageA(status, SB_GETRECT, kPercentPanel, reinterpret_cast<LPARAM>(&panel1));
    // Leaves one pixel free on each side: a panel from 0 to 133 gets a bar at 1 that is 131 wide.
    HWND bar = ChildPixels(status, PROGRESS_CLASSA, "", WS_VISIBLE | PBS_SMOOTH, panel0.left + 1, panel0.top + 1,
                     panel0.right - panel0.left - 2, panel0.bottom - panel0.top - 2, IdOf(FormControl::ProgressBar));
    SendMessageA(bar, PBM_SETRANGE32, 0, 100);
    SendMessageA(bar, PBM_SETPOS, 0, 0);
    controls_[static_cast<int>(FormControl::ProgressBar)] = bar;
    // A panel from 133 to 174 gets a label at 136 that is 36 wide, leaving 3 pixels on the left
    // and 2 on the right.
    HWND percent = ChildPixels(status, "STATIC", percentText_.c_str(), WS_VISIBLE | SS_LEFT | SS_NOTIFY, panel1.left + 3,
                         panel1.top + 2, panel1.right - panel1.left - 5, panel1.bottom - panel1.top - 3,
                         IdOf(FormControl::PercentLabel));
    controls_[static_cast<int>(FormControl::PercentLabel)] = percent;
    hints_->Set(bar, "This progress bar indicates when the current operation is completed");
    hints_->Set(percent, "This field indicates when the current operation is completed");
}

void TQuarnelForm::DestroyRunTimeControls() {
    for (FormControl c : {FormControl::ProgressBar, FormControl::PercentLabel}) {
        // A reference, so that clearing it below empties the slot itself; a stale handle there
        // would pass the null checks and stop CreateRunTimeControls() from making the control
        // again.
        HWND& w = controls_[static_cast<int>(c)];
        if (!w) continue;
        // The hint goes first, while the handle it is registered under is still valid.
        hints_->Remove(w);
        DestroyWindow(w);
        w = nullptr;
    }
}

void TQuarnelForm::MatchUpDownHeight() {
    RECT spin{}, arrows{};
    GetWindowRect(Control(FormControl::RadSpin), &spin);
    GetWindowRect(Control(FormControl::UpDown), &arrows);
    // Keeps the arrows' left edge and width and takes the top and height from RadSpin.
    // GetWindowRect answers screen coordinates, while SetWindowPos wants a child's position within
    // its parent, hence the conversion.
    POINT topLeft{arrows.left, spin.top};
    ScreenToClient(hwnd_, &topLeft);
    SetWindowPos(Control(FormControl::UpDown), nullptr, topLeft.x, topLeft.y, arrows.right - arrows.left,
                 spin.bottom - spin.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

int TQuarnelForm::ShowMsgBox(const std::string& notice) {
    TMsgBox* box = msgBox_;
    if (!box) {
        // Made on the first notice and then reused; the main window owns it and releases it in the
        // destructor.
        if (!ownMsgBox_) ownMsgBox_ = std::make_unique<TMsgBox>(hwnd_);
        box = ownMsgBox_.get();
    }
    box->SetNotice(notice);
    return box->Execute();
}

std::string TQuarnelForm::ShowSelectModem(const std::string& question, const std::vector<std::string>& choices) {
    TSelectModem* box = selectModem_;
    if (!box) {
        if (!ownSelectModem_) ownSelectModem_ = std::make_unique<TSelectModem>(hwnd_);
        box = ownSelectModem_.get();
    }
    box->SetQuestion(question, choices);
    box->Execute();
    // The modal result is not used: the answer is the list's text, empty when nothing is chosen.
    return box->Choice();
}

int TQuarnelForm::ShowWarnMsgDlg(const std::string& warning) {
    TWarnMsgDlg* box = warnMsgDlg_;
    if (!box) {
        if (!ownWarnMsgDlg_) ownWarnMsgDlg_ = std::make_unique<TWarnMsgDlg>(hwnd_);
        box = ownWarnMsgDlg_.get();
    }
    // The dialog is reused, so its text must be set anew before each Execute(), which returns only
    // when the dialog is done.
    box->SetWarning(warning);
    return box->Execute();
}

} // namespace win32ui
