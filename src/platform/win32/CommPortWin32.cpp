// The comm port on Windows: the system's serial driver through the comm API.
//
// The port is opened for overlapped I/O. Received bytes move from the driver into
// the port's own queue (ClearCommError tells how many wait; a read with the
// "return at once" time-outs takes them), so that the event mask, the event
// character and the queue bound work as on every OS. A wait for a comm event is
// an overlapped WaitCommEvent together with an event that other threads set;
// clearing the mask (SetCommMask(0)) ends it at once. Some drivers end waits
// without an event (Wine on a pseudo-terminal does so about every 10 ms, or at
// once); the reader takes such a return as "look again" and paces the next look
// with a short wait instead of spinning.
#include "platform/CommPort.h"
#include "platform/win32/SystemErrorWin32.h"

#include "platform/DispatchingWaits.h"
#include "platform/LineClock.h"
#include "platform/PortTrace.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// The pause between looks when the driver ends waits without telling anything.
constexpr DWORD kPaceMs = 5;
// How long a cancelled wait for a comm event is given to end.
constexpr DWORD kCancelWaitMs = 20;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Remaining(long long deadline) {
    long long left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

HANDLE H(void* h) {
    return static_cast<HANDLE>(h);
}

bool IsDevicePath(std::string_view name) {
    return name.size() > 4 && name.substr(0, 4) == "\\\\.\\";
}

// The events asked of the driver for a mask: received bytes always (they move
// into our queue, where the event character is found), line errors, and the
// output running empty when that is selected.
DWORD DriverMask(std::uint32_t mask) {
    if (mask == 0) return 0;
    return EV_RXCHAR | EV_ERR | (mask & EV_TXEMPTY);
}

std::string SystemMessage(DWORD error) {
    return detail::SystemErrorText(error);
}

// An overlapped operation's own event, made for one call.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

// The port's one outstanding wait for a comm event: the system writes into it until
// the wait ends, so it lives as long as the wait, not as long as one call.
struct CommWait {
    OVERLAPPED ov{};
    DWORD seen = 0;
    bool pending = false;
    long long started = 0;
};

// Ends the port's wait (the handle is closed or its mask cleared) and frees it once
// the system has let go of it. A driver that does not end it within a second keeps
// it: freeing memory the system may still write into would be worse than the leak.
void ReleaseCommWait(CommWait* w) {
    if (!w) return;
    if (w->pending && WaitForSingleObject(w->ov.hEvent, 1000) != WAIT_OBJECT_0) return;
    CloseHandle(w->ov.hEvent);
    delete w;
}

// The ports open in this process. Windows opens a comm port for one handle only;
// some drivers (Wine's on a pseudo-terminal) let a second open through, which
// would set the line under the first owner's feet, so the rule is kept here too,
// with a named object per port and process, which every module of the process
// (the program and a DLL with its own copy of this layer) sees.
std::mutex gOpenLock;
std::map<std::string, HANDLE> gOpenPorts; // the claims of this module

std::string ClaimName(const std::string& device) {
    std::string name = "Local\\QuarnelPort-" + std::to_string(GetCurrentProcessId()) + "-";
    for (char c : device)
        name += c == '\\' ? '_' : c;
    return name;
}

bool ClaimPort(const std::string& device) {
    std::lock_guard<std::mutex> g(gOpenLock);
    HANDLE claim = CreateMutexA(nullptr, FALSE, ClaimName(device).c_str());
    if (!claim) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(claim);
        return false;
    }
    gOpenPorts[device] = claim;
    return true;
}

void ReleasePort(const std::string& device) {
    std::lock_guard<std::mutex> g(gOpenLock);
    auto it = gOpenPorts.find(device);
    if (it == gOpenPorts.end()) return;
    CloseHandle(it->second);
    gOpenPorts.erase(it);
}

// Wine's own loader exports this; Windows has no such function.
bool RunningUnderWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

bool PortClaimed(const std::string& device) {
    HANDLE claim = OpenMutexA(SYNCHRONIZE, FALSE, ClaimName(device).c_str());
    if (!claim) return false;
    CloseHandle(claim);
    return true;
}

} // namespace

