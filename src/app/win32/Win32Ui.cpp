#include "app/win32/Win32Ui.h"

#include "app/AppSettings.h"
#include "platform/win32/SystemDesktop.h"

#include <exception>
#include <set>
#include <vector>

namespace win32ui {

HINSTANCE ProgramInstance() { return GetModuleHandleA(nullptr); }

void InitControls() {
    // The static makes the call happen once, however many windows ask. ICC_BAR_CLASSES covers both
    // the status bar and the tooltips.
    static const bool done = [] {
        INITCOMMONCONTROLSEX icc{};
        icc.dwSize = sizeof icc;
        icc.dwICC = ICC_PROGRESS_CLASS | ICC_UPDOWN_CLASS | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES;
        return InitCommonControlsEx(&icc) != FALSE;
    }();
    (void)done;
}

namespace {

// The dialog font as Windows resolves it today: "MS Sans Serif" is a bitmap font
// that does not scale, and the system maps "MS Shell Dlg" onto its outline twin
// (Microsoft Sans Serif; on Wine, its own substitute). The size stays in points.
HFONT MakeFont(int points, int weight) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontA(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "MS Shell Dlg");
}

} // namespace

int ScreenDpi() {
    static const int dpi = [] {
        HDC screen = GetDC(nullptr);
        const int d = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        return d > 0 ? d : 96;
    }();
    return dpi;
}

int Scaled(int units) { return MulDiv(units, ScreenDpi(), 96); }

HFONT FormFont() {
    // One font shared by all controls for the program's whole run; no window may delete it.
    static const HFONT font = MakeFont(8, FW_NORMAL);
    return font;
}

HFONT ProductFont() {
    static const HFONT font = MakeFont(10, FW_BOLD);
    return font;
}

Window::~Window() {
    if (hwnd_) {
        // DestroyWindow still sends messages, and by now the derived object is gone. With the
        // pointer cleared, Procedure gives them to the system's default handling.
        SetWindowLongPtrA(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

void Window::CreateTopLevel(const char* className, const char* caption, DWORD style, DWORD exStyle, int width,
                            int height, HWND owner) {
    static std::set<std::string> registered;
    if (!registered.count(className)) {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Procedure;
        wc.hInstance = ProgramInstance();
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.hIcon = LoadIconA(ProgramInstance(), MAKEINTRESOURCEA(1));
        wc.lpszClassName = className;
        RegisterClassExA(&wc);
        registered.insert(className);
    }
    RECT r{0, 0, Scaled(width), Scaled(height)};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    CreateWindowExA(exStyle, className, caption, style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                    r.bottom - r.top, owner, nullptr, ProgramInstance(), this);
}

LRESULT Window::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) { return Default(message, wParam, lParam); }

LRESULT Window::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(hwnd_, message, wParam, lParam);
}

LRESULT CALLBACK Window::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcA(hwnd, message, wParam, lParam);
    // While the program is busy the hourglass stays over its windows and controls
    // (the controls ask their parent first), whatever the mouse does.
    if (message == WM_SETCURSOR && platform::BusyCursorShown() && LOWORD(lParam) == HTCLIENT) {
        SetCursor(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT)));
        return TRUE;
    }
    return self->WindowProc(message, wParam, lParam);
}

HWND Child(HWND parent, const char* className, const char* text, DWORD style, int x, int y, int width, int height,
           int id, DWORD exStyle) {
    return ChildPixels(parent, className, text, style, Scaled(x), Scaled(y), Scaled(width), Scaled(height), id,
                       exStyle);
}

HWND ChildPixels(HWND parent, const char* className, const char* text, DWORD style, int x, int y, int width,
                 int height, int id, DWORD exStyle) {
    HWND w = CreateWindowExA(exStyle, className, text, WS_CHILD | style, x, y, width, height, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ProgramInstance(), nullptr);
    if (w) SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(FormFont()), FALSE);
    return w;
}

std::string WindowText(HWND window) {
    if (!window) return {};
    const int n = GetWindowTextLengthA(window);
    // One more for the terminating zero. The length asked for can be larger than the text, so the
    // string is cut to what was really copied.
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1, '\0');
    const int got = GetWindowTextA(window, buffer.data(), n + 1);
    return std::string(buffer.data(), static_cast<std::size_t>(got > 0 ? got : 0));
}

