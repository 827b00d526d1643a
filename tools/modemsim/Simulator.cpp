#include "Simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include "ModeHandler.h"
#include "binprotocol/peer/BinPeer.h"

namespace modemsim {

namespace {

int SpeedToBaud(speed_t s) {
    switch (s) {
    case B300:
        return 300;
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

} // namespace

Simulator::Simulator(SimOptions options)
    : engine_(options), pace_(options.pace), delivery_(options.deliveryLatencyMs) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error) {
    std::string message;
    auto fail = [&](const std::string& m) {
        if (error) *error = m;
        if (watchFd_ >= 0) ::close(watchFd_);
        if (slaveFd_ >= 0) ::close(slaveFd_);
        if (masterFd_ >= 0) ::close(masterFd_);
        slaveFd_ = masterFd_ = watchFd_ = -1;
        return false;
    };
    if (started_) return fail("a simulator starts only once");
    started_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!engine_.Initialise(message)) return fail(message);
        engine_.SetSink([this](const Bytes& bytes, int modemBaud) { WriteLine(bytes, modemBaud); });
    }

    masterFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (masterFd_ < 0 || ::grantpt(masterFd_) != 0 || ::unlockpt(masterFd_) != 0)
        return fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    char name[128];
    if (::ptsname_r(masterFd_, name, sizeof name) != 0) return fail("cannot name the pseudo-terminal");
    slavePath_ = name;
    // Our own slave descriptor keeps the line alive while the host has it closed and
    // lets us read the line settings the host applies.
    slaveFd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveFd_ < 0) return fail(std::string("cannot open ") + name + ": " + std::strerror(errno));
    termios t{};
    if (::tcgetattr(slaveFd_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        ::tcsetattr(slaveFd_, TCSANOW, &t);
    }
    // A real port starts empty when it is opened and loses what arrives while it is
    // closed; our own slave descriptor would keep such bytes queued. Watching the
    // host's opens and closes lets us drop them.
    // The host's reads show too (a read that brought bytes), and packet mode on our
    // side tells when the host empties its input: together they say what became of
    // each reply (SimRecord::replies).
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ >= 0 && ::inotify_add_watch(watchFd_, name, IN_OPEN | IN_CLOSE | IN_ACCESS) < 0) {
        ::close(watchFd_);
        watchFd_ = -1;
    }
    int packet = 1;
    ::ioctl(masterFd_, TIOCPKT, &packet);
    const int flags = ::fcntl(masterFd_, F_GETFL);
    ::fcntl(masterFd_, F_SETFL, flags | O_NONBLOCK);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        previousBaud_ = 9600;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Simulator::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.SaveState();
    }
    if (watchFd_ >= 0) ::close(watchFd_);
    if (slaveFd_ >= 0) ::close(slaveFd_);
    if (masterFd_ >= 0) ::close(masterFd_);
    slaveFd_ = masterFd_ = watchFd_ = -1;
}

int Simulator::HostBaud() const {
    termios t{};
    if (slaveFd_ < 0 || ::tcgetattr(slaveFd_, &t) != 0) return 0;
    return SpeedToBaud(::cfgetospeed(&t));
}

void Simulator::Run() {
    std::uint8_t buf[4096];
    for (;;) {
        if (pace_) {
            // The host's bytes that come next were written after this moment.
            const int baud = HostBaud();
            const auto at = std::chrono::steady_clock::now();
            int waiting = 0;
            if (::ioctl(masterFd_, FIONREAD, &waiting) == 0 && waiting == 0) hostLine_.SeenEmpty(at, baud);
        }
        pollfd fds[2] = {{masterFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
        const int pr = ::poll(fds, watchFd_ >= 0 ? 2 : 1, 5);
        const pollfd& p = fds[0];
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) break;
        // Opens and closes come before the bytes written after them: handle them first.
        if (pr > 0 && watchFd_ >= 0 && (fds[1].revents & POLLIN)) HostOpenedOrClosed();
        const int baudNow = HostBaud();
        if (pr > 0 && (p.revents & POLLIN)) {
            // Packet mode: each read brings either a status byte alone or a data
            // marker followed by the host's bytes.
            const ssize_t got = ::read(masterFd_, buf, sizeof buf);
            if (got > 0 && buf[0] != TIOCPKT_DATA) {
                if (buf[0] & TIOCPKT_FLUSHREAD) HostPurged();
            } else if (got > 1) {
                const ssize_t n = got - 1;
                std::memmove(buf, buf + 1, static_cast<std::size_t>(n));
                heardHost_ = true;
                // The host may have changed the rate right after writing; bytes read
                // together with that change may still belong to the earlier setting.
                int sentAt = previousBaud_ == engine_.Baud() ? previousBaud_ : baudNow;
                if (pace_) sentAt = hostLine_.Judge(static_cast<std::size_t>(n), HostBaud(), engine_.Baud());
                if (pace_ && sentAt > 0) {
                    if (!ReceivePaced(lock, buf, static_cast<std::size_t>(n), sentAt)) break;
                } else {
                    engine_.Receive(buf, static_cast<std::size_t>(n), sentAt);
                }
            }
        } else if (pr > 0 && (p.revents & (POLLHUP | POLLERR))) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
        }
        previousBaud_ = baudNow;
        engine_.Tick();
        changed_.notify_all();
    }
}