std::string PortError::Text() const {
    if (stage == None) return {};
    std::string where = device.empty() || device == name ? name : name + " (" + device + ")";
    if (device.empty()) return where + ": not a port name (COM1 to COM255, or \\\\.\\COMn)";
    std::string cause;
    switch (error) {
    case 0:
        cause = stage == Open ? "cannot be opened" : "the device stopped answering";
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        cause = "no such port on this computer";
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        cause = "in use by another program";
        break;
    default:
        cause = SystemMessage(static_cast<DWORD>(error));
        break;
    }
    if (stage == Use) {
        switch (error) {
        // What the drivers of USB adapters answer once the adapter is pulled out
        // (the access denied among them: "in use by another program" would send
        // the user looking for a program that is not there).
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_FILE_NOT_FOUND:
            cause = "the device was removed (" + SystemMessage(static_cast<DWORD>(error)) + ")";
            break;
        default:
            cause = "the device failed: " + cause;
            break;
        }
    }
    return where + ": " + cause;
}

namespace {

// The number of "COMn" for any port the system may number (COM1 .. COM255; a
// workshop PC numbers each new USB adapter anew, COM10 and above are common);
// 0 for any other name.
int AnyComNumber(std::string_view name) {
    if (name.size() < 4 || name.size() > 6) return 0;
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(name[0]) != 'C' || up(name[1]) != 'O' || up(name[2]) != 'M' || name[3] == '0') return 0;
    int n = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 255 ? n : 0;
}

// Where a port name leads: a device path as it stands; "COMn" through the
// environment variable QUARNEL_COMn when set (a device path, or the name of
// another COM port), else to the system's own port \\.\COMn.
std::string MapPort(std::string_view name, std::string* mappedBy) {
    auto by = [&](const std::string& how) {
        if (mappedBy) *mappedBy = how;
    };
    if (IsDevicePath(name)) {
        by("path");
        return std::string(name);
    }
    const int n = AnyComNumber(name);
    if (n == 0) return {};
    const std::string var = "QUARNEL_COM" + std::to_string(n);
    if (const char* env = std::getenv(var.c_str()); env && *env) {
        by(var);
        const std::string_view to(env);
        if (IsDevicePath(to)) return std::string(to);
        const int m = AnyComNumber(to);
        return m == 0 ? std::string() : "\\\\.\\COM" + std::to_string(m);
    }
    by("default");
    return "\\\\.\\COM" + std::to_string(n);
}

} // namespace

std::string PortDevicePath(std::string_view name) {
    return MapPort(name, nullptr);
}

std::vector<std::string> SystemPortNames() {
    // The system's own list of the serial ports it has (each driver enters its
    // ports there), read without opening any: an open raises DTR on a real modem
    // and takes seconds on a Bluetooth port.
    std::vector<std::pair<int, std::string>> found;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0; i < 1024; ++i) {
            char value[256];
            DWORD valueSize = sizeof value;
            BYTE data[64] = {};
            DWORD dataSize = sizeof data - 1, type = 0;
            const LONG r = RegEnumValueA(key, i, value, &valueSize, nullptr, &type, data, &dataSize);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS || type != REG_SZ) continue;
            std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), dataSize));
            const int n = AnyComNumber(name);
            if (n == 0) continue;
            found.emplace_back(n, "COM" + std::to_string(n));
        }
        RegCloseKey(key);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.second));
    return names;
}

