// The channel to the process that hosts the driver: a local stream socket in a folder only this
// user can enter, served by a process of this same user (checked on both ends). Replies come back
// on the reader thread, which also hands the driver's events to the library.
#include "platform/Settings.h"
#include "platform/SingleInstance.h"
#include "rpzdrv32/PcCardChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace rpzdrv32 {

namespace {

// Limits only the wait for the hello after connect has succeeded.
constexpr int kConnectWaitMs = 2000;
constexpr int kReplyWaitMs = 10000;

// Guards the function object returned by Factory(), both when it is replaced and when it is
// copied.
std::mutex factoryLock;
ChannelFactory& Factory() {
    static ChannelFactory f;
    return f;
}

// The folder holding the socket must be a real folder of this user that nobody else can enter.
bool PrivateFolderOf(const std::string& path) {
    // Cuts at the last slash: "/run/x/socket" gives "/run/x", "/socket" gives "/", and a bare
    // "socket" gives ".".
    const std::size_t cut = path.find_last_of('/');
    const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
    struct stat st {};
    // lstat does not follow a symbolic link in the last component, so a link to a folder fails the
    // S_ISDIR test below.
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Any group or other permission bit refuses the folder: 0700 passes, while 0750 leaves 050
    // under the mask and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Repeats because a stream socket may accept only part of the bytes. MSG_NOSIGNAL makes a closed
// peer an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class SocketChannel : public PcCardChannel {
public:
    explicit SocketChannel(std::string path) : path_(std::move(path)) {}
    ~SocketChannel() override { Detach(); }

    // Runs the whole handshake on the caller's thread; the reader thread starts only after the
    // hello is accepted. Each failure after the socket exists closes it, so fd_ is back at -1.
    AttachResult Attach(EventSink sink, std::uint32_t& windowBase) override {
        Detach();
        // The path needs room for its terminating zero: with the 108-byte sun_path of Linux, 107
        // characters are the longest accepted.
        if (path_.empty() || path_.size() >= sizeof(sockaddr_un::sun_path) || !PrivateFolderOf(path_))
            return AttachResult::Unreachable;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return AttachResult::Unreachable;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            CloseFd();
            return AttachResult::Unreachable;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            CloseFd();
            return AttachResult::Unreachable;
        }
        // The host answers with its hello first.
        rpzvdd::ChannelHello hello;
        if (!ReadHello(hello)) {
            CloseFd();
            return AttachResult::Unreachable;
        }
        if (hello.result != 0) {
            CloseFd();
            return AttachResult::Busy;
        }
        windowBase = hello.windowBase;
        // The sink and the cleared flag must be in place before the thread starts, because
        // ReaderLoop uses both.
        sink_ = std::move(sink);
        broken_ = false;
        reader_ = std::thread([this] { ReaderLoop(); });
        return AttachResult::Attached;
    }

    // Shutdown wakes a reader blocked in recv so that join can return. The descriptor is closed
    // only after that, or its number could be reused while the reader still receives on it. Must
    // not be called from the sink, which runs on the thread being joined.
    void Detach() override {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        CloseFd();
        sink_ = nullptr;
    }

    bool Execute(const rpzvdd::DriverRequest& request, rpzvdd::DriverReply& reply) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (fd_ < 0 || broken_) return false;
        // Drops a reply that arrived while no request was waiting, so it is not taken as the
        // answer to this one.
        reply_.reset();
        if (!SendAll(fd_, rpzvdd::EncodeRequest(request))) {
            broken_ = true;
            return false;
        }
        // The wait releases mutex_, which ReaderLoop needs to store the reply.
        const bool got = cv_.wait_for(lock, std::chrono::milliseconds(kReplyWaitMs),
                                      [this] { return reply_.has_value() || broken_; });
        if (!got || !reply_) {
            // A timeout ends the use of this connection: nothing here matches replies to requests,
            // so a late reply could pass for the next request's answer. Later calls fail at once
            // until Attach succeeds again.
            broken_ = true;
            return false;
        }
        reply = std::move(*reply_);
        reply_.reset();
        return true;
    }

