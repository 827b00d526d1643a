#pragma once
// One serial port, opened exclusively by its COM name ("COM1".."COM9") or by a
// device path. This is the only place that knows how a port is driven on this
// machine; everything above it speaks in line settings, comm events and bytes.
//
// On Linux, port names map to devices in this order: the environment variable
// QUARNEL_COMn, the value "COMn" of the settings key
// "Software\Hadrel\Quarnel\2.0\Ports", and finally the n-th standard serial
// device. A mapped name without a folder ("ttyUSB0") stands for the device of that
// name under /dev. On Windows "COMn" (COM1 .. COM255) is the system's own port
// \\.\COMn unless QUARNEL_COMn names another (a device path or a COM name).
//
// Threads: one thread may wait in WaitEvent while another reads, writes, purges
// and changes the event mask. Clearing the mask (SetEventMask(0)) ends a pending
// wait at once. Open and Close belong to the owner and must not run while another
// thread waits.
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class LineClock;

// Comm events (the event mask and the events a wait reports).
constexpr std::uint32_t EV_RXCHAR = 0x0001;  // a character was received
constexpr std::uint32_t EV_RXFLAG = 0x0002;  // the event character was received
constexpr std::uint32_t EV_TXEMPTY = 0x0004; // the last character of the output was sent
constexpr std::uint32_t EV_ERR = 0x0080;     // a line error (framing, parity, overrun, break)

// The line settings of a port.
struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t byteSize = 8;  // 5..8
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stopBits = 0;  // 0 one, 1 one and a half (5 data bits only), 2 two
    std::uint8_t eventChar = 0; // raises EV_RXFLAG when received
};

// Fills baud rate, parity, data bits and stop bits of `settings` from a mode
// description such as "COM1:9600,n,8,1" or "19200,e,7,1" (the port prefix is
// optional; parity, data and stop bits may be left out and then are n, 8 and 1).
// False, with `settings` unchanged, for text that is not such a description.
bool BuildLineSettings(std::string_view description, LineSettings& settings);

// 1..9 for "COM1".."COM9" (any letter case), else 0.
int ComPortNumber(std::string_view name);

// The device behind a port name: "COM1".."COM9" through the mapping above, a path
// starting with '/' as it stands. Empty for any other name.
std::string PortDevicePath(std::string_view name);

// What a device path comes to, so that two names of one port compare equal: on
// POSIX the character device's number (a link and its target, /dev/serial/by-id
// names), else the resolved path; on Windows the name without "\\.\" in capitals.
std::string PortIdentity(const std::string& device);

// Whether `device` is a line that carries the bytes as fast as they are written
// (a simulated modem that does not keep the line rate, on a pseudo-terminal): one
// of the devices that the environment variable QUARNEL_UNPACED_LINES names, device
// paths separated by commas, compared by PortIdentity. The port then keeps no line
// time by count (LineClock): a change of rate waits only for its own queue and the
// short guard. A real line named there may lose the last bytes before a change.
bool UnpacedLine(const std::string& device);
// The same against `list` in place of the environment.
bool ListedLine(std::string_view list, const std::string& device);

// Turns the bytes a terminal delivers -- a line error marked as 0xFF 0x00 x, a
// received 0xFF doubled -- back into the received bytes, appended to `out`.
// `state` (0 at the start) carries an unfinished mark from one chunk to the next.
// Returns the events seen: EV_RXCHAR, EV_RXFLAG (eventChar != 0), EV_ERR.
std::uint32_t DecodeReceived(const std::uint8_t* data, std::size_t n, int& state, std::uint8_t eventChar,
                             std::vector<std::uint8_t>& out);

// What the system said when a port could not be opened, or when an open port's
// device failed: kept so that a front end can name it after its own message.
struct PortError {
    enum Stage { None, Open, Use } stage = None;
    std::string name;   // the name asked for ("COM1" or a path)
    std::string device; // the device behind it; empty when the name maps to none
    int error = 0;      // the system's error code of the failing call (errno, or
                        // GetLastError on Windows); 0 when none failed (a hang-up)

    // One line naming the device and the cause, e.g.
    // "COM1 (/dev/ttyUSB0): No such file or directory". Empty for None.
    std::string Text() const;
};

// A port as the user sees it: where its name leads and whether it can be used.
struct PortInfo {
    std::string name;
    std::string device;   // empty when the name maps to none
    std::string mappedBy; // "QUARNEL_COMn", "settings", "default", or "path" for a path
    bool exists = false;
    bool free = false;    // it could be opened here and now
    PortError error;      // why it cannot (stage Open), when it cannot
};
// Looks at a port without keeping it. On Linux it opens and closes it when the
// device exists and nobody holds it (on a real line that raises DTR for a moment);
// on Windows it never opens it and `free` means that this program does not hold it.
PortInfo DescribePort(std::string_view name);
// The ports to list: on Windows the system's own list of its serial ports (read
// without opening any), sorted by number; elsewhere COM1 to COM4.
std::vector<std::string> SystemPortNames();

// The most recent failure of any port in this process; a port that opens clears it.
PortError LastPortError();
void ClearLastPortError();