std::string PortIdentity(const std::string& device) {
    std::string name = device;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

PortInfo DescribePort(std::string_view name) {
    PortInfo info;
    info.name = name;
    info.device = MapPort(name, &info.mappedBy);
    info.error.stage = PortError::Open;
    info.error.name = info.name;
    info.error.device = info.device;
    if (info.device.empty()) return info;
    // Never opened here (see SystemPortNames): the system's device name tells that
    // the port is there; whether another program holds it, only an open would tell.
    const std::string dosName = info.device.substr(4);
    char target[1024];
    info.exists = QueryDosDeviceA(dosName.c_str(), target, sizeof target) != 0;
    if (!info.exists) {
        for (const std::string& listed : SystemPortNames())
            info.exists = info.exists || _stricmp(listed.c_str(), dosName.c_str()) == 0;
    }
    if (!info.exists) {
        info.error.error = ERROR_FILE_NOT_FOUND;
        return info;
    }
    if (PortClaimed(info.device)) {
        info.error.error = ERROR_ACCESS_DENIED;
        return info;
    }
    info.free = true;
    info.error = PortError{};
    return info;
}

CommPort::CommPort() : txClock_(std::make_unique<LineClock>()) {}

CommPort::~CommPort() {
    Close();
}

bool CommPort::Open(std::string_view name) {
    if (handle_) return false;
    std::string path = PortDevicePath(name);
    auto fail = [&](DWORD error) {
        RecordError(PortError::Open, std::string(name), path, static_cast<int>(error));
        return false;
    };
    if (path.empty()) return fail(0);
    if (!ClaimPort(path)) return fail(ERROR_ACCESS_DENIED);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        ReleasePort(path);
        return fail(e);
    }
    // Reads return at once with what the driver holds; writes are bounded by our own waits.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!SetCommTimeouts(h, &timeouts) || !GetCommState(h, &dcb)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        ReleasePort(path);
        return fail(e);
    }
    SetupComm(h, 4096, 4096);
    HANDLE wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto* wait = new CommWait;
    wait->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!wake || !wait->ov.hEvent) {
        const DWORD e = GetLastError();
        if (wake) CloseHandle(wake);
        ReleaseCommWait(wait);
        CloseHandle(h);
        ReleasePort(path);
        return fail(e);
    }
    handle_ = h;
    commWait_ = wait;
    *txClock_ = LineClock{};
    txClock_->SetUnpaced(UnpacedLine(path));
    wakeEvent_ = wake;
    device_ = path;
    failed_ = false;
    failureReported_ = false;
    txPending_ = false;
    mask_ = 0;
    SetCommMask(h, 0);
    {
        std::lock_guard<std::mutex> g(rxLock_);
        queue_.clear();
        queueHead_ = 0;
        occurred_ = 0;
        markState_ = 0;
    }
    LineSettings initial;
    if (!ApplyLine(initial)) {
        const DWORD e = GetLastError();
        Close();
        return fail(e);
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    name_ = name;
    {
        std::lock_guard<std::mutex> g(errorLock_);
        error_ = PortError{};
    }
    ClearLastPortError();
    if (PortTraceSink* trace = PortTrace()) trace->Opened(name_, device_, line_);
    return true;
}

bool CommPort::Close() {
    if (!handle_) return true;
    if (PortTraceSink* trace = PortTrace()) trace->Closed(device_);
    SetCommMask(H(handle_), 0);
    bool ok = CloseHandle(H(handle_)) != 0;
    ReleaseCommWait(static_cast<CommWait*>(commWait_));
    commWait_ = nullptr;
    CloseHandle(H(wakeEvent_));
    ReleasePort(device_);
    handle_ = nullptr;
    wakeEvent_ = nullptr;
    name_.clear();
    device_.clear();
    mask_ = 0;
    std::lock_guard<std::mutex> g(rxLock_);
    queue_.clear();
    queueHead_ = 0;
    occurred_ = 0;
    return ok;
}

