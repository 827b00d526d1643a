#include "platform/CommPort.h"

#include "platform/DispatchingWaits.h"
#include <climits>
#include <cstdlib>
#include <sys/sysmacros.h>

#include "platform/LineClock.h"
#include "platform/PortTrace.h"
#include "platform/Settings.h"
#include "platform/posix/TerminalSettings.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace detail {
// Rates outside the standard table (CommPortSpeed.cpp).
bool SetCustomBaud(int fd, std::uint32_t rate);
std::uint32_t CustomBaud(int fd);
} // namespace detail
namespace {

struct BaudEntry {
    std::uint32_t rate;
    speed_t code;
};

// The terminal interface takes codes, not numbers, for its rates; a rate missing here goes through
// SetCustomBaud.
constexpr BaudEntry kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCode(std::uint32_t rate, speed_t& code) {
    for (const BaudEntry& e : kBauds)
        if (e.rate == rate) {
            code = e.code;
            return true;
        }
    return false;
}

// Zero when the code is not in the table, which makes callers ask CustomBaud for the rate.
std::uint32_t SpeedRate(speed_t code) {
    for (const BaudEntry& e : kBauds)
        if (e.code == code) return e.rate;
    return 0;
}

// Monotonic, so a change of the system time neither stretches nor cuts a timeout.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Never negative, because poll would take that as "wait for ever": deadline 5000 gives 10 at 4990
// and 0 at 5020.
int Remaining(long long deadline) {
    long long left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The slices in which a drain on the window's thread lets the window go on.
constexpr int kDrainSliceMs = 5;

// Waits until the driver reports its transmitter empty (tcdrain), at most timeoutMs.
// The wait itself cannot be bounded, so it runs on a copy of the descriptor in a
// thread of its own, which a stuck device may keep a little longer.
bool DrainTransmitter(int fd, int timeoutMs) {
    if (timeoutMs <= 0) return false;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool ok = false;
    };
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([outcome, copy] {
            int r = 0;
            do {
                r = ::tcdrain(copy);
            } while (r != 0 && errno == EINTR);
            ::close(copy);
            std::lock_guard<std::mutex> g(outcome->lock);
            outcome->finished = true;
            outcome->ok = r == 0;
            outcome->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        ::close(copy);
        return false;
    }
    // On the window's thread, where its waits may, the window goes on between slices.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto slice = std::chrono::milliseconds(WaitsMayDispatch() ? kDrainSliceMs : timeoutMs);
    std::unique_lock<std::mutex> g(outcome->lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (outcome->finished || now >= end) break;
        const auto wait = std::min<std::chrono::steady_clock::duration>(slice, end - now);
        if (outcome->done.wait_for(g, wait, [&] { return outcome->finished; })) break;
        g.unlock();
        DispatchWhileWaiting();
        g.lock();
    }
    return outcome->finished && outcome->ok;
}


} // namespace

std::string PortError::Text() const {
    if (stage == None) return {};
    // Gives "COM3 (/dev/ttyS2)" when name and device differ, and the name alone when they match or
    // no device was found.
    std::string where = device.empty() || device == name ? name : name + " (" + device + ")";
    if (device.empty()) return where + ": not a port name (COM1 to COM9, or a device path)";
    std::string cause;
    switch (error) {
    case 0:
        cause = stage == Open ? "cannot be opened" : "the device hung up";
        break;
    // A lock held elsewhere gives EWOULDBLOCK, a terminal in exclusive mode EBUSY; both mean the
    // same to the user.
    case EWOULDBLOCK:
    case EBUSY:
        cause = "in use by another program";
        break;
    case ENOTTY:
        cause = "not a serial device";
        break;
    case EACCES:
    case EPERM:
        cause = std::string(std::strerror(error)) +
                " (the user needs read and write access to the device, e.g. through the dialout group)";
        break;
    default:
        cause = std::strerror(error);
        break;
    }
    if (stage == Use) cause = "the device failed: " + cause;
    return where + ": " + cause;
}

namespace {

// Tries in turn a path as it stands, the environment, the stored settings and the standard device.
// COM3 with QUARNEL_COM3=ttyUSB0 gives /dev/ttyUSB0; with nothing set it gives /dev/ttyS2. An
// empty variable counts as unset. A name without a port number gives an empty path, and `mappedBy`
// may be null.
std::string MapPort(std::string_view name, std::string* mappedBy) {
    auto by = [&](const std::string& how) {
        if (mappedBy) *mappedBy = how;
    };
    if (!name.empty() && name.front() == '/') {
        by("path");
        return std::string(name);
    }
    int n = ComPortNumber(name);
    if (n == 0) return {};
    std::string com = "COM" + std::to_string(n);
    // A bare device name ("ttyUSB0") means the device of that name.
    auto device = [](std::string dev) { return dev.front() == '/' ? dev : "/dev/" + dev; };
    if (const char* env = std::getenv(("QUARNEL_" + com).c_str()); env && *env) {
        by("QUARNEL_" + com);
        return device(env);
    }
    SettingsStore store;
    if (store.OpenKey("Software\\Hadrel\\Quarnel\\2.0\\Ports", false)) {
        std::string dev = store.ReadString(com);
        if (!dev.empty()) {
            by("settings");
            return device(dev);
        }
    }
    by("default");
    return "/dev/ttyS" + std::to_string(n - 1);
}

} // namespace

std::string PortDevicePath(std::string_view name) {
    return MapPort(name, nullptr);
}

std::string PortIdentity(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    char resolved[PATH_MAX];
    if (::realpath(device.c_str(), resolved)) return resolved;
    return device;
}

std::vector<std::string> SystemPortNames() {
    return {"COM1", "COM2", "COM3", "COM4"};
}

// Finds out whether the port could be opened now, by opening and locking it for a moment. The
// error is filled in beforehand and cleared only at the end, so each early return carries name and
// device. A port this process holds open itself is also reported as not free, since the lock
// belongs to the one opening.
PortInfo DescribePort(std::string_view name) {
    PortInfo info;
    info.name = name;
    info.device = MapPort(name, &info.mappedBy);
    info.error.stage = PortError::Open;
    info.error.name = info.name;
    info.error.device = info.device;
    if (info.device.empty()) return info;
    struct stat st {};
    if (::stat(info.device.c_str(), &st) != 0) {
        info.error.error = errno;
        return info;
    }
    info.exists = true;
    const int fd = ::open(info.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        info.error.error = errno;
        return info;
    }
    struct termios t {};
    if (::tcgetattr(fd, &t) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        info.error.error = errno;
        ::close(fd);
        return info;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    info.free = true;
    info.error = PortError{};
    return info;
}

CommPort::CommPort() : txClock_(std::make_unique<LineClock>()) {}

CommPort::~CommPort() {
    Close();
}

bool CommPort::Open(std::string_view name) {
    if (fd_ >= 0) return false;
    std::string path = PortDevicePath(name);
    auto fail = [&](int error) {
        RecordError(PortError::Open, std::string(name), path, error);
        return false;
    };
    if (path.empty()) return fail(0);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct termios t {};
    // Only terminals are ports; the lock keeps every other opener out (the
    // terminal's own exclusive mode does not stop a privileged one).
    if (::tcgetattr(fd, &t) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    ::ioctl(fd, TIOCEXCL);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    fd_ = fd;
    wakeFd_ = wake;
    *txClock_ = LineClock{};
    txClock_->SetUnpaced(UnpacedLine(path));
    // A driver that hands received bytes over in slices (a USB adapter's latency
    // timer) is asked to hand them over at once; put back as it was on Close.
    lowLatencySet_ = false;
    struct serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        lowLatencySet_ = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }
    device_ = path;
    failed_ = false;
    failureReported_ = false;
    txPending_ = false;
    mask_ = 0;
    {
        std::lock_guard<std::mutex> g(rxLock_);
        queue_.clear();
        queueHead_ = 0;
        occurred_ = 0;
        markState_ = 0;
    }
    LineSettings initial;
    if (!ApplyLine(initial)) {
        const int e = errno;
        Close();
        return fail(e);
    }
    ::tcflush(fd_, TCIOFLUSH);
    name_ = name;
    {
        std::lock_guard<std::mutex> g(errorLock_);
        error_ = PortError{};
    }
    ClearLastPortError();
    if (PortTraceSink* trace = PortTrace()) trace->Opened(name_, device_, line_);
    return true;
}

// Closing a closed port succeeds. The lock and the exclusive mode are given up explicitly, because
// a thread still in DrainTransmitter may hold a copy of the descriptor, and both would last until
// that copy is closed.
bool CommPort::Close() {
    if (fd_ < 0) return true;
    if (PortTraceSink* trace = PortTrace()) trace->Closed(device_);
    if (lowLatencySet_) {
        struct serial_struct serial {};
        if (::ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            ::ioctl(fd_, TIOCSSERIAL, &serial);
        }
        lowLatencySet_ = false;
    }
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    bool ok = ::close(fd_) == 0;
    ::close(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
    name_.clear();
    device_.clear();
    mask_ = 0;
    std::lock_guard<std::mutex> g(rxLock_);
    queue_.clear();
    queueHead_ = 0;
    occurred_ = 0;
    return ok;
}

bool detail::TerminalSettingsFor(const LineSettings& s, termios& out, bool& customRate) {
    speed_t code{};
    const bool custom = !SpeedCode(s.baudRate, code);
    if (s.baudRate < 50 || s.baudRate > 4000000) return false;
    if (custom) code = B38400; // stands in until the exact rate is set
    if (s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2) return false;
    if (s.stopBits == 1 && s.byteSize != 5) return false; // one and a half: 5 data bits only
    if (s.stopBits == 2 && s.byteSize == 5) return false;
    termios t = out;
    ::cfmakeraw(&t);
    // Line errors and breaks arrive marked (0xFF 0x00 x) so that they can be told
    // apart from data; a received 0xFF arrives doubled.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | IXON | IXOFF | IXANY | INPCK);
    t.c_iflag |= PARMRK;
    // Parity is checked only when the line carries a parity bit.
    if (s.parity != 0) t.c_iflag |= INPCK;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
    t.c_cflag |= CLOCAL | CREAD;
    switch (s.byteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    switch (s.parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
    // CMSPAR makes the parity bit constant: with PARODD it is always 1 (mark), without it always 0
    // (space).
    case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // One flag serves both longer settings: the checks above let 1 through only with 5 data bits
    // and 2 only with more.
    if (s.stopBits != 0) t.c_cflag |= CSTOPB;
    // With the descriptor non-blocking, an empty queue reads as "try again" and a
    // read of nothing means the terminal hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0) return false;
    out = t;
    customRate = custom;
    return true;
}

// Puts the settings in force and stores them only once the device has taken them, so a refusal
// leaves line_ as it was. EIO means that the device is gone and marks the port failed.
bool CommPort::ApplyLine(const LineSettings& s) {
    if (fd_ < 0 || failed_) return false;
    // Not before the bytes written at the old setting have left the line.
    if (!name_.empty()) DrainBeforeChange(s);
    struct termios t {};
    if (::tcgetattr(fd_, &t) != 0) {
        if (errno == EIO) MarkFailed(EIO);
        return false;
    }
    bool custom = false;
    if (!detail::TerminalSettingsFor(s, t, custom)) return false;
    struct termios before {};
    if (::tcgetattr(fd_, &before) != 0) return false;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        if (errno == EIO) MarkFailed(EIO);
        return false;
    }
    if (custom && !detail::SetCustomBaud(fd_, s.baudRate)) {
        ::tcsetattr(fd_, TCSANOW, &before); // a refused rate leaves the line as it was
        return false;
    }
    line_ = s;
    eventChar_ = s.eventChar;
    {
        // A copy for Decode, which runs under rxLock_ on whichever thread is reading.
        std::lock_guard<std::mutex> g(rxLock_);
        rxLine_ = s;
    }
    if (PortTraceSink* trace = PortTrace(); trace && !name_.empty()) trace->LineChanged(device_, line_);
    return true;
}

// Takes the rate from the device, standard or custom, and the other settings from those last
// applied. If no rate can be told, the last applied one stays.
bool CommPort::GetLine(LineSettings& settings) {
    if (fd_ < 0 || failed_) return false;
    struct termios t {};
    if (::tcgetattr(fd_, &t) != 0) {
        if (errno == EIO) MarkFailed(EIO);
        return false;
    }
    settings = line_;
    std::uint32_t rate = SpeedRate(::cfgetospeed(&t));
    if (rate == 0) rate = detail::CustomBaud(fd_);
    if (rate != 0) settings.baudRate = rate;
    return true;
}

bool CommPort::SetLine(const LineSettings& settings) {
    return ApplyLine(settings);
}

// Zero when the port is closed or cannot be asked; unlike GetLine it does not mark the port
// failed.
std::uint32_t CommPort::CurrentBaudRate() {
    if (fd_ < 0) return 0;
    struct termios t {};
    if (::tcgetattr(fd_, &t) != 0) return 0;
    std::uint32_t rate = SpeedRate(::cfgetospeed(&t));
    return rate != 0 ? rate : detail::CustomBaud(fd_);
}

// Forgets events noted under the old mask and wakes a pending WaitEvent to take up the new one; a
// mask of 0 ends that wait with no events.
bool CommPort::SetEventMask(std::uint32_t mask) {
    if (fd_ < 0) return false;
    {
        std::lock_guard<std::mutex> g(rxLock_);
        mask_ = mask;
        occurred_ = 0;
    }
    Wake();
    return true;
}

void CommPort::Wake() {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    // The result can be ignored: the write would block only when the counter is full, and then the
    // descriptor is readable already.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void CommPort::ClearWake() {
    std::uint64_t v = 0;
    // One read resets the counter, however many wakes have gathered; with none pending it returns
    // at once.
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
}

void CommPort::MarkFailed(int error) {
    // The exchange lets only the first failure be recorded, so that later ones do not hide the
    // cause.
    if (!failed_.exchange(true)) RecordError(PortError::Use, name_, device_, error);
}

// Needs rxLock_. markState_ carries a mark split between two reads over to the next call, and the
// trace gets only what this call added to the queue.
void CommPort::Decode(const std::uint8_t* data, std::size_t n) {
    const std::size_t before = queue_.size();
    std::uint32_t seen = DecodeReceived(data, n, markState_, eventChar_.load(), queue_);
    if (PortTraceSink* trace = PortTrace()) {
        // Taken after rxLock_. Write holds it across its system call, so a reply cannot be traced
        // before the bytes that brought it about.
        std::lock_guard<std::mutex> order(traceOrder_);
        if (seen & EV_ERR) trace->LineError(device_, rxLine_);
        if (queue_.size() > before)
            trace->Bytes(device_, rxLine_, TraceDir::Rx, queue_.data() + before, queue_.size() - before);
    }
    std::uint32_t fresh = seen & mask_.load();
    occurred_ |= fresh;
    // Bytes taken in by a reader on another thread must still end a pending wait.
    if (fresh) Wake();
}

// Moves what the kernel holds into the queue without waiting; the caller holds rxLock_. Bytes
// before queueHead_ have been read already, so size minus head is what waits. At kQueueLimit
// reading stops and the rest stays with the kernel.
void CommPort::Pump() {
    if (fd_ < 0 || failed_) return;
    if (queueHead_ > 0 && queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
    }
    std::uint8_t buf[4096];
    while (queue_.size() - queueHead_ < kQueueLimit) {
        std::size_t room = kQueueLimit - (queue_.size() - queueHead_);
        ssize_t n = ::read(fd_, buf, room < sizeof buf ? room : sizeof buf);
        if (n > 0) {
            // Drops the read part only when it is at least half the queue, so few bytes are moved
            // for each one freed: with a size of 1000, a head of 400 stays and one of 500 is cut
            // off.
            if (queueHead_ > 0 && queueHead_ >= queue_.size() / 2) {
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
                queueHead_ = 0;
            }
            Decode(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file on a terminal (hung up) or an I/O error: the device is gone.
        MarkFailed(n < 0 ? errno : 0);
        return;
    }
}

// Returns once an event of the mask has occurred, the time is up or the port has failed. A timeout
// of 0 or less looks once. Events already noted are cleared as they are returned.
CommPort::WaitResult CommPort::WaitEvent(std::uint32_t& events, int timeoutMs) {
    events = 0;
    if (fd_ < 0) return WaitResult::Failed;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // Before the state is looked at: a wake that comes after this line stays pending and ends
        // the poll below. Cleared later, it could be lost together with its change.
        ClearWake();
        std::uint32_t mask = mask_.load();
        if (mask == 0) return WaitResult::Event;
        bool full = false;
        {
            std::lock_guard<std::mutex> g(rxLock_);
            Pump();
            if (!failed_ && (mask & EV_TXEMPTY) && txPending_) {
                int out = 0;
                // A device that cannot tell its output count is taken as empty, so the event still
                // comes.
                if (::ioctl(fd_, TIOCOUTQ, &out) != 0 || out == 0) {
                    txPending_ = false;
                    occurred_ |= EV_TXEMPTY;
                }
            }
            if (occurred_ & mask) {
                events = occurred_ & mask;
                occurred_ = 0;
                return WaitResult::Event;
            }
            full = queue_.size() - queueHead_ >= kQueueLimit;
        }
        // Comes after the events, so those noted before the failure are still delivered. The
        // failure is reported once; later waits run to their timeout.
        if (failed_ && !failureReported_) {
            failureReported_ = true;
            return WaitResult::Failed;
        }
        int left = Remaining(deadline);
        if (left == 0) return WaitResult::Timeout;
        // Look again soon when something can change without the descriptors
        // telling: output draining, or room appearing in a full queue.
        int slice = left;
        if ((txPending_ && (mask & EV_TXEMPTY)) || full) slice = left < 10 ? left : 10;
        struct pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // A failed device, or one whose bytes have no room, could be ready at every poll and turn
        // the wait into a busy loop, so only the wake descriptor is watched.
        int nfds = (failed_ || full) ? 1 : 2;
        int r = ::poll(p, static_cast<nfds_t>(nfds), slice);
        if (r < 0 && errno != EINTR) return WaitResult::Failed;
    }
}

int CommPort::BytesInQueue() {
    if (fd_ < 0) return -1;
    std::lock_guard<std::mutex> g(rxLock_);
    Pump();
    std::size_t n = queue_.size() - queueHead_;
    // Bytes received before a failure are still counted; -1 comes once they have been read.
    if (n == 0 && failed_) return -1;
    return static_cast<int>(n);
}

// Waits for the whole count, then gives what there is when the time is up: 10 asked and 4 received
// returns 4. A timeout of 0 still takes in what the kernel holds. After a failure the queued bytes
// come first, then -1.
int CommPort::Read(std::uint8_t* buffer, int count, int timeoutMs) {
    if (fd_ < 0 || count < 0 || (count > 0 && !buffer)) return -1;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    bool wasFull = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(rxLock_);
            wasFull = queue_.size() - queueHead_ >= kQueueLimit;
            Pump();
            std::size_t have = queue_.size() - queueHead_;
            int left = Remaining(deadline);
            if (have >= static_cast<std::size_t>(count) || left == 0 || failed_) {
                std::size_t n =
                    have < static_cast<std::size_t>(count) ? have : static_cast<std::size_t>(count);
                if (n == 0 && failed_) return -1;
                if (n > 0) std::memcpy(buffer, queue_.data() + queueHead_, n);
                queueHead_ += n;
                if (queueHead_ == queue_.size()) {
                    queue_.clear();
                    queueHead_ = 0;
                }
                // A waiter that found the queue full has left the device out of its poll and must
                // look again.
                if (wasFull) Wake();
                return static_cast<int>(n);
            }
        }
        struct pollfd p = {fd_, POLLIN, 0};
        int r = ::poll(&p, 1, Remaining(deadline));
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Returns the bytes the kernel has accepted, which may be fewer than `count` when the time runs
// out; they need not have left the line yet. It is -1 for bad arguments, or when the port failed
// before a byte was taken.
int CommPort::Write(const std::uint8_t* buffer, int count, int timeoutMs) {
    if (fd_ < 0 || failed_ || count < 0 || (count > 0 && !buffer)) return -1;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int done = 0;
    while (done < count) {
        PortTraceSink* trace = PortTrace();
        std::unique_lock<std::mutex> order;
        // Held over both the write and its trace entry, so that a reader cannot trace the answer
        // first. Without a trace no lock is taken.
        if (trace) order = std::unique_lock<std::mutex>(traceOrder_);
        ssize_t n = ::write(fd_, buffer + done, static_cast<std::size_t>(count - done));
        if (n > 0 && trace) trace->Bytes(device_, line_, TraceDir::Tx, buffer + done, static_cast<std::size_t>(n));
        if (order) order.unlock();
        if (n > 0) {
            // Counts the bytes at the line's settings, for the last step of DrainLine.
            txClock_->Sent(static_cast<std::size_t>(n), line_);
            done += static_cast<int>(n);
            txPending_ = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = Remaining(deadline);
            if (left == 0) break;
            struct pollfd p = {fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, left);
            if (r < 0 && errno != EINTR) break;
            // An error without room to write means that the device has hung up, which the code 0
            // stands for.
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
                MarkFailed(0);
                break;
            }
            continue;
        }
        MarkFailed(errno);
        break;
    }
    // A wait for EV_TXEMPTY that is already running must learn that output is now pending.
    if (done > 0) Wake();
    if (done == 0 && count > 0 && failed_) return -1;
    return done;
}

// Discards what the kernel and, for receive, the decoded queue hold. markState_ is reset too, as
// the rest of a half-received mark may have gone with the flush.
bool CommPort::Purge(bool receive, bool transmit) {
    if (fd_ < 0) return false;
    int which = receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : TCOFLUSH;
    bool ok = true;
    if (receive || transmit) ok = ::tcflush(fd_, which) == 0;
    if (receive) {
        std::lock_guard<std::mutex> g(rxLock_);
        queue_.clear();
        queueHead_ = 0;
        markState_ = 0;
    }
    Wake();
    return ok && !failed_;
}

bool CommPort::Drain(int timeoutMs) {
    LineClock::Clock::time_point free{};
    return DrainLine(timeoutMs, free);
}

bool CommPort::DrainLine(int timeoutMs, LineClock::Clock::time_point& free) {
    if (fd_ < 0 || failed_) return false;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    // The kernel's queue first,
    for (;;) {
        int out = 0;
        if (::ioctl(fd_, TIOCOUTQ, &out) != 0 || out == 0) break;
        int left = Remaining(deadline);
        if (left == 0) return false;
        WaitUntilDispatching(LineClock::Clock::now() + std::chrono::milliseconds(left < 5 ? left : 5));
        if (fd_ < 0) return false; // closed meanwhile
    }
    // then the transmitter itself,
    if (!DrainTransmitter(fd_, Remaining(deadline))) return false;
    // and the line by count, for a device that reports empty early.
    free = txClock_->FreeOnceDrained(line_);
    const auto limit = LineClock::Clock::now() + std::chrono::milliseconds(Remaining(deadline));
    WaitUntilDispatching(free < limit ? free : limit);
    return free <= limit && fd_ >= 0;
}

bool CommPort::SetDtr(bool on) {
    if (fd_ < 0) return false;
    int bits = TIOCM_DTR;
    // Sets or clears the DTR bit alone and leaves the other modem lines as they are.
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    // A device without modem control lines has no DTR to set.
    if (errno == ENOTTY || errno == EINVAL) return !failed_;
    if (errno == EIO) MarkFailed(EIO);
    return false;
}

} // namespace platform
