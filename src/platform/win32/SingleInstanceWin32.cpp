// One running copy per user session on Windows: a named mutex holds the instance;
// the first copy keeps a message-only window named after the instance, and a later
// start posts it a message, upon which the first copy brings its window to the front.
#include "platform/SingleInstance.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <cstdlib>

namespace platform {
namespace {

constexpr const char* kWindowClass = "QuarnelInstanceWindow";

UINT ActivateMessage() {
    static const UINT id = RegisterWindowMessageA("QuarnelActivateInstance");
    return id;
}

LRESULT CALLBACK InstanceProc(HWND hwnd, UINT id, WPARAM wParam, LPARAM lParam) {
    if (id == ActivateMessage() && ActivateMessage() != 0) {
        auto* handler = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (handler && *handler) (*handler)();
        return 0;
    }
    return DefWindowProcA(hwnd, id, wParam, lParam);
}

} // namespace

bool EnsurePrivateDir(const std::string& path) {
    if (path.empty()) return false;
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A folder, and not a link or junction leading somewhere else.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string SingleInstance::RuntimeDir() {
    const char* base = std::getenv("LOCALAPPDATA");
    if (!base || !*base) return {};
    const std::string dir = std::string(base) + "\\Quarnel";
    return EnsurePrivateDir(dir) ? dir : std::string();
}

SingleInstance::SingleInstance(std::string name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (window_) DestroyWindow(static_cast<HWND>(window_));
    if (mutex_) {
        ReleaseMutex(static_cast<HANDLE>(mutex_));
        CloseHandle(static_cast<HANDLE>(mutex_));
    }
}

bool SingleInstance::Acquire() {
    if (mutex_) return true;
    if (!IsSafeInstanceName(name_)) return false;
    HANDLE m = CreateMutexA(nullptr, TRUE, ("Local\\" + name_).c_str());
    if (!m) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return false;
    }
    mutex_ = m;
    return true;
}

bool SingleInstance::SignalRunning() const {
    if (!IsSafeInstanceName(name_)) return false;
    HWND target = FindWindowExA(HWND_MESSAGE, nullptr, kWindowClass, name_.c_str());
    if (!target) return false;
    // The first copy may then take the foreground, which a background program may not.
    DWORD pid = 0;
    GetWindowThreadProcessId(target, &pid);
    if (pid) AllowSetForegroundWindow(pid);
    return PostMessageA(target, ActivateMessage(), 0, 0) != 0;
}

void SingleInstance::SetActivateHandler(std::function<void()> activate) {
    activate_ = std::move(activate);
    if (window_ || !mutex_) return;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = InstanceProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassExA(&wc);
    HWND hwnd = CreateWindowExA(0, kWindowClass, name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    if (!hwnd) return;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&activate_));
    window_ = hwnd;
}

void SingleInstance::Accept() {}

} // namespace platform
