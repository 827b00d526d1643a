#include "platform/Desktop.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<Desktop*>& Installed() {
    static std::atomic<Desktop*> desktop{nullptr};
    return desktop;
}

HeadlessDesktop& Fallback() {
    static HeadlessDesktop headless;
    return headless;
}

std::mutex& StderrLock() {
    static std::mutex m;
    return m;
}

} // namespace

int DefaultAnswer(unsigned flags) {
    static const int kOk[] = {IDOK};
    static const int kOkCancel[] = {IDOK, IDCANCEL};
    static const int kAbortRetryIgnore[] = {IDABORT, IDRETRY, IDIGNORE};
    static const int kYesNoCancel[] = {IDYES, IDNO, IDCANCEL};
    static const int kYesNo[] = {IDYES, IDNO};
    static const int kRetryCancel[] = {IDRETRY, IDCANCEL};
    const int* buttons = kOk;
    unsigned count = 1;
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
        buttons = kOkCancel, count = 2;
        break;
    case MB_ABORTRETRYIGNORE:
        buttons = kAbortRetryIgnore, count = 3;
        break;
    case MB_YESNOCANCEL:
        buttons = kYesNoCancel, count = 3;
        break;
    case MB_YESNO:
        buttons = kYesNo, count = 2;
        break;
    case MB_RETRYCANCEL:
        buttons = kRetryCancel, count = 2;
        break;
    default:
        break;
    }
    unsigned index = (flags & MB_DEFMASK) >> 8;
    return buttons[index < count ? index : 0];
}

OsVersion QueryOsVersion() {
    OsVersion v;
    const char* env = std::getenv("QUARNEL_OS");
    std::string_view os = env ? env : "";
    if (os == "win98") {
        v.minor = 10;
    } else if (os == "nt") {
        v.platform = kPlatformWindowsNT;
        v.minor = 0;
    } else if (os == "other") {
        v.platform = kPlatformOther;
    }
    return v;
}

Desktop::~Desktop() {
    // A desktop that goes away must not stay current.
    Desktop* self = this;
    Installed().compare_exchange_strong(self, nullptr);
}

OsVersion Desktop::GetOsVersion() {
    return QueryOsVersion();
}

std::string Desktop::CurrentFolder() {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return {};
    std::string s = cwd;
    std::free(cwd);
    return s;
}

bool Desktop::SetCurrentFolder(const std::string& path) {
    return !path.empty() && ::chdir(path.c_str()) == 0;
}

bool Desktop::DeleteFile(const std::string& path) {
    struct stat st {};
    // Only files are deleted here, never folders.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

Desktop& CurrentDesktop() {
    Desktop* d = Installed().load();
    return d ? *d : Fallback();
}

Desktop* SetCurrentDesktop(Desktop* desktop) {
    if (desktop == &Fallback()) desktop = nullptr;
    return Installed().exchange(desktop);
}

void PostMessageBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        CurrentDesktop().MessageBox(text, caption, flags);
        return;
    }
    QMetaObject::invokeMethod(
        app, [text, caption, flags] { CurrentDesktop().MessageBox(text, caption, flags); },
        Qt::QueuedConnection);
}

int HeadlessDesktop::MessageBox(const std::string& text, const std::optional<std::string>& caption,
                                unsigned flags) {
    std::lock_guard<std::mutex> g(StderrLock());
    std::fprintf(stderr, "[%s] %s\n", caption ? caption->c_str() : "Quarnel", text.c_str());
    std::fflush(stderr);
    return DefaultAnswer(flags);
}

std::optional<std::string> HeadlessDesktop::OpenFileDialog(const FileDialogOptions&) {
    return std::nullopt;
}

std::optional<std::string> HeadlessDesktop::SaveFileDialog(const FileDialogOptions&) {
    return std::nullopt;
}

void HeadlessDesktop::MessageBeep(unsigned) {}

void HeadlessDesktop::SetBusyCursor(bool) {}

} // namespace platform