private:
    void CloseFd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The first complete message must be a valid hello; any other type fails. Bytes received
    // beyond it stay in reader_state_, where ReaderLoop finds them.
    bool ReadHello(rpzvdd::ChannelHello& hello) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
        for (;;) {
            rpzvdd::MessageType type;
            std::vector<std::uint8_t> payload;
            const auto r = reader_state_.Next(type, payload);
            if (r == rpzvdd::MessageReader::Result::Broken) return false;
            if (r == rpzvdd::MessageReader::Result::Message)
                return type == rpzvdd::MessageType::Hello && rpzvdd::DecodeHello(payload, hello);
            // One deadline covers all rounds, so a slow trickle of bytes cannot extend it: after
            // 1500 ms the next poll waits at most 500.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            std::uint8_t buf[256];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            reader_state_.Feed(buf, static_cast<std::size_t>(n));
        }
    }

    void ReaderLoop() {
        std::vector<std::uint8_t> buf(8192);
        for (;;) {
            rpzvdd::MessageType type;
            std::vector<std::uint8_t> payload;
            // Buffered messages are used up before recv, which could otherwise block while a
            // complete message is already waiting.
            const auto r = reader_state_.Next(type, payload);
            if (r == rpzvdd::MessageReader::Result::Broken) break;
            if (r == rpzvdd::MessageReader::Result::Message) {
                if (type == rpzvdd::MessageType::Event) {
                    rpzvdd::ChannelEvent kind;
                    std::uint32_t parameter = 0;
                    // The sink runs on this thread without mutex_ held. Until it returns no reply
                    // is read, so a sink that calls Execute would wait out the full timeout. An
                    // event that cannot be decoded is skipped, whereas a bad reply ends the loop.
                    if (rpzvdd::DecodeEvent(payload, kind, parameter) && sink_) sink_(kind, parameter);
                } else if (type == rpzvdd::MessageType::Reply) {
                    rpzvdd::DriverReply reply;
                    if (!rpzvdd::DecodeReply(payload, reply)) break;
                    std::lock_guard<std::mutex> g(mutex_);
                    reply_ = std::move(reply);
                    cv_.notify_all();
                } else {
                    break;
                }
                continue;
            }
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reader_state_.Feed(buf.data(), static_cast<std::size_t>(n));
        }
        // However the loop ends, a waiting Execute is woken and fails now instead of after its
        // timeout. Setting the flag under the mutex keeps the wake-up from slipping between its
        // check and its wait.
        std::lock_guard<std::mutex> g(mutex_);
        broken_ = true;
        cv_.notify_all();
    }

    std::string path_;
    // -1 means detached.
    int fd_ = -1;
    std::thread reader_;
    // Has no lock: the attaching thread uses it until the reader starts, then ReaderLoop does.
    rpzvdd::MessageReader reader_state_;
    EventSink sink_;
    // Guards reply_ and broken_ while the reader thread runs.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<rpzvdd::DriverReply> reply_;
    bool broken_ = false;
};

} // namespace

// Affects only later MakeChannel calls; an empty factory brings back the socket channel.
void SetChannelFactory(ChannelFactory factory) {
    std::lock_guard<std::mutex> g(factoryLock);
    Factory() = std::move(factory);
}

std::unique_ptr<PcCardChannel> MakeChannel() {
    ChannelFactory f;
    {
        // The factory is copied under the lock and called outside it, so it may itself call
        // SetChannelFactory without deadlocking.
        std::lock_guard<std::mutex> g(factoryLock);
        f = Factory();
    }
    if (f) return f();
    return MakeSocketChannel(SocketPath());
}

std::string SocketPath() {
    // A variable that is set but empty counts as unset, as does an empty settings value below.
    if (const char* env = std::getenv("QUARNEL_PCCARD"); env && *env) return env;
    platform::SettingsStore store;
    if (store.OpenKey("Software\\Hadrel\\Quarnel\\2.0\\Ports", false)) {
        const std::string value = store.ReadString("PC-Card");
        if (!value.empty()) return value;
    }
    const std::string dir = platform::SingleInstance::RuntimeDir();
    // Without a runtime folder the path stays empty, which Attach reports as Unreachable, rather
    // than becoming "/pccard/socket" under the root.
    return dir.empty() ? std::string() : dir + "/pccard/socket";
}

// Only stores the path; nothing is opened or checked until Attach.
std::unique_ptr<PcCardChannel> MakeSocketChannel(const std::string& path) {
    return std::make_unique<SocketChannel>(path);
}

} // namespace rpzdrv32
