// The desktop services that depend on the OS, for Windows: the version the system
// itself reports, the current folder, file deletion, boxes posted from worker
// threads through the main thread's message queue, and the system's own dialogs.
#include "platform/Desktop.h"

#include "platform/win32/MainThreadWin32.h"
#include "platform/win32/SystemDesktop.h"

#include <windows.h>
#include <commdlg.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage


#include <deque>
#include <functional>
#include <vector>

namespace platform {
namespace {

// The system's boxes and dialogs open on the main thread: how many are open, and the
// boxes posted by other threads meanwhile, shown in turn once the last one closed
// (one at a time, as the program shows them).
struct ModalState {
    int depth = 0;
    bool draining = false;
    std::deque<std::function<void()>> after;
};

ModalState& Modal() {
    static ModalState s;
    return s;
}

class ModalScope {
public:
    ModalScope() { ++Modal().depth; }
    ~ModalScope() {
        ModalState& m = Modal();
        if (--m.depth > 0 || m.draining) return;
        m.draining = true;
        while (!m.after.empty() && m.depth == 0) {
            std::function<void()> next = std::move(m.after.front());
            m.after.pop_front();
            next();
        }
        m.draining = false;
    }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};

// A box belongs to the window it is opened from: a dialog of the owner's that is up
// (the owner is disabled under it), else the owner.
HWND OwnerFor(HWND owner) {
    HWND active = GetActiveWindow();
    if (active && active != owner && IsWindowVisible(active) && IsWindowEnabled(active) &&
        GetWindowThreadProcessId(active, nullptr) == GetCurrentThreadId() &&
        (!owner || GetWindow(active, GW_OWNER) == owner))
        return active;
    return owner;
}

} // namespace

// When the query fails, only the platform is set, to kPlatformOther, and the version numbers keep
// their OsVersion defaults.
OsVersion QueryOsVersion() {
    OsVersion v;
    OSVERSIONINFOA info{};
    // The system reads this size to tell which structure it was given, so it has to be set before
    // the call.
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BOOL ok = GetVersionExA(&info);
#pragma GCC diagnostic pop
    if (!ok) {
        v.platform = kPlatformOther;
        return v;
    }
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        v.platform = kPlatformWin32s;
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        v.platform = kPlatformWindows9x;
        break;
    case VER_PLATFORM_WIN32_NT:
        v.platform = kPlatformWindowsNT;
        break;
    default:
        v.platform = kPlatformOther;
        break;
    }
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    return v;
}

std::string Desktop::CurrentFolder() {
    // Asked with no buffer, the call returns the size needed including the closing null. The
    // second call returns the length without it, and that is the length of the result.
    const DWORD n = GetCurrentDirectoryA(0, nullptr);
    if (n == 0) return {};
    std::vector<char> buf(n + 1, '\0');
    const DWORD got = GetCurrentDirectoryA(static_cast<DWORD>(buf.size()), buf.data());
    // Another thread may switch to a longer path between the two calls. The result is then a
    // needed size instead of a length, the buffer holds no usable path, and the caller gets an
    // empty string.
    if (got == 0 || got >= buf.size()) return {};
    return std::string(buf.data(), got);
}

bool Desktop::SetCurrentFolder(const std::string& path) {
    return !path.empty() && SetCurrentDirectoryA(path.c_str()) != 0;
}

bool Desktop::DeleteFile(const std::string& path) {
    if (path.empty()) return false;
    // A missing path and a folder both end in false before any deletion is tried.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // Only files are deleted here, never folders.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return DeleteFileA(path.c_str()) != 0;
}

void PostMessageBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags) {
    auto show = [text, caption, flags] { CurrentDesktop().MessageBox(text, caption, flags); };
    // The box comes when the main thread next dispatches, also inside a box or a file
    // dialog it has open; then it waits until that one is closed.
    if (detail::RunOnMainThread([show] {
            if (Modal().depth > 0)
                Modal().after.push_back(show);
            else
                show();
        }))
        return;
    show();
}

int SystemDesktop::MessageBox(const std::string& text, const std::optional<std::string>& caption,
                              unsigned flags) {
    ModalScope modal;
    const int answer = MessageBoxA(OwnerFor(static_cast<HWND>(owner_)), text.c_str(),
                                   caption ? caption->c_str() : nullptr, flags);
    return answer != 0 ? answer : DefaultAnswer(flags);
}

// Turns "Text|*.txt" into "Text", null, "*.txt", null, null. The first null added ends the last
// pattern, the second ends the whole list.
std::string SystemDesktop::SystemFilter(const std::string& filter) {
    std::string out = filter;
    for (char& c : out)
        if (c == '|') c = '\0';
    out.push_back('\0');
    out.push_back('\0');
    return out;
}

namespace {

std::optional<std::string> RunFileDialog(HWND owner, const FileDialogOptions& options, bool save) {
    ModalScope modal;
    owner = OwnerFor(owner);
    const std::string filter = SystemDesktop::SystemFilter(options.filter);
    std::vector<char> file(32768, '\0');
    options.fileName.copy(file.data(), file.size() - 1);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = options.filter.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = options.initialDir.empty() ? nullptr : options.initialDir.c_str();
    ofn.lpstrTitle = options.title.empty() ? nullptr : options.title.c_str();
    ofn.lpstrDefExt = options.defaultExt.empty() ? nullptr : options.defaultExt.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
                (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    const BOOL ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    if (!ok) return std::nullopt;
    return std::string(file.data());
}

} // namespace

std::optional<std::string> SystemDesktop::OpenFileDialog(const FileDialogOptions& options) {
    return RunFileDialog(static_cast<HWND>(owner_), options, false);
}

std::optional<std::string> SystemDesktop::SaveFileDialog(const FileDialogOptions& options) {
    return RunFileDialog(static_cast<HWND>(owner_), options, true);
}

// The call needs its leading ::, or the method would find its own name and call itself without
// end.
void SystemDesktop::MessageBeep(unsigned type) {
    ::MessageBeep(type);
}

namespace {
int g_busyCursors = 0; // main thread only
}

bool BusyCursorShown() { return g_busyCursors > 0; }

void SystemDesktop::SetBusyCursor(bool busy) {
    if (busy) {
        if (busyDepth_++ == 0) {
            ++g_busyCursors;
            savedCursor_ = SetCursor(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT)));
        }
    } else if (busyDepth_ > 0 && --busyDepth_ == 0) {
        --g_busyCursors;
        SetCursor(static_cast<HCURSOR>(savedCursor_ ? savedCursor_ : LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW))));
        savedCursor_ = nullptr;
    }
}

SystemDesktop::~SystemDesktop() {
    if (busyDepth_ > 0) --g_busyCursors;
}

} // namespace platform
