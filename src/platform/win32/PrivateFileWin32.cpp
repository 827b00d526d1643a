#include "platform/PrivateFile.h"
#include "platform/win32/SystemErrorWin32.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <atomic>

namespace platform {
namespace {

HANDLE H(long long h) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h));
}

} // namespace

PrivateFile::PrivateFile(std::string_view fileName) {
    if (fileName.empty() || fileName.find_first_of("\\/:") != std::string_view::npos) return;
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return;
    // A name of this process that nobody takes first: CreateDirectory fails on a
    // folder that is there already, whoever made it, and the next name is tried.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const std::string dir = std::string(base) + "quarnel-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(serial++) + "-" +
                                std::to_string(static_cast<unsigned long long>(now.QuadPart) % 1000000007ULL);
        if (CreateDirectoryA(dir.c_str(), nullptr)) {
            folder_ = dir;
            path_ = dir + "\\" + std::string(fileName);
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}

PrivateFile::~PrivateFile() {
    Release();
    if (folder_.empty()) return;
    SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path_.c_str());
    RemoveDirectoryA(folder_.c_str());
}

void PrivateFile::Release() {
    if (hold_ >= 0) CloseHandle(H(hold_));
    hold_ = -1;
}

bool PrivateFile::WriteAndHold(std::string_view bytes, std::string* error) {
    Release();
    if (path_.empty()) return detail::StepFailed(error, "making a private folder", ERROR_PATH_NOT_FOUND);
    SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL); // a read-only one goes too
    if (!DeleteFileA(path_.c_str())) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND) return detail::StepFailed(error, "removing the old file", e);
    }
    HANDLE w = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (w == INVALID_HANDLE_VALUE) return detail::StepFailed(error, "creating", GetLastError());
    DWORD written = 0;
    const bool ok = bytes.empty() || (WriteFile(w, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                      written == bytes.size());
    const DWORD writeError = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_DISK_FULL);
    if (!CloseHandle(w) || !ok) {
        const DWORD e = ok ? GetLastError() : writeError;
        DeleteFileA(path_.c_str());
        return detail::StepFailed(error, "writing", e);
    }
    // Read only, shared for reading only: no other handle may write, rename or
    // remove the file while it is held.
    HANDLE r = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (r == INVALID_HANDLE_VALUE) return detail::StepFailed(error, "opening for reading", GetLastError());
    std::string back(bytes.size() + 1, '\0');
    DWORD got = 0;
    if (!ReadFile(r, back.data(), static_cast<DWORD>(back.size()), &got, nullptr) || got != bytes.size() ||
        std::string_view(back.data(), got) != bytes) {
        CloseHandle(r);
        return detail::StepFailed(error, "reading back", ERROR_READ_FAULT);
    }
    hold_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(r));
    return true;
}

} // namespace platform
