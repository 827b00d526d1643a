/*
 * Writes files so that finished data reaches the disk, and holds a lock file against other runs.
 * DurableAppendFile is opened, cut back to a known length if asked, then appended to, and Append
 * reports success only after fsync. FolderLock holds its lock for as long as its descriptor stays
 * open. Both mark a closed handle with -1 and close the old one before opening another.
 */
#include "platform/LineFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string Why(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

// Makes a new name in a folder durable: the folder's own entry list is synced.
void SyncFolderOf(const std::string& path) {
    // "a" syncs ".", "/a" syncs "/" and "dir/a" syncs "dir". Failures here are not passed on to
    // the caller.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

DurableAppendFile::~DurableAppendFile() {
    Close();
}

bool DurableAppendFile::Open(const std::string& path, std::int64_t keepBytes, std::string& error) {
    Close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Why(path, errno);
        return false;
    }
    // A negative keepBytes keeps everything. With keepBytes 100, a 130-byte file loses its last 30
    // bytes and the cut is synced before any append; a shorter file is left as it is.
    if (keepBytes >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > keepBytes &&
            (::ftruncate(fd, static_cast<off_t>(keepBytes)) != 0 || ::fsync(fd) != 0)) {
            error = Why(path, errno);
            ::close(fd);
            return false;
        }
    }
    SyncFolderOf(path);
    handle_ = fd;
    return true;
}

bool DurableAppendFile::Append(std::string_view bytes, std::string& error) {
    const int fd = static_cast<int>(handle_);
    if (fd < 0) {
        error = "the file is not open";
        return false;
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes at done. After a failure, some
    // of the bytes may already be in the file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void DurableAppendFile::Close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool SyncFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        error = Why(path, errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    SyncFolderOf(path);
    return true;
}

bool IsDeviceFileName(std::string_view) {
    return false;
}

FolderLock::~FolderLock() {
    Release();
}

bool FolderLock::Acquire(const std::string& lockFilePath, std::string& error) {
    Release();
    const int fd = ::open(lockFilePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Why(lockFilePath, errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close can overwrite errno, so it is saved first.
        const int e = errno;
        ::close(fd);
        error = e == EWOULDBLOCK ? lockFilePath + ": held by another run" : Why(lockFilePath, e);
        return false;
    }
    handle_ = fd;
    return true;
}

void FolderLock::Release() {
    if (handle_ != -1) ::close(static_cast<int>(handle_)); // closing the file ends the lock
    handle_ = -1;
}

} // namespace platform
