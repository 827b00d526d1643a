/*
 * Keeps one file in a newly made folder of its own for as long as the object lives. The
 * constructor makes the folder and settles the path; WriteAndHold replaces the file there, reads
 * it back to compare, and keeps a read-only descriptor open until Release. The destructor closes
 * that descriptor, then removes the file before the folder, since rmdir takes only an empty one.
 */
#include "platform/PrivateFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

bool Fail(std::string* error, const char* step, int err) {
    if (error) *error = std::string(step) + ": " + std::strerror(err);
    return false;
}

} // namespace

PrivateFile::PrivateFile(std::string_view fileName) {
    // A slash could lead outside the new folder. Returning here leaves path_ empty, which
    // WriteAndHold reports as ENOENT.
    if (fileName.empty() || fileName.find('/') != std::string_view::npos) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quarnel-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return; // made with mode 0700
    folder_ = name.data();
    path_ = folder_ + "/" + std::string(fileName);
}

PrivateFile::~PrivateFile() {
    Release();
    if (folder_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
}

void PrivateFile::Release() {
    if (hold_ >= 0) ::close(static_cast<int>(hold_));
    hold_ = -1;
}

bool PrivateFile::WriteAndHold(std::string_view bytes, std::string* error) {
    Release();
    if (path_.empty()) return Fail(error, "making a private folder", ENOENT);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(error, "removing the old file", errno);
    // O_EXCL makes this fail if anything has reappeared at the path since the unlink.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(error, "creating", errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            const int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(path_.c_str());
            return Fail(error, "writing", e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(path_.c_str());
        return Fail(error, "closing", e);
    }
    const int hold = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (hold < 0) return Fail(error, "opening for reading", errno);
    // The spare byte exposes a file that is too long: after writing 10 bytes, reading 11 fails the
    // size check.
    std::string back(bytes.size() + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(hold, back.data() + got, back.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == back.size()) break;
    }
    if (got != bytes.size() || std::string_view(back.data(), got) != bytes) {
        ::close(hold);
        return Fail(error, "reading back", EIO);
    }
    // Set only once the contents match, so a failed call leaves nothing held.
    hold_ = hold;
    return true;
}

} // namespace platform