void Simulator::HostOpenedOrClosed() {
    alignas(inotify_event) char buf[4096];
    // Only the host's own open of a port nobody held, and the last close, empty
    // the line: another program that opens the device meanwhile (and closes it
    // again) takes nothing from the host's replies.
    bool flush = false;
    for (;;) {
        const ssize_t n = ::read(watchFd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->mask & IN_OPEN) {
                ++engine_.Record().hostOpens;
                if (++hostOpen_ == 1) flush = true;
            }
            if (e->mask & IN_CLOSE) {
                ++engine_.Record().hostCloses;
                if (hostOpen_ > 0) --hostOpen_;
                if (hostOpen_ == 0) {
                    RepliesLeftTheLine(ReplyFate::Closed);
                    flush = true;
                }
            }
            if (e->mask & IN_ACCESS) HostRead();
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    if (flush) ::tcflush(slaveFd_, TCIFLUSH);
}

void Simulator::RepliesLeftTheLine(ReplyFate fate) {
    auto& replies = engine_.Record().replies;
    for (const OnTheLine& r : onTheLine_)
        if (r.index < replies.size() && replies[r.index].fate == ReplyFate::OnTheLine) replies[r.index].fate = fate;
    onTheLine_.clear();
}

void Simulator::HostRead() {
    // A read brings the oldest bytes waiting: the oldest reply on the line, and every
    // later one that no longer waits in the port.
    if (onTheLine_.empty()) return;
    int waiting = 0;
    if (::ioctl(slaveFd_, FIONREAD, &waiting) != 0) waiting = 0;
    const std::uint64_t readUpTo = lineWritten_ - std::min<std::uint64_t>(lineWritten_, static_cast<std::uint64_t>(waiting));
    int fromHost = 0; // the host's bytes written but not yet taken by the modem
    if (::ioctl(masterFd_, FIONREAD, &fromHost) != 0) fromHost = 0;
    const std::uint64_t heard = engine_.Record().bytesReceived + static_cast<std::uint64_t>(std::max(fromHost, 0));
    auto& replies = engine_.Record().replies;
    bool first = true;
    while (!onTheLine_.empty() && (first || onTheLine_.front().end <= readUpTo)) {
        const std::size_t i = onTheLine_.front().index;
        if (i < replies.size() && replies[i].fate == ReplyFate::OnTheLine) {
            replies[i].fate = ReplyFate::Taken;
            replies[i].heardWhenTaken = heard;
        }
        onTheLine_.pop_front();
        first = false;
    }
}

void Simulator::HostPurged() {
    RepliesLeftTheLine(ReplyFate::Purged);
}

bool Simulator::ReceivePaced(std::unique_lock<std::mutex>& lock, const std::uint8_t* data, std::size_t n,
                             int sentAt) {
    // A pty hands over the host's bytes at once; on a real line they arrive one after
    // the other, ten bit times each, and the modem can act on them no earlier. The
    // RSx modes take them as their UART passes them on, in slices of a few
    // milliseconds, so that they answer each frame of a stream as it completes; the
    // other modes take what one read brought in one piece once it has all arrived
    // (their firmware judges a pause between pieces).
    const double byteSeconds = 10.0 / sentAt;
    const SimMode mode = engine_.Mode();
    const bool rsx = mode == SimMode::RsxConfig || mode == SimMode::RsxFirmware || mode == SimMode::RsxFactory;
    const std::size_t slice =
        rsx ? std::max<std::size_t>(1, static_cast<std::size_t>(kPaceSliceSeconds / byteSeconds)) : n;
    auto arrived = std::max(std::chrono::steady_clock::now(), rxLineFree_);
    for (std::size_t off = 0; off < n;) {
        const std::size_t k = std::min(slice, n - off);
        arrived += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(byteSeconds * static_cast<double>(k)));
        rxLineFree_ = arrived;
        lock.unlock();
        std::this_thread::sleep_until(arrived);
        lock.lock();
        if (stop_) return false;
        // A rate change that came while these bytes were still on the line garbles them.
        engine_.Receive(data + off, k, hostLine_.Recheck(HostBaud()));
        off += k;
    }
    return true;
}

