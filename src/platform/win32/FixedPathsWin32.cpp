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
    std::string_view p = windowsPath;
    if (p.size() < 4 || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) return {};
    char drive = p[0];
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
    if (drive < 'A' || drive > 'Z') return {};
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 3; i <= p.size(); ++i) {
        char c = i < p.size() ? p[i] : '\\';
        if (c == '\\' || c == '/') {
            if (part.empty() || part == "." || part == "..") return {};
            parts.push_back(part);
            part.clear();
        } else if (c == '\0') {
            return {};
        } else {
            part += c;
        }
    }
    if (parts.empty()) return {};
    std::string path = std::string(1, drive) + ":";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += "\\" + parts[i];
        if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return path + "\\" + parts.back();
}

} // namespace platform
