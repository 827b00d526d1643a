// The desktop services that depend on the OS, for Linux: the OS version the program
// behaves as (chosen by QUARNEL_OS), the current folder, file deletion, and boxes
// posted from worker threads through the Qt event loop.
#include "platform/Desktop.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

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

} // namespace platform
