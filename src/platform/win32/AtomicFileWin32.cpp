// Atomic file writes on Windows: the temporary file is flushed to the disk
// (FlushFileBuffers) and moved over the target; then the file under its new name is
// flushed once more.
//
// On durability: MOVEFILE_WRITE_THROUGH only makes the call wait when the move is a
// copy and a delete (to another volume); a rename in one folder, as here, returns
// as soon as the file system has it in memory (NTFS in its journal, not yet on the
// disk). Flushing the renamed file asks the file system to commit that file's data
// and metadata, on NTFS by writing its journal up to the rename, so that a power cut
// after the call leaves the new file, not the old one.
//
// A scanner (an antivirus program, the search indexer, a backup agent) may hold the
// target or the new file open for a moment without letting others delete or rename
// it: the move then fails with "access denied" or a sharing violation. It is tried
// again for a bounded time before that counts as a failure.
#include "platform/AtomicFile.h"
#include "platform/win32/SystemErrorWin32.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

namespace platform {
namespace {

// How long a move held up by another program's open handle is tried again.
constexpr DWORD kMoveRetryMs = 3000;

bool MoveWithRetry(const std::string& from, const std::string& to, DWORD& err) {
    const ULONGLONG until = GetTickCount64() + kMoveRetryMs;
    DWORD pause = 10;
    for (;;) {
        if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) ||
            GetTickCount64() >= until)
            return false;
        Sleep(pause);
        if (pause < 200) pause *= 2;
    }
}

// Commits the file under its new name (data and metadata, the rename with it). As
// the folder's sync elsewhere, it cannot undo the write: the new content is in place
// whatever it answers (a scanner holding the file again only delays the commit to
// the file system's next flush).
void FlushRenamed(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(h);
    CloseHandle(h);
}

} // namespace

std::string TemporaryPathFor(const std::string& path) {
    return path + ".tmp";
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
    if (path.empty() || path.back() == '/' || path.back() == '\\')
        return detail::StepFailed(error, "no file name", ERROR_INVALID_NAME);
    const std::string tmp = TemporaryPathFor(path);

    // A temporary file left by a crash is removed; a fresh one is created in its place.
    if (!DeleteFileA(tmp.c_str())) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return detail::StepFailed(error, "removing the old temporary file", e);
    }
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return detail::StepFailed(error, "creating the temporary file", GetLastError());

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
    if (!step && !MoveWithRetry(tmp, path, err)) step = "renaming into place";
    if (step) {
        DeleteFileA(tmp.c_str());
        return detail::StepFailed(error, step, err);
    }
    FlushRenamed(path);
    return true;
}

} // namespace platform
