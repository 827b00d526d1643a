#pragma once
// What the Windows program's windows share: the window classes and their procedure,
// the program's font, centring, child controls, texts, pictures of the resources,
// the hints (tooltips), and the guard that shows an exception escaping an event as
// the application shows exceptions.
// The program's own headers come before the system's, whose macros would take
// their names (MB_OK, WM_TIMER, LoadString, ...).
#include "app/AppSettings.h"
#include "app/FormControls.h"
#include "app/QuarnelFormCore.h"
#include "errors/ErrorMgr.h"
#include "platform/Desktop.h"
#include "platform/Messages.h"
#include "platform/Settings.h"
#include "platform/StringTable.h"

#include <windows.h>
#include <commctrl.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef LoadString
#undef MessageBox
#undef PostMessage

#include <functional>
#include <map>
#include <string>

namespace win32ui {

// The program's module (its resources, its window classes).
HINSTANCE ProgramInstance();
// Initialises the common controls the windows use (progress bar, up-down, status
// bar, tooltips); once.
void InitControls();

// The dialog font ("MS Shell Dlg"), 8 point; for the splash's product name 10 point bold.
HFONT FormFont();
HFONT ProductFont();

// A window of the program: its procedure is the virtual WindowProc.
class Window {
public:
    Window() = default;
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND Hwnd() const { return hwnd_; }

protected:
    // Creates the top-level window of the class (registered on first use) with a
    // client area of `width` x `height` (96-DPI units), hidden.
    void CreateTopLevel(const char* className, const char* caption, DWORD style, DWORD exStyle, int width,
                        int height, HWND owner);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// The windows are laid out in units of a 96-DPI screen and scaled to the screen's
// DPI (the program is DPI aware: the system does not stretch its bitmaps), as the
// font in points grows with it.
int ScreenDpi();
int Scaled(int units);

// A child control with the program's font, at (x, y) of its parent's client area, in
// 96-DPI units; ChildPixels in the screen's pixels (controls placed by another's
// measured rectangle).
HWND Child(HWND parent, const char* className, const char* text, DWORD style, int x, int y, int width, int height,
           int id, DWORD exStyle = 0);
HWND ChildPixels(HWND parent, const char* className, const char* text, DWORD style, int x, int y, int width,
                 int height, int id, DWORD exStyle = 0);
std::string WindowText(HWND window);
// The text of a list entry of a combo box; empty for no entry (a negative index).
std::string ComboItem(HWND combo, LRESULT index);
// The text with each line break ("\r\n", or a lone '\r' or '\n') as "\r\n", as
// multi-line controls show lines.
std::string CrLfText(const std::string& text);
// Left = (screen width - window width) / 2, top likewise.
void CenterOnScreen(HWND window);
// A picture of the program's resources, its face grey as the system's face colour.
HBITMAP ResourceBitmap(int id);
// Places a window's client area at (x, y) with this size.
void SetClientSize(HWND window, int width, int height);

// The hints of a window's controls: one tooltip window, a tool per control.
class Hints {
public:
    explicit Hints(HWND owner);
    ~Hints();
    void Set(HWND control, const std::string& text);
    std::string Text(HWND control) const;
    void Remove(HWND control);
    // How long a hint stays up.
    void SetHidePause(int milliseconds);

private:
    HWND owner_;
    HWND tip_;
    std::map<HWND, std::string> texts_;
};

// Runs an event handler; an exception that escapes it is shown in the application's
// exception box, and the window goes on.
void Guarded(const std::function<void()>& handler);

} // namespace win32ui
