/*
 * Lets one copy of the program per user hold a named lock, and lets later copies ask that one to
 * come forward. Acquire takes a file lock in a private folder and then listens on a socket beside
 * it; a copy that fails to get the lock can call SignalRunning to connect there.
 * SetActivateHandler ties the listening socket to the Qt event loop, so it has to follow a
 * successful Acquire for requests to be noticed.
 */
#include "platform/SingleInstance.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 do not.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

bool EnsurePrivateDir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in this place is refused. An existing folder
    // must be ours and closed to others: mode 0755 fails, as 0755 & 077 is 055.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string SingleInstance::RuntimeDir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') {
        struct stat st {};
        // The parent may be readable by others but not writable: 0755 passes, 0775 does not. When
        // a test fails, the fallback folder is tried.
        if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 022) == 0) {
            std::string dir = std::string(xdg) + "/quarnel";
            if (EnsurePrivateDir(dir)) return dir;
        }
    }
    std::string dir = FallbackRuntimeDir();
    return EnsurePrivateDir(dir) ? dir : std::string();
}

std::string SingleInstance::FallbackRuntimeDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    return base + "/quarnel-" + std::to_string(::geteuid());
}

SingleInstance::SingleInstance(std::string name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    // The notifier goes before the descriptor it watches. The socket file is removed while the
    // lock is still held, so it cannot be one that a newer copy has just made.
    delete notifier_;
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::Acquire() {
    if (lockFd_ >= 0) return true;
    std::string dir = RuntimeDir();
    if (dir.empty()) unsafeFolder_ = FallbackRuntimeDir();
    if (dir.empty() || !IsSafeInstanceName(name_)) return false;
    int fd = ::open((dir + "/" + name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Does not wait for another holder. The system drops the lock when its holder ends, so a lock
    // file left behind does no harm.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    // Holding the lock, any socket left by an ended copy is stale.
    std::string sock = dir + "/" + name_ + ".sock";
    sockaddr_un addr{};
    // A socket that cannot be set up does not undo the lock: Acquire still succeeds, but this copy
    // cannot be signalled.
    if (MakeAddress(sock, addr)) {
        ::unlink(sock.c_str());
        // Non-blocking, because Accept calls accept4 until nothing is waiting.
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(s, 4) == 0) {
            listenFd_ = s;
            socketPath_ = sock;
        } else if (s >= 0) {
            ::close(s);
        }
    }
    return true;
}

bool SingleInstance::SignalRunning() const {
    std::string dir = RuntimeDir();
    if (dir.empty() || !IsSafeInstanceName(name_)) return false;
    sockaddr_un addr{};
    if (!MakeAddress(dir + "/" + name_ + ".sock", addr)) return false;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        static const char kMessage[] = "activate\n";
        // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that
        // would end this process.
        ok = ::send(s, kMessage, sizeof kMessage - 1, MSG_NOSIGNAL) ==
             static_cast<ssize_t>(sizeof kMessage - 1);
    }
    ::close(s);
    return ok;
}

void SingleInstance::SetActivateHandler(std::function<void()> activate) {
    activate_ = std::move(activate);
    // Later calls only exchange the handler; the notifier is made once.
    if (listenFd_ < 0 || notifier_) return;
    notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] { Accept(); });
}

void SingleInstance::Accept() {
    for (;;) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Only a copy run by the same user may bring the window forward.
        struct ucred cred {};
        socklen_t len = sizeof cred;
        // The system supplies the peer's user id, so nothing the peer sends is needed or read.
        bool same = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
        ::close(c);
        if (same && activate_) activate_();
    }
}

} // namespace platform
