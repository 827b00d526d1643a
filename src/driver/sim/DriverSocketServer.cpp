/*
 * Accepts local socket connections and turns their bytes into requests for the DriverHost, sending
 * back replies and events. Listen publishes the socket, and each Poll call then waits once and
 * passes ready descriptors to Accept or ServeClient. The descriptor client_ marks the session:
 * Accept sets it before attaching to the host, and DropClient clears it before detaching. A failed
 * Send also ends the session, so code that sends must look at client_ again before going on.
 */
#include "driver/sim/DriverSocketServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rpzvdd::sim {

// An existing folder is accepted at first, and then new and old ones pass the same test. lstat
// does not follow a link, so a link to a folder fails S_ISDIR. Mode 0750 fails too, because 0750 &
// 077 leaves 050.
bool EnsurePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace {

// Whether something answers on the socket at `path`: another host that serves it.
bool SomeoneListens(const std::string& path) {
    // A successful connect proves that a listener exists; the probe connection is closed at once
    // without sending anything. The path must fit sun_path with its terminator, which Listen
    // checks beforehand.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return answered;
}

} // namespace

DriverSocketServer::~DriverSocketServer() {
    Close();
}

bool DriverSocketServer::Listen(const std::string& path, std::string& error) {
    Close();
    const std::size_t cut = path.find_last_of('/');
    // For example, run/card.sock gives run, /card.sock gives the root folder, and a bare card.sock
    // gives the current folder.
    const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
    if (!EnsurePrivateFolder(dir)) {
        error = "the socket folder " + dir + " is not a private folder of this user";
        return false;
    }
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "the socket path is too long";
        return false;
    }
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Bound and listening under a temporary name first, so that the socket appears under its
    // name only when it takes connections.
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    // The temporary name is longer than the final one, so it needs its own length check before it
    // is copied into sun_path.
    if (temporary.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "the socket path is too long";
        Close();
        return false;
    }
    ::unlink(temporary.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
    // The mode is set before the final name is linked, so the socket is never reachable under that
    // name with wider permissions.
    if (::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0 ||
        ::chmod(temporary.c_str(), 0600) != 0) {
        error = std::strerror(errno);
        ::unlink(temporary.c_str());
        Close();
        return false;
    }
    // The name is never taken from another host that serves it, nor from anything but a socket;
    // a socket left behind by a host that ended (nobody answers on it) is replaced. The name is
    // then linked, never renamed over: a host that took it meanwhile keeps it.
    std::string refusal;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            refusal = path + " exists and is not a socket";
        else if (SomeoneListens(path))
            refusal = "the socket " + path + " is in use by another card host";
        else
            ::unlink(path.c_str());
    }
    if (refusal.empty() && ::link(temporary.c_str(), path.c_str()) != 0)
        refusal = errno == EEXIST ? "the socket " + path + " is in use by another card host" : std::strerror(errno);
    ::unlink(temporary.c_str());
    if (!refusal.empty()) {
        error = refusal;
        Close();
        return false;
    }
    // Recorded only after the link succeeded, because Close unlinks path_: a Listen that was
    // refused must not remove another host's socket.
    path_ = path;
    return true;
}

void DriverSocketServer::Close() {
    DropClient();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

// Repeats after a partial send or an interrupting signal. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
void DriverSocketServer::Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DropClient();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void DriverSocketServer::DropClient() {
    if (client_ < 0) return;
    ::close(client_);
    // Cleared before Detach, which still runs queued events: their Send calls then find no client
    // and do nothing. The new reader keeps half a message from one client from being joined to the
    // next one's bytes.
    client_ = -1;
    reader_ = MessageReader{};
    host_.Detach();
}

void DriverSocketServer::Accept() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports the peer's user itself, so the check does not depend on anything the
    // client sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ++refused_;
        ::close(fd);
        return;
    }
    ChannelHello hello;
    // A client that has just hung up is not busy any more: take what it sent first.
    if (client_ >= 0) {
        pollfd p{client_, POLLIN, 0};
        // The zero timeout makes this a look without waiting. If the old client has hung up,
        // ServeClient can drop it and free the place for the new one.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) ServeClient();
    }
    if (client_ >= 0) {
        hello.result = 1; // the card is used by another program
        const auto bytes = EncodeHello(hello);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ++refused_;
        ::close(fd);
        return;
    }
    // Set before Attach because the sink given there sends to client_.
    client_ = fd;
    if (!host_.Attach([this](ChannelEvent kind, std::uint32_t p) { Send(EncodeEvent(kind, p)); }, hello)) {
        hello.result = 1;
        Send(EncodeHello(hello));
        ::close(client_);
        client_ = -1;
        return;
    }
    Send(EncodeHello(hello));
}

void DriverSocketServer::ServeClient() {
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        DropClient();
        return;
    }
    // One recv may hold part of a message or several. The reader keeps an incomplete tail for the
    // next call, while the loop answers each complete message in order.
    reader_.Feed(buf, static_cast<std::size_t>(n));
    for (;;) {
        MessageType type;
        std::vector<std::uint8_t> payload;
        const auto r = reader_.Next(type, payload);
        if (r == MessageReader::Result::None) return;
        DriverRequest request;
        DriverReply reply;
        // The tests run left to right, so the payload is decoded only for a Request, and only a
        // decoded request reaches the host.
        if (r == MessageReader::Result::Broken || type != MessageType::Request || !DecodeRequest(payload, request) ||
            !host_.Execute(request, reply)) {
            DropClient();
            return;
        }
        Send(EncodeReply(reply));
        // The client may have been dropped while sending an event or this reply, and the reader
        // was then replaced.
        if (client_ < 0) return;
    }
}

void DriverSocketServer::Poll(int timeoutMs) {
    pollfd fds[2];
    nfds_t n = 0;
    if (listen_ >= 0) fds[n++] = pollfd{listen_, POLLIN, 0};
    if (client_ >= 0) fds[n++] = pollfd{client_, POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, n, timeoutMs) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // The comparison uses the present client_. If Accept has just replaced the client, the old
        // descriptor from the poll no longer matches and its entry is passed over.
        if (fds[i].fd == listen_)
            Accept();
        else if (fds[i].fd == client_)
            ServeClient();
    }
}

} // namespace rpzvdd::sim
