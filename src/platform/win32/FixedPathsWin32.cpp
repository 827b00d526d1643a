// Fixed Windows paths on Windows are the paths themselves ("C:\Temp\JarFile.bin"),
// with the folders leading to the file created when missing.
#include "platform/FixedPaths.h"

#include "platform/SingleInstance.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <mutex>
#include <vector>

namespace platform {

std::string PrivateFolder() {
    static std::mutex lock;
    static std::string path;
    std::lock_guard<std::mutex> g(lock);
    if (!path.empty()) return path;
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return {};
    std::string dir = std::string(base) + "quarnel-files-" + std::to_string(GetCurrentProcessId());
    if (!EnsurePrivateDir(dir)) return {};
    path = dir;
    return path;
}

std::string MapFixedPath(std::string_view windowsPath) {
    char drive = 0;
    std::vector<std::string> parts;
    if (!SplitFixedPath(windowsPath, drive, parts)) return {};
    std::string path = std::string(1, drive) + ":";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += "\\" + parts[i];
        if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return path + "\\" + parts.back();
}

} // namespace platform
