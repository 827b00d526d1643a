#include "Simulator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include "ModeHandler.h"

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

// The modem's view of the simulator; only used on the modem's thread, under the lock.
class Simulator::Context : public ModemContext {
public:
    explicit Context(Simulator& sim) : sim_(sim) {}

    void Reply(const Bytes& bytes) override {
        Simulator& s = sim_;
        const FaultOptions& f = s.options_.faults;
        ++s.replies_;
        if (f.silent || (f.silentAfterReplies > 0 && s.replies_ > f.silentAfterReplies)) return;
        if (f.dropReply == s.replies_) return;
        Bytes out;
        out.reserve(bytes.size());
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        for (std::uint8_t b : bytes) {
            if (f.dropRate > 0 && chance(s.rng_) < f.dropRate) continue;
            if (f.corruptRate > 0 && chance(s.rng_) < f.corruptRate)
                b ^= static_cast<std::uint8_t>(1u << (s.rng_() % 8));
            out.push_back(b);
        }
        if (f.corruptReply == s.replies_ && !out.empty()) out[out.size() / 2] ^= 0x55;
        const int delay = f.delayAllMs + (f.delayReply == s.replies_ ? f.delayMs : 0);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        s.WriteLine(out);
    }

    CommandFaults BeginCommand() override {
        Simulator& s = sim_;
        const FaultOptions& f = s.options_.faults;
        ++s.commands_;
        CommandFaults c;
        c.powerLoss = f.powerLossAtCommand == s.commands_;
        c.nak = f.nakCommand == s.commands_ || (f.nakEvery > 0 && s.commands_ % f.nakEvery == 0);
        c.st00 = f.st00Command == s.commands_;
        return c;
    }

    bool WriteBudget(std::size_t n, std::size_t& allowed) override {
        Simulator& s = sim_;
        allowed = n;
        if (s.options_.faults.powerLossAfterWriteBytes <= 0) return false;
        const auto limit = static_cast<std::size_t>(s.options_.faults.powerLossAfterWriteBytes);
        if (s.writtenBytes_ >= limit) {
            allowed = 0;
            return true;
        }
        allowed = std::min(n, limit - s.writtenBytes_);
        s.writtenBytes_ += allowed;
        return s.writtenBytes_ >= limit;
    }

    void PowerLoss() override {
        ++sim_.record_.powerLosses;
        // The fault fires once: after the restart the modem behaves normally.
        sim_.options_.faults.powerLossAfterWriteBytes = 0;
        sim_.options_.faults.powerLossAtCommand = 0;
        SwitchMode(sim_.options_.faults.powerLossMode, 1);
    }

    void SwitchMode(SimMode mode, int stage) override {
        sim_.switchPending_ = true;
        sim_.pendingMode_ = mode;
        sim_.pendingStage_ = stage;
    }
    bool SwitchPending() const override { return sim_.switchPending_; }

    ModemMemory& Memory() override { return sim_.memory_; }
    void MemoryChanged() override {
        sim_.dirty_ = true;
        sim_.lastChange_ = Clock::now();
    }
    SimRecord& Record() override { return sim_.record_; }
    const SimOptions& Options() const override { return sim_.options_; }
    Clock::time_point Now() const override { return Clock::now(); }

private:
    Simulator& sim_;
};

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)), context_(std::make_unique<Context>(*this)), rng_(options_.faults.seed) {}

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
    if (thread_.joinable()) return fail("already running");
    bool loaded = false;
    if (!options_.stateFile.empty() && ::access(options_.stateFile.c_str(), F_OK) == 0) {
        if (!memory_.Load(options_.stateFile, message)) return fail(message);
        loaded = true;
    }
    if (!loaded && !memory_.Initialise(options_, message)) return fail(message);
    dirty_ = !loaded && !options_.stateFile.empty();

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
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ >= 0 && ::inotify_add_watch(watchFd_, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(watchFd_);
        watchFd_ = -1;
    }
    const int flags = ::fcntl(masterFd_, F_GETFL);
    ::fcntl(masterFd_, F_SETFL, flags | O_NONBLOCK);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        stage_ = options_.mode == SimMode::FastLoader ? 2 : 1;
        handler_ = CreateModeHandler(options_.mode, stage_, *context_);
        record_.modes.push_back(options_.mode);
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
        SaveStateIfDirty();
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
        pollfd fds[2] = {{masterFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
        const int pr = ::poll(fds, watchFd_ >= 0 ? 2 : 1, 5);
        const pollfd& p = fds[0];
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) break;
        // Opens and closes come before the bytes written after them: handle them first.
        if (pr > 0 && watchFd_ >= 0 && (fds[1].revents & POLLIN)) HostOpenedOrClosed();
        const int baudNow = HostBaud();
        if (pr > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(masterFd_, buf, sizeof buf);
            if (n > 0) {
                Bytes in(buf, buf + n);
                const int listen = handler_->Baud();
                // The host may have changed the rate right after writing; bytes read
                // together with that change may still belong to the earlier setting.
                const int sentAt = previousBaud_ == listen ? previousBaud_ : baudNow;
                if (listen > 0) {
                    // At a rate we cannot model (none, or an unusual one) nothing
                    // sensible gets through.
                    if (sentAt <= 0)
                        in.clear();
                    else if (sentAt != listen)
                        in = GarbleForBaud(in, sentAt, listen);
                    record_.bytesReceived += in.size();
                    if (!in.empty()) handler_->OnBytes(in.data(), in.size());
                    ApplyPendingMode();
                }
            }
        } else if (pr > 0 && (p.revents & (POLLHUP | POLLERR))) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
        }
        previousBaud_ = baudNow;
        handler_->OnTick();
        ApplyPendingMode();
        if (dirty_ && std::chrono::steady_clock::now() - lastChange_ > std::chrono::milliseconds(200))
            SaveStateIfDirty();
        changed_.notify_all();
    }
}