bool CommPort::ApplyLine(const LineSettings& s) {
    if (!handle_ || failed_) return false;
    if (s.baudRate < 50 || s.baudRate > 4000000) return false;
    if (s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2) return false;
    if (s.stopBits == 1 && s.byteSize != 5) return false; // one and a half: 5 data bits only
    if (s.stopBits == 2 && s.byteSize == 5) return false;
    // Not before the bytes written at the old setting have left the line.
    if (!name_.empty()) DrainBeforeChange(s);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(H(handle_), &dcb)) return false;
    // Parity and stop bits are numbered as the driver numbers them.
    dcb.BaudRate = s.baudRate;
    dcb.ByteSize = s.byteSize;
    dcb.Parity = s.parity;
    dcb.StopBits = s.stopBits;
    dcb.EvtChar = static_cast<char>(s.eventChar);
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != 0;
    // Raw bytes, no flow control of any kind, nothing replaced or dropped.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // Unused without software flow control, but a driver refuses a block whose two
    // characters are equal (some leave both 0): the usual DC1 and DC3.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(H(handle_), &dcb)) return false;
    line_ = s;
    eventChar_ = s.eventChar;
    {
        std::lock_guard<std::mutex> g(rxLock_);
        rxLine_ = s;
    }
    if (PortTraceSink* trace = PortTrace(); trace && !name_.empty()) trace->LineChanged(device_, line_);
    return true;
}

bool CommPort::GetLine(LineSettings& settings) {
    if (!handle_ || failed_) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(H(handle_), &dcb)) return false;
    settings = line_;
    if (dcb.BaudRate != 0) settings.baudRate = dcb.BaudRate;
    return true;
}

bool CommPort::SetLine(const LineSettings& settings) {
    return ApplyLine(settings);
}

std::uint32_t CommPort::CurrentBaudRate() {
    if (!handle_) return 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(H(handle_), &dcb)) return 0;
    return dcb.BaudRate;
}

bool CommPort::SetEventMask(std::uint32_t mask) {
    if (!handle_) return false;
    {
        std::lock_guard<std::mutex> g(rxLock_);
        mask_ = mask;
        occurred_ = 0;
    }
    // A new mask ends a pending WaitCommEvent; the mask 0 ends it for good.
    SetCommMask(H(handle_), DriverMask(mask));
    Wake();
    return true;
}

void CommPort::Wake() {
    if (wakeEvent_) SetEvent(H(wakeEvent_));
}

void CommPort::ClearWake() {
    if (wakeEvent_) ResetEvent(H(wakeEvent_));
}

void CommPort::MarkFailed(int error) {
    if (!failed_.exchange(true)) RecordError(PortError::Use, name_, device_, error);
}

void CommPort::Decode(const std::uint8_t* data, std::size_t n) {
    const std::uint8_t eventChar = eventChar_.load();
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        queue_.push_back(data[i]);
        seen |= EV_RXCHAR;
        if (eventChar != 0 && data[i] == eventChar) seen |= EV_RXFLAG;
    }
    if (n > 0)
        if (PortTraceSink* trace = PortTrace()) trace->Bytes(device_, rxLine_, TraceDir::Rx, data, n);
    std::uint32_t fresh = seen & mask_.load();
    occurred_ |= fresh;
    // Bytes taken in by a reader on another thread must still end a pending wait.
    if (fresh) Wake();
}

void CommPort::Pump() {
    if (!handle_ || failed_) return;
    if (queueHead_ > 0 && queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
    }
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(H(handle_), &errors, &stat)) {
            MarkFailed(static_cast<int>(GetLastError()));
            return;
        }
        if (errors & (CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK)) {
            if (PortTraceSink* trace = PortTrace()) trace->LineError(device_, rxLine_);
            occurred_ |= EV_ERR & mask_.load();
            if (mask_.load() & EV_ERR) Wake();
        }
        const std::size_t held = queue_.size() - queueHead_;
        if (stat.cbInQue == 0 || held >= kQueueLimit) return;
        std::uint8_t buf[4096];
        DWORD want = stat.cbInQue;
        if (want > sizeof buf) want = sizeof buf;
        if (want > kQueueLimit - held) want = static_cast<DWORD>(kQueueLimit - held);
        Overlapped o;
        DWORD got = 0;
        if (!ReadFile(H(handle_), buf, want, &got, &o.ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING || !GetOverlappedResult(H(handle_), &o.ov, &got, TRUE)) {
                if (e != ERROR_IO_PENDING) MarkFailed(static_cast<int>(e));
                return;
            }
        }
        if (got == 0) return;
        if (queueHead_ > 0 && queueHead_ >= queue_.size() / 2) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
            queueHead_ = 0;
        }
        Decode(buf, got);
    }
}

