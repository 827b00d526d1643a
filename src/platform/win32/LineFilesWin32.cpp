// The production line's durable files on Windows: every record forced to the disk
// with FlushFileBuffers before the call returns, and the folder's lock a LockFileEx
// range, which the system lets go when the process ends, also by a crash. (NTFS
// keeps a new file's name in its own journal: there is no folder to flush.)
#include "platform/LineFiles.h"

#include "platform/win32/SystemErrorWin32.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

std::string Why(DWORD error) {
    return detail::SystemErrorText(error);
}

std::string Why(const std::string& path, DWORD error) {
    return path + ": " + Why(error);
}

// Handles are stored as integers. The value -1 that marks "not open" is also what
// INVALID_HANDLE_VALUE converts to.
HANDLE H(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

} // namespace

DurableAppendFile::~DurableAppendFile() {
    Close();
}

// A file already open here is closed first, so a failed Open leaves the object closed. With
// keepBytes 100, a file of 120 bytes is cut to 100 and one of 80 stays as it is; a negative value
// keeps everything. Write sharing is not granted, so a second writer cannot open the file
// meanwhile.
bool DurableAppendFile::Open(const std::string& path, std::int64_t keepBytes, std::string& error) {
    Close();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = Why(path, GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (keepBytes >= 0 && GetFileSizeEx(h, &size) && size.QuadPart > keepBytes) {
        LARGE_INTEGER at{};
        at.QuadPart = keepBytes;
        // SetEndOfFile cuts at the current position, so the move has to come first. The flush puts
        // the cut on the disk before any new record follows.
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h) || !FlushFileBuffers(h)) {
            error = Why(path, GetLastError());
            CloseHandle(h);
            return false;
        }
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

// True means that the bytes were written and flushed. After a false return, part of them may
// already be in the file; a later Open with keepBytes can cut such a tail.
bool DurableAppendFile::Append(std::string_view bytes, std::string& error) {
    if (handle_ == -1) {
        error = "the file is not open";
        return false;
    }
    HANDLE h = H(handle_);
    LARGE_INTEGER zero{};
    // Open leaves the position at the start or at the cut, so each append first moves to the end;
    // otherwise it could overwrite older records.
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        error = Why(GetLastError());
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so long data goes out in pieces of at most 1 MiB: 2.5
        // MiB takes three writes when each is accepted whole.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
            error = Why(GetLastError());
            return false;
        }
        done += n;
    }
    if (!FlushFileBuffers(h)) {
        error = Why(GetLastError());
        return false;
    }
    return true;
}

void DurableAppendFile::Close() {
    if (handle_ != -1) CloseHandle(H(handle_));
    handle_ = -1;
}

bool SyncFile(const std::string& path, std::string& error) {
    // Flushing needs a handle that may write; other openers are not in the way.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
        // The error is read before CloseHandle, which could replace it.
        error = Why(path, GetLastError());
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return false;
    }
    CloseHandle(h);
    return true;
}

// Only the part before the first dot counts, without trailing spaces and in any case: "com1.txt"
// and "aux .log" are device names, "COM10" is not.
bool IsDeviceFileName(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
           base[3] <= '9';
}

FolderLock::~FolderLock() {
    Release();
}

bool FolderLock::Acquire(const std::string& lockFilePath, std::string& error) {
    Release();
    // Sharing is wide open so that a second run can open the file too and be turned away by the
    // lock itself, which gives the clearer message.
    HANDLE h = CreateFileA(lockFilePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = Why(lockFilePath, GetLastError());
        return false;
    }
    OVERLAPPED at{};
    // Locks one byte at offset 0, which works on an empty file as well, and returns at once
    // instead of waiting for the holder.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        error = e == ERROR_LOCK_VIOLATION ? lockFilePath + ": held by another run" : Why(lockFilePath, e);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

// Can be called repeatedly, since -1 marks that nothing is held. The lock file itself stays on the
// disk.
void FolderLock::Release() {
    if (handle_ != -1) CloseHandle(H(handle_)); // closing the file ends the lock
    handle_ = -1;
}

} // namespace platform