void Simulator::HostOpenedOrClosed() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(watchFd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->mask & IN_OPEN) ++record_.hostOpens;
            any = true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    if (any) ::tcflush(slaveFd_, TCIFLUSH);
}

void Simulator::ApplyPendingMode() {
    if (!switchPending_) return;
    switchPending_ = false;
    stage_ = pendingMode_ == SimMode::FastLoader ? 2 : pendingStage_;
    handler_ = CreateModeHandler(pendingMode_, stage_, *context_);
    record_.modes.push_back(pendingMode_);
    changed_.notify_all();
}

void Simulator::WriteLine(const Bytes& bytes) {
    if (bytes.empty() || masterFd_ < 0) return;
    const int modemBaud = handler_ ? handler_->Baud() : 0;
    const int hostBaud = HostBaud();
    if (modemBaud > 0 && hostBaud <= 0) return; // the host's UART cannot make anything of it
    Bytes out = (modemBaud > 0 && modemBaud != hostBaud) ? GarbleForBaud(bytes, modemBaud, hostBaud) : bytes;
    record_.bytesSent += out.size();
    // Pacing: one byte takes ten bit times (start, eight data, stop).
    const double byteSeconds = (options_.pace && modemBaud > 0) ? 10.0 / modemBaud : 0.0;
    const std::size_t chunk = byteSeconds > 0
                                  ? std::max<std::size_t>(1, static_cast<std::size_t>(0.005 / byteSeconds))
                                  : out.size();
    auto next = std::chrono::steady_clock::now();
    std::size_t done = 0;
    int stalls = 0;
    while (done < out.size()) {
        const std::size_t n = std::min(chunk, out.size() - done);
        if (byteSeconds > 0) {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(byteSeconds * static_cast<double>(n)));
        }
        const ssize_t w = ::write(masterFd_, out.data() + done, n);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            stalls = 0;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // Nobody drains the line: wait a little, then lose the rest as a real line would.
        if (++stalls > 20) break;
        pollfd p{masterFd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

void Simulator::SaveStateIfDirty() {
    if (options_.stateFile.empty() || !dirty_) return;
    std::string error;
    if (memory_.Save(options_.stateFile, error)) dirty_ = false;
}

SimMode Simulator::Mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_ ? handler_->Mode() : options_.mode;
}

int Simulator::BootStage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_ || (handler_->Mode() != SimMode::BootLoader && handler_->Mode() != SimMode::FastLoader))
        return 0;
    return stage_;
}

void Simulator::SetMode(SimMode mode, int stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) {
        options_.mode = mode;
        return;
    }
    switchPending_ = true;
    pendingMode_ = mode;
    pendingStage_ = stage;
    ApplyPendingMode();
}

bool Simulator::WaitForMode(SimMode mode, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handler_ && handler_->Mode() == mode; });
}

bool Simulator::WaitFor(const std::function<bool(const SimRecord&)>& pred,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(record_); });
}

void Simulator::SetFaults(const FaultOptions& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.faults = faults;
    rng_.seed(faults.seed);
    replies_ = 0;
    commands_ = 0;
    writtenBytes_ = 0;
}

Bytes Simulator::ReadMemory(std::uint32_t address, std::size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_.Read(address, n);
}

void Simulator::WriteMemory(std::uint32_t address, const Bytes& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_.Store(address, data.data(), data.size());
    dirty_ = true;
    lastChange_ = std::chrono::steady_clock::now();
}

Bytes Simulator::Flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_.Flash();
}

SimRecord Simulator::Record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

void Simulator::ClearRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    SimMode current = handler_ ? handler_->Mode() : options_.mode;
    record_ = SimRecord{};
    record_.modes.push_back(current);
}

std::map<int, std::array<std::uint8_t, 256>> Simulator::LoadedPages(int stage) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stage < 1 || stage > 2) return {};
    return record_.loadedPages[static_cast<std::size_t>(stage)];
}

} // namespace modemsim
