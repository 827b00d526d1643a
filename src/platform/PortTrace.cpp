/*
 * Writes port activity as a text log, one timed event a line, flushed as it goes. Open or Attach
 * chooses the stream and restarts the clock; until then, and after Close, events are dropped. The
 * event methods take the lock, format their data with LineText or HexLine and pass it to Write,
 * which expects the lock to be held. The device and line settings last reported are remembered for
 * events that arrive without their own.
 */
#include "platform/PortTrace.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace detail {
std::atomic<PortTraceSink*> gPortTrace{nullptr};
}

// Release order lets a thread that loads the pointer with acquire see the sink as it was set up
// before this call. Only the pointer is stored, so the sink must outlive its use.
void SetPortTrace(PortTraceSink* sink) {
    detail::gPortTrace.store(sink, std::memory_order_release);
}

// 9600 baud, 8 data bits, parity 0 and stopBits 0 give "9600-8N1". A byte size above 9 shows as 0
// and a parity outside the table as '?', so odd settings still print.
std::string LineText(const LineSettings& line) {
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    std::string out = std::to_string(line.baudRate);
    out += '-';
    out += static_cast<char>('0' + (line.byteSize <= 9 ? line.byteSize : 0));
    out += line.parity < sizeof kParity ? kParity[line.parity] : '?';
    out += line.stopBits == 1 ? "1.5" : line.stopBits == 2 ? "2" : "1";
    return out;
}

// Count, hex bytes, then the printable ASCII between bars: the bytes 0x41 0x0D give "2 41 0d
// |A.|".
std::string HexLine(const std::uint8_t* data, std::size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) {
        out += ' ';
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0x0F];
    }
    out += " |";
    for (std::size_t i = 0; i < n; ++i)
        out += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    out += '|';
    return out;
}

PortTraceFile::~PortTraceFile() {
    Close();
}

bool PortTraceFile::Open(const std::string& path) {
    // Close takes the lock itself, so it must run before this method locks; the mutex is not
    // recursive.
    Close();
    // Owner-only: a trace holds everything the modem was told.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) {
        // close may overwrite errno, so the reason fdopen failed is saved and put back for the
        // caller.
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    out_ = f;
    owned_ = true;
    start_ = std::chrono::steady_clock::now();
    std::fprintf(out_, "# quarnel line trace: seconds event device line data\n");
    std::fflush(out_);
    return true;
}

void PortTraceFile::Attach(std::FILE* stream) {
    Close();
    std::lock_guard<std::mutex> g(lock_);
    out_ = stream;
    owned_ = false;
    start_ = std::chrono::steady_clock::now();
}

void PortTraceFile::Close() {
    std::lock_guard<std::mutex> g(lock_);
    // An attached stream belongs to the caller: it is flushed but left open.
    if (out_ && owned_)
        std::fclose(out_);
    else if (out_)
        std::fflush(out_);
    out_ = nullptr;
    owned_ = false;
}

void PortTraceFile::Write(std::string_view event, std::string_view device, std::string_view line,
                          std::string_view text) {
    // lock_ held
    if (!out_) return;
    // One event a line, whatever the text holds.
    std::string data(text);
    // Control bytes, newlines included, become dots; bytes from 0x80 up pass unchanged.
    for (char& c : data)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    // Microseconds are split into seconds and a six-digit fraction: 1234567 prints as 1.234567.
    // The string views need not end in NUL, hence the explicit lengths.
    std::fprintf(out_, "%lld.%06lld %-7.*s %.*s %.*s%s%.*s\n", static_cast<long long>(us / 1000000),
                 static_cast<long long>(us % 1000000), static_cast<int>(event.size()), event.data(),
                 static_cast<int>(device.size()), device.data(), static_cast<int>(line.size()), line.data(),
                 data.empty() ? "" : " ", static_cast<int>(data.size()), data.data());
    // Flushed line by line, so a trace is complete up to a crash or a kill.
    std::fflush(out_);
}

void PortTraceFile::Opened(std::string_view name, std::string_view device, const LineSettings& line) {
    std::lock_guard<std::mutex> g(lock_);
    lastDevice_ = device;
    lastLine_ = LineText(line);
    Write("open", lastDevice_, lastLine_, name);
}

void PortTraceFile::Closed(std::string_view device) {
    std::lock_guard<std::mutex> g(lock_);
    // The close event carries no settings of its own, so the last ones reported are printed.
    Write("close", device, lastLine_, {});
}

void PortTraceFile::LineChanged(std::string_view device, const LineSettings& line) {
    std::lock_guard<std::mutex> g(lock_);
    lastDevice_ = device;
    lastLine_ = LineText(line);
    Write("line", lastDevice_, lastLine_, {});
}

void PortTraceFile::Bytes(std::string_view device, const LineSettings& line, TraceDir dir,
                          const std::uint8_t* data, std::size_t n) {
    const std::string lineText = LineText(line);
    std::lock_guard<std::mutex> g(lock_);
    lastDevice_ = device;
    lastLine_ = lineText;
    // Long data is split into rows of at most kBytesPerLine, each with its own count. The lock is
    // held across all rows, so no other event lands between them; with n zero nothing is written.
    for (std::size_t at = 0; at < n; at += kBytesPerLine) {
        const std::size_t chunk = n - at < kBytesPerLine ? n - at : kBytesPerLine;
        Write(dir == TraceDir::Tx ? "tx" : "rx", device, lineText, HexLine(data + at, chunk));
    }
}

void PortTraceFile::LineError(std::string_view device, const LineSettings& line) {
    const std::string lineText = LineText(line);
    std::lock_guard<std::mutex> g(lock_);
    Write("lineerr", device, lineText, "framing, parity or overrun error, or a break");
}

void PortTraceFile::Frame(TraceDir dir, std::string_view what) {
    std::lock_guard<std::mutex> g(lock_);
    // A frame comes without a device, so it is logged under the one last reported, with its
    // direction at the front of the text.
    std::string data = dir == TraceDir::Tx ? "tx " : "rx ";
    data += what;
    Write("frame", lastDevice_, lastLine_, data);
}

void PortTraceFile::Error(std::string_view device, std::string_view text) {
    std::lock_guard<std::mutex> g(lock_);
    // The dash keeps the device column filled, so the later columns stay in place.
    Write("error", device.empty() ? std::string_view("-") : device, lastLine_, text);
}

void PortTraceFile::Note(std::string_view text) {
    std::lock_guard<std::mutex> g(lock_);
    Write("note", lastDevice_, lastLine_, text);
}

} // namespace platform