void Simulator::WriteLine(const Bytes& bytes, int modemBaud) {
    if (bytes.empty() || masterFd_ < 0) return;
    // The reply being written: the engine recorded it just before (unless its list is full).
    auto& replies = engine_.Record().replies;
    if (replies.size() < repliesTracked_) { // the record was cleared
        onTheLine_.clear();
        repliesTracked_ = 0;
    }
    const bool tracked = replies.size() > repliesTracked_;
    repliesTracked_ = replies.size();
    const std::size_t index = replies.size() - 1;
    if (heardHost_) ++engine_.Record().turnarounds;
    heardHost_ = false;
    const int hostBaud = HostBaud();
    if (modemBaud > 0 && hostBaud <= 0) return; // the host's UART cannot make anything of it
    Bytes out = (modemBaud > 0 && modemBaud != hostBaud) ? GarbleForBaud(bytes, modemBaud, hostBaud) : bytes;
    // Pacing: one byte takes ten bit times (start, eight data, stop). The line is busy
    // until the last byte of the previous write has gone, and a slice reaches the
    // host only once its last byte would have arrived.
    const double byteSeconds = (pace_ && modemBaud > 0) ? 10.0 / modemBaud : 0.0;
    const std::size_t chunk =
        byteSeconds > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(kPaceSliceSeconds / byteSeconds))
                        : out.size();
    auto next = std::max(std::chrono::steady_clock::now(), txLineFree_);
    std::size_t done = 0;
    std::size_t atAdapter = 0; // bytes waiting in the host's adapter
    std::chrono::steady_clock::time_point handedOver{};
    int stalls = 0;
    while (done < out.size()) {
        const std::size_t end = done + std::min(chunk, out.size() - done);
        if (byteSeconds > 0) {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(byteSeconds * static_cast<double>(end - done)));
            std::this_thread::sleep_until(next);
        }
        if (delivery_.Active()) {
            // The adapter hands over what it holds at its timer's tick, or a full packet at once.
            const auto arrived = byteSeconds > 0 ? next : std::chrono::steady_clock::now();
            if (arrived > handedOver) atAdapter = 0;
            atAdapter += end - done;
            handedOver = delivery_.DeliveryTime(arrived, atAdapter);
            std::this_thread::sleep_until(handedOver);
        }
        while (done < end && stalls <= 20) {
            const ssize_t w = ::write(masterFd_, out.data() + done, end - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                stalls = 0;
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            // Nobody drains the line: wait a little, then lose the rest as a real line would.
            ++stalls;
            pollfd p{masterFd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
        if (stalls > 20) break;
    }
    if (byteSeconds > 0) txLineFree_ = next;
    lineWritten_ += done;
    if (tracked && done > 0) {
        if (hostOpen_ > 0) {
            replies[index].fate = ReplyFate::OnTheLine;
            onTheLine_.push_back({index, lineWritten_});
        } else {
            replies[index].fate = ReplyFate::Closed;
        }
    }
}

SimMode Simulator::Mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_.Mode();
}

int Simulator::BootStage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_.BootStage();
}

void Simulator::SetMode(SimMode mode, int stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.SetMode(mode, stage);
    changed_.notify_all();
}

bool Simulator::WaitForMode(SimMode mode, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return engine_.Mode() == mode; });
}

bool Simulator::WaitFor(const std::function<bool(const SimRecord&)>& pred,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(engine_.Record()); });
}

void Simulator::SetFaults(const FaultOptions& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.SetFaults(faults);
}

Bytes Simulator::ReadMemory(std::uint32_t address, std::size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_.Memory().Read(address, n);
}

void Simulator::WriteMemory(std::uint32_t address, const Bytes& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.Memory().Store(address, data.data(), data.size());
    engine_.MemoryChanged();
}

Bytes Simulator::Flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_.Memory().Flash();
}

SimRecord Simulator::Record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_.Record();
}

std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> Simulator::FirstMoments()
    const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {engine_.Record().firstReplyAt, engine_.Record().firstBootPageAt};
}

void Simulator::ClearRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    SimRecord& r = engine_.Record();
    const SimMode current = engine_.Mode();
    r = SimRecord{};
    onTheLine_.clear();
    repliesTracked_ = 0;
    r.modes.push_back(current);
}

std::map<int, std::array<std::uint8_t, 256>> Simulator::LoadedPages(int stage) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stage < 1 || stage > 2) return {};
    return engine_.Record().loadedPages[static_cast<std::size_t>(stage)];
}

namespace {
Bytes SpanBytes(std::span<const std::uint8_t> s) {
    return Bytes(s.begin(), s.end());
}
} // namespace

Bytes Simulator::RsxFlash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? SpanBytes(p->Flash()) : Bytes{};
}

Bytes Simulator::RsxFlashRead(std::uint32_t address, std::size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    if (!p || address >= p->Flash().size()) return {};
    return SpanBytes(p->Flash().subspan(address, std::min(n, p->Flash().size() - address)));
}

Bytes Simulator::RsxVolumeA() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? SpanBytes(p->VolumeA()) : Bytes{};
}

Bytes Simulator::RsxFirmware() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? SpanBytes(p->Firmware()) : Bytes{};
}

std::uint32_t Simulator::RsxRad() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? p->Rad() : 0;
}

std::string Simulator::RsxSwInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? p->SwInfo() : std::string();
}

std::uint32_t Simulator::RsxConfigStores() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? p->ConfigStores() : 0;
}

int Simulator::RsxRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = engine_.RsxPeerIfMade();
    return p ? static_cast<int>(p->Rate()) : 0;
}

void Simulator::WithRsx(const std::function<void(binprotocol::BinPeer&)>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(engine_.RsxPeer());
}

} // namespace modemsim