CommPort::WaitResult CommPort::WaitEvent(std::uint32_t& events, int timeoutMs) {
    events = 0;
    if (!handle_) return WaitResult::Failed;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        ClearWake();
        std::uint32_t mask = mask_.load();
        if (mask == 0) return WaitResult::Event;
        bool full = false;
        {
            std::lock_guard<std::mutex> g(rxLock_);
            Pump();
            if (!failed_ && (mask & EV_TXEMPTY) && txPending_) {
                DWORD errors = 0;
                COMSTAT stat{};
                if (!ClearCommError(H(handle_), &errors, &stat) || stat.cbOutQue == 0) {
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
        if (failed_ && !failureReported_) {
            failureReported_ = true;
            return WaitResult::Failed;
        }
        int left = Remaining(deadline);
        if (left == 0) return WaitResult::Timeout;
        DWORD slice = static_cast<DWORD>(left);
        if ((txPending_ && (mask & EV_TXEMPTY)) || full) slice = slice < 10 ? slice : 10;
        if (failed_ || full) {
            WaitForSingleObject(H(wakeEvent_), slice);
            continue;
        }
        // One WaitCommEvent stays outstanding across looks and across waits that
        // time out: it is never cancelled and left behind. A driver whose waits
        // really block (a real port with nothing attached) may not end a cancelled
        // wait at all, and a wait for its result would then never return.
        CommWait& w = *static_cast<CommWait*>(commWait_);
        bool pace = false;
        if (!w.pending) {
            ResetEvent(w.ov.hEvent);
            w.seen = 0;
            w.started = NowMs();
            if (WaitCommEvent(H(handle_), &w.seen, &w.ov)) {
                pace = w.seen == 0;
            } else if (GetLastError() == ERROR_IO_PENDING) {
                w.pending = true;
            } else {
                pace = true; // a mask cleared meanwhile, or a driver that cannot wait
            }
        }
        if (w.pending) {
            HANDLE both[2] = {w.ov.hEvent, H(wakeEvent_)};
            const DWORD r = WaitForMultipleObjects(2, both, FALSE, slice);
            if (r == WAIT_OBJECT_0) {
                DWORD n = 0;
                const bool ok = GetOverlappedResult(H(handle_), &w.ov, &n, FALSE) != 0;
                w.pending = false;
                pace = !ok || w.seen == 0;
            } else {
                // Woken or timed out: the wait is ended where the driver ends it
                // soon (Windows at once; Wine on a pseudo-terminal within its next
                // look, about 10 ms), so that the next one starts afresh; where it
                // does not, it goes on and the next look takes it up.
                CancelIo(H(handle_));
                if (WaitForSingleObject(w.ov.hEvent, kCancelWaitMs) == WAIT_OBJECT_0) {
                    DWORD n = 0;
                    GetOverlappedResult(H(handle_), &w.ov, &n, FALSE);
                    w.pending = false;
                }
            }
        }
        // A return that told nothing, soon after the wait began: look again after a
        // short pause (or at once when another thread wakes us).
        if (pace && NowMs() - w.started < static_cast<long long>(kPaceMs)) {
            const int rest = Remaining(deadline);
            WaitForSingleObject(H(wakeEvent_), static_cast<DWORD>(rest < static_cast<int>(kPaceMs) ? rest : kPaceMs));
        }
    }
}

int CommPort::BytesInQueue() {
    if (!handle_) return -1;
    std::lock_guard<std::mutex> g(rxLock_);
    Pump();
    std::size_t n = queue_.size() - queueHead_;
    if (n == 0 && failed_) return -1;
    return static_cast<int>(n);
}

int CommPort::Read(std::uint8_t* buffer, int count, int timeoutMs) {
    if (!handle_ || count < 0 || (count > 0 && !buffer)) return -1;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(rxLock_);
            const bool wasFull = queue_.size() - queueHead_ >= kQueueLimit;
            Pump();
            std::size_t have = queue_.size() - queueHead_;
            int left = Remaining(deadline);
            if (have >= static_cast<std::size_t>(count) || left == 0 || failed_) {
                std::size_t n = have < static_cast<std::size_t>(count) ? have : static_cast<std::size_t>(count);
                if (n == 0 && failed_) return -1;
                if (n > 0) std::memcpy(buffer, queue_.data() + queueHead_, n);
                queueHead_ += n;
                if (queueHead_ == queue_.size()) {
                    queue_.clear();
                    queueHead_ = 0;
                }
                if (wasFull) Wake();
                return static_cast<int>(n);
            }
        }
        // The driver gets no second waiter beside WaitEvent's: look again shortly.
        const int left = Remaining(deadline);
        Sleep(static_cast<DWORD>(left < 2 ? left : 2));
    }
}

