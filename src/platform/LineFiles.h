#pragma once
// Files of the production line that must survive a crash or a power cut of the
// computer: a log that is only ever appended to, each record on the disk before the
// call returns, and a lock that keeps two runs off one folder. One backend per OS.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends records to a file and forces each one to the disk.
class DurableAppendFile {
public:
    DurableAppendFile() = default;
    ~DurableAppendFile();
    DurableAppendFile(const DurableAppendFile&) = delete;
    DurableAppendFile& operator=(const DurableAppendFile&) = delete;

    // Opens (creating it, and making its name durable in its folder) for appending.
    // keepBytes: the file is cut to this length first (a torn record at its end is
    // dropped); a negative value keeps it whole. False with the reason in `error`.
    bool Open(const std::string& path, std::int64_t keepBytes, std::string& error);
    // Appends `bytes` and returns once they are on the disk; false (with the reason
    // in `error`) when that cannot be assured.
    bool Append(std::string_view bytes, std::string& error);
    bool IsOpen() const { return handle_ != -1; }
    void Close();

private:
    std::intptr_t handle_ = -1; // the OS handle of the file; -1 when none
};

// An exclusive lock on a lock file, held until it is released or the process ends
// (also by a crash).
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False at once (with the reason in `error`) when another process holds it.
    bool Acquire(const std::string& lockFilePath, std::string& error);
    void Release();

private:
    std::intptr_t handle_ = -1; // the OS handle of the file; -1 when none
};

// True for a name that the OS keeps for its devices and that no file or folder can
// have (on Windows CON, NUL, COM1 and the like, with any extension; none on Linux).
bool IsDeviceFileName(std::string_view name);

// Forces a file written before (and its name in its folder) to the disk. False with
// the reason in `error`.
bool SyncFile(const std::string& path, std::string& error);

} // namespace platform
