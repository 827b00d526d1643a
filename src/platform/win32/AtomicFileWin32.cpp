// Atomic file writes on Windows: the temporary file is flushed to the disk
// (FlushFileBuffers) and moved over the target with write-through, so that the
// move itself is on the disk when the call returns.
#include "platform/AtomicFile.h"
#include "platform/win32/SystemErrorWin32.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

namespace platform {
namespace {

bool Fail(std::string* error, const char* step, DWORD err) {
    if (error) {
        *error = std::string(step) + ": " + detail::SystemErrorText(err);
    }
    return false;
}

} // namespace

std::string TemporaryPathFor(const std::string& path) {
    return path + ".tmp";
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
    if (path.empty() || path.back() == '/' || path.back() == '\\')
        return Fail(error, "no file name", ERROR_INVALID_NAME);
    const std::string tmp = TemporaryPathFor(path);

    // A temporary file left by a crash is removed; a fresh one is created in its place.
    if (!DeleteFileA(tmp.c_str())) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return Fail(error, "removing the old temporary file", e);
    }
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(error, "creating the temporary file", GetLastError());

    DWORD err = 0;
    const char* step = nullptr;
    std::size_t done = 0;
    while (!step && done < bytes.size()) {
        const std::size_t chunk = bytes.size() - done > (1u << 20) ? (1u << 20) : bytes.size() - done;
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr) || written == 0) {
            err = GetLastError();
            step = "writing";
        }
        done += written;
    }
    if (!step && !FlushFileBuffers(h)) {
        err = GetLastError();
        step = "flushing to disk";
    }
    if (!CloseHandle(h) && !step) {
        err = GetLastError();
        step = "closing";
    }
    if (!step && !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = GetLastError();
        step = "renaming into place";
    }
    if (step) {
        DeleteFileA(tmp.c_str());
        return Fail(error, step, err);
    }
    return true;
}

} // namespace platform
