/*
 * Replaces a file so that its path names either the old content or the whole new content. The
 * bytes go to a temporary file in the same folder, are flushed to disk, and only then is that file
 * renamed over the target. Writing, flushing and renaming go through a replaceable set of steps,
 * so a test can make one of them fail. The set in use is a plain global without a lock.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The folder whose entry the rename changes: "/a/b" gives "/a", "/b" gives "/" and a bare "b"
// gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Returns false so that a caller can report and return in one statement; `error` may be null.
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
            // A write that takes nothing sets no errno, so one is supplied for the message.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class SystemSteps : public AtomicWriteSteps {
public:
    bool Write(FileHandle file, std::string_view bytes) override { return WriteAll(static_cast<int>(file), bytes); }
    bool SyncFile(FileHandle file) override { return ::fsync(static_cast<int>(file)) == 0; }
    bool Rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    bool SyncFolder(const std::string& folder) override {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        const bool synced = ::fsync(dir) == 0;
        ::close(dir);
        return synced;
    }
};

AtomicWriteSteps* g_steps = nullptr;

AtomicWriteSteps& Steps() {
    return g_steps ? *g_steps : SystemAtomicWriteSteps();
}

} // namespace

AtomicWriteSteps& SystemAtomicWriteSteps() {
    static SystemSteps steps;
    return steps;
}

void SetAtomicWriteStepsForTesting(AtomicWriteSteps* steps) {
    g_steps = steps;
}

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

    // Holds the first failure. errno is copied at once, because the close and the unlink below may
    // change it.
    int err = 0;
    const char* step = nullptr;
    if (!Steps().Write(fd, bytes)) {
        err = errno;
        step = "writing";
    } else if (!Steps().SyncFile(fd)) {
        err = errno;
        step = "flushing to disk";
    }
    // The descriptor is closed after a failed step too, but a close error counts only when nothing
    // failed before it.
    if (::close(fd) != 0 && !step) {
        err = errno;
        step = "closing";
    }
    if (!step && !Steps().Rename(tmp, path)) {
        err = errno;
        step = "renaming into place";
    }
    if (step) {
        ::unlink(tmp.c_str());
        return Fail(error, step, err);
    }

    // The rename lives in the folder: flush it too. Some file systems cannot flush a
    // folder; the file itself is in place by then, so that is not a failure.
    Steps().SyncFolder(FolderOf(path));
    return true;
}

} // namespace platform