std::string ComboItem(HWND combo, LRESULT index) {
    if (index < 0) return {};
    const LRESULT n = SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (n == CB_ERR) return {};
    // The control writes a terminating zero too, so the buffer has room for it and is trimmed
    // afterwards.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string CrLfText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out += "\r\n";
            // Skips the second half of a pair so that it counts once: CR LF gives one break, while
            // LF CR gives two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void CenterOnScreen(HWND window) {
    RECT r;
    if (!window || !GetWindowRect(window, &r)) return;
    const int w = r.right - r.left, h = r.bottom - r.top;
    // Uses the primary screen's full size, taskbar included: a window 312 wide on a screen 1024
    // wide starts at 356.
    SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HBITMAP ResourceBitmap(int id) {
    return static_cast<HBITMAP>(
        LoadImageA(ProgramInstance(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS));
}

void SetClientSize(HWND window, int width, int height) {
    RECT r{0, 0, width, height};
    // The frame is worked out from the window's present styles, so set those first. The window
    // keeps its top left corner.
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE)));
    SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- Hints ----

namespace {

// A disabled control gets no mouse messages (its parent does): a second tool of the
// parent, over the control's rectangle, shows its hint then.
constexpr UINT_PTR kAreaTool = UINT_PTR(1) << 40;

TOOLINFOA AreaToolOf(HWND control, const std::string* text) {
    TOOLINFOA ti{};
    ti.cbSize = TTTOOLINFOA_V2_SIZE;
    ti.uFlags = TTF_SUBCLASS;
    ti.hwnd = GetParent(control);
    ti.uId = reinterpret_cast<UINT_PTR>(control) | kAreaTool;
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, ti.hwnd, reinterpret_cast<POINT*>(&r), 2);
    ti.rect = r;
    ti.lpszText = text ? const_cast<char*>(text->c_str()) : nullptr;
    return ti;
}

TOOLINFOA ToolOf(HWND owner, HWND control, const std::string* text) {
    TOOLINFOA ti{};
    // The size that older common controls accept as well; they refuse the larger structure.
    ti.cbSize = TTTOOLINFOA_V2_SIZE;
    // The whole control is the tool, and the tooltip watches its mouse messages itself, so no
    // window has to relay them.
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = owner;
    ti.uId = reinterpret_cast<UINT_PTR>(control);
    ti.lpszText = text ? const_cast<char*>(text->c_str()) : nullptr;
    return ti;
}

} // namespace

Hints::Hints(HWND owner) : owner_(owner) {
    tip_ = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                           ProgramInstance(), nullptr);
    // Setting a width also lets long hints wrap onto several lines.
    if (tip_) SendMessageA(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
}

Hints::~Hints() {
    if (tip_) DestroyWindow(tip_);
}

void Hints::Set(HWND control, const std::string& text) {
    if (!control) return;
    const bool known = texts_.count(control) > 0;
    std::string& stored = texts_[control];
    stored = text;
    if (!tip_) return;
    TOOLINFOA ti = ToolOf(owner_, control, &stored);
    SendMessageA(tip_, known ? TTM_UPDATETIPTEXTA : TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
    TOOLINFOA area = AreaToolOf(control, &stored);
    if (known) SendMessageA(tip_, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&area));
    SendMessageA(tip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&area));
}

std::string Hints::Text(HWND control) const {
    auto it = texts_.find(control);
    return it == texts_.end() ? std::string() : it->second;
}

void Hints::Remove(HWND control) {
    if (!texts_.erase(control) || !tip_) return;
    TOOLINFOA ti = ToolOf(owner_, control, nullptr);
    SendMessageA(tip_, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
    TOOLINFOA area = AreaToolOf(control, nullptr);
    SendMessageA(tip_, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&area));
}

void Hints::SetHidePause(int milliseconds) {
    // The delay travels in the low 16 bits, so it has to fit there.
    if (tip_) SendMessageA(tip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(milliseconds, 0));
}

void Guarded(const std::function<void()>& handler) {
    // The handler ends where it threw, so a caller that must know whether it finished sets a flag
    // inside it, as UpDownDelta does.
    try {
        handler();
    } catch (const std::exception& e) {
        app::ShowException(e);
    } catch (...) {
        app::ShowException(std::string("Unknown exception"));
    }
}

} // namespace win32ui