int CommPort::Write(const std::uint8_t* buffer, int count, int timeoutMs) {
    if (!handle_ || failed_ || count < 0 || (count > 0 && !buffer)) return -1;
    if (count == 0) return 0;
    Overlapped o;
    DWORD done = 0;
    if (!WriteFile(H(handle_), buffer, static_cast<DWORD>(count), &done, &o.ov)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            MarkFailed(static_cast<int>(e));
            return -1;
        }
        const DWORD r = WaitForSingleObject(o.ov.hEvent, static_cast<DWORD>(timeoutMs > 0 ? timeoutMs : 0));
        if (r != WAIT_OBJECT_0) CancelIo(H(handle_));
        if (!GetOverlappedResult(H(handle_), &o.ov, &done, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED) {
            MarkFailed(static_cast<int>(GetLastError()));
            if (done == 0) return -1;
        }
    }
    if (done > 0) {
        if (PortTraceSink* trace = PortTrace()) trace->Bytes(device_, line_, TraceDir::Tx, buffer, done);
        txClock_->Sent(static_cast<std::size_t>(done), line_);
        txPending_ = true;
        Wake();
    }
    return static_cast<int>(done);
}

bool CommPort::Purge(bool receive, bool transmit) {
    if (!handle_) return false;
    DWORD flags = (receive ? PURGE_RXCLEAR : 0) | (transmit ? PURGE_TXCLEAR | PURGE_TXABORT : 0);
    bool ok = flags == 0 || PurgeComm(H(handle_), flags) != 0;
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
    if (!handle_ || failed_) return false;
    long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    // The driver's queue first,
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(H(handle_), &errors, &stat)) return false;
        if (stat.cbOutQue == 0) break;
        int left = Remaining(deadline);
        if (left == 0) return false;
        // On the window's thread, where its waits may, the window goes on meanwhile.
        WaitUntilDispatching(LineClock::Clock::now() + std::chrono::milliseconds(left < 2 ? left : 2));
        if (!handle_) return false; // closed meanwhile
    }
    // then the line by count: a driver's empty queue says nothing of the bytes still
    // in a USB adapter or on their way through a pseudo-terminal.
    free = txClock_->FreeOnceDrained(line_);
    const auto limit = LineClock::Clock::now() + std::chrono::milliseconds(Remaining(deadline));
    WaitUntilDispatching(free < limit ? free : limit);
    return free <= limit && handle_ != nullptr;
}

bool CommPort::SetDtr(bool on) {
    if (!handle_) return false;
    if (EscapeCommFunction(H(handle_), on ? SETDTR : CLRDTR)) return true;
    const DWORD refused = GetLastError();
    // Wine on a pseudo-terminal, which has no modem control lines, refuses; as long
    // as the device itself still answers there is no DTR to set. A Windows driver
    // that refuses has a DTR and failed to set it: a modem powered or woken by DTR
    // would stay silent, so that is told.
    DWORD errors = 0;
    COMSTAT stat{};
    if (RunningUnderWine() && ClearCommError(H(handle_), &errors, &stat)) return !failed_;
    MarkFailed(static_cast<int>(refused));
    return false;
}

} // namespace platform