class CommPort {
public:
    enum class WaitResult {
        Event,   // `events` holds what happened; 0 when the mask was cleared
        Timeout, // nothing happened within the time-out
        Failed,  // the device failed (reported once; later waits run as if idle)
    };

    CommPort();
    ~CommPort();
    CommPort(const CommPort&) = delete;
    CommPort& operator=(const CommPort&) = delete;

    // Opens the port for reading and writing, exclusively: a port already open
    // here or in another program cannot be opened again. Line settings start as
    // 9600 baud, 8 data bits, no parity, one stop bit, raw bytes, no flow control.
    bool Open(std::string_view name);
    // True when the port was closed cleanly (or was not open).
    bool Close();
    bool IsOpen() const { return fd_ >= 0 || handle_ != nullptr; }
    // True once the device has failed (vanished, hung up, I/O error).
    bool Failed() const { return failed_.load(); }
    const std::string& DevicePath() const { return device_; }
    // Why the last Open failed, or why the device failed since.
    PortError LastError() const;

    // The settings last applied (the device itself may not keep parity and data
    // bits, a pseudo-terminal does not), with the baud rate read from the device.
    bool GetLine(LineSettings& settings);
    // Applies the settings; false when the device refuses them or they are invalid.
    bool SetLine(const LineSettings& settings);
    // The baud rate currently set on the device; 0 when it cannot be read.
    std::uint32_t CurrentBaudRate();

    // Selects the events a wait reports; forgets events that happened before.
    // Any thread; a pending wait ends (with no events when the mask is 0).
    bool SetEventMask(std::uint32_t mask);
    std::uint32_t EventMask() const { return mask_.load(); }
    // Waits up to timeoutMs for one of the selected events.
    WaitResult WaitEvent(std::uint32_t& events, int timeoutMs);

    // Bytes waiting in the receive queue; -1 when the device failed.
    int BytesInQueue();
    // Reads up to count bytes, waiting at most timeoutMs for all of them to arrive;
    // the number read (0 when nothing came), -1 when the device failed.
    int Read(std::uint8_t* buffer, int count, int timeoutMs);
    // Writes count bytes, waiting at most timeoutMs for room; the number written,
    // -1 when the device failed before any byte went out.
    int Write(const std::uint8_t* buffer, int count, int timeoutMs);
    // Discards received and/or not yet sent bytes.
    bool Purge(bool receive, bool transmit);
    // Waits up to timeoutMs until every written byte has left the port: the
    // kernel's queue, the transmitter, and the time the line needs by count.
    // A change of rate or framing (SetLine) drains first by itself.
    bool Drain(int timeoutMs);
    // Raises or lowers DTR. A device without modem control lines (a
    // pseudo-terminal) ignores it and this still succeeds.
    bool SetDtr(bool on);

    // Bound of the receive queue kept here; the device buffers beyond it.
    static constexpr std::size_t kQueueLimit = 65536;

private:
    void Pump();                                          // moves waiting bytes into the queue (rxLock_ held)
    void Decode(const std::uint8_t* data, std::size_t n); // rxLock_ held
    void MarkFailed(int error = 0);
    void RecordError(PortError::Stage stage, std::string name, std::string device, int error);
    void Wake();
    void ClearWake();
    bool ApplyLine(const LineSettings& settings);
    void DrainBeforeChange(const LineSettings& next);
    // Drain, telling when the line is free by count (for the guard before a change).
    bool DrainLine(int timeoutMs, std::chrono::steady_clock::time_point& free);

    // The device: a descriptor and an event counter that ends a wait (POSIX), or the
    // port's handle and an event that ends a wait (Windows). Each OS uses its own.
    int fd_ = -1;
    int wakeFd_ = -1;
    [[maybe_unused]] void* handle_ = nullptr;
    [[maybe_unused]] void* wakeEvent_ = nullptr;
    [[maybe_unused]] void* commWait_ = nullptr; // Windows: the outstanding wait for a comm event
    std::string name_;
    std::string device_;
    mutable std::mutex errorLock_;
    PortError error_;
    LineSettings line_{};                    // owner's thread
    std::unique_ptr<LineClock> txClock_;     // owner's thread: when the written bytes have gone
    std::atomic<std::uint8_t> eventChar_{0}; // the event character, for the waiting thread
    std::atomic<std::uint32_t> mask_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> txPending_{false};
    // Held from before a write until its bytes are traced, and while received bytes
    // are traced: a reply is never traced ahead of the end of what it answers.
    std::mutex traceOrder_;
    bool failureReported_ = false; // waiting thread only
    bool lowLatencySet_ = false;   // this port asked the driver for low latency

    std::mutex rxLock_;               // guards the fields below
    std::vector<std::uint8_t> queue_; // decoded received bytes, oldest first
    std::size_t queueHead_ = 0;
    std::uint32_t occurred_ = 0; // events seen since the last wait or mask change
    int markState_ = 0;          // decoding of marked line errors
    LineSettings rxLine_{};      // line_ as the waiting thread sees it (for the trace)
};

} // namespace platform
