#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool Fail(std::string* error, const char* step, int err) {
    if (error) *error = std::string(step) + ": " + std::strerror(err);
    return false;
}

bool WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string TemporaryPathFor(const std::string& path) {
    return path + ".tmp";
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
    if (path.empty() || path.back() == '/') return Fail(error, "no file name", EINVAL);
    const std::string tmp = TemporaryPathFor(path);

    // A temporary file left by a crash is removed; a fresh one is created in its
    // place and never followed through a link.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(error, "removing the old temporary file", errno);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(error, "creating the temporary file", errno);

    int err = 0;
    const char* step = nullptr;
    if (!WriteAll(fd, bytes)) {
        err = errno;
        step = "writing";
    } else if (::fsync(fd) != 0) {
        err = errno;
        step = "flushing to disk";
    }
    if (::close(fd) != 0 && !step) {
        err = errno;
        step = "closing";
    }
    if (!step && ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        step = "renaming into place";
    }
    if (step) {
        ::unlink(tmp.c_str());
        return Fail(error, step, err);
    }

    // The rename lives in the folder: flush it too. Some file systems cannot flush a
    // folder; the file itself is in place by then, so that is not a failure.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace platform
