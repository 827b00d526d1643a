#pragma once
// A record of everything that crosses a serial line, for support cases.
//
// One sink for the whole process. The port layer hands it every byte it sends and
// every byte it receives (after the terminal's line-error marks are taken out), with
// the device and the line settings in force; the link layers add a mark for each
// frame they decode. With no sink set, a transfer costs one atomic load.
//
// PortTraceFile writes the record as text, one event a line, readable by eye and
// easy to take apart with a script:
//
//   <seconds> <event> <device> <line> <data...>
//
// seconds   monotonic time since the trace began, with microseconds
// event     open | close | line | tx | rx | lineerr | frame | error | note
// device    the device path ("-" when none is known yet)
// line      rate and framing, e.g. 9600-8N1 (data bits, parity N/O/E/M/S, stop bits)
// data      tx, rx: "<count> <hex bytes> |<printable text>|", at most 16 bytes a
//           line (a longer transfer takes several lines with the same time);
//           frame: "tx" or "rx" and what the link decoded; open: the port's name;
//           error: what the system said.
#include "platform/CommPort.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

enum class TraceDir { Tx, Rx };

class PortTraceSink {
public:
    virtual ~PortTraceSink() = default;
    virtual void Opened(std::string_view name, std::string_view device, const LineSettings& line) = 0;
    virtual void Closed(std::string_view device) = 0;
    virtual void LineChanged(std::string_view device, const LineSettings& line) = 0;
    virtual void Bytes(std::string_view device, const LineSettings& line, TraceDir dir,
                       const std::uint8_t* data, std::size_t n) = 0;
    virtual void LineError(std::string_view device, const LineSettings& line) = 0;
    // A frame a link sent or took in; `what` says what it is.
    virtual void Frame(TraceDir dir, std::string_view what) = 0;
    // Something the system said about the port (an open that failed, a device gone).
    virtual void Error(std::string_view device, std::string_view text) = 0;
    virtual void Note(std::string_view text) = 0;
};

namespace detail {
extern std::atomic<PortTraceSink*> gPortTrace;
}

// The sink in use, or null. Cheap enough to ask before every transfer.
inline PortTraceSink* PortTrace() {
    return detail::gPortTrace.load(std::memory_order_acquire);
}
// Sets (or, with null, removes) the sink. The caller keeps it alive while it is set.
void SetPortTrace(PortTraceSink* sink);

// Rate and framing as the trace writes them: "9600-8N1".
std::string LineText(const LineSettings& line);
// The data column of a tx or rx line: "<count> <hex> |<text>|", bytes outside
// printable ASCII shown as '.'.
std::string HexLine(const std::uint8_t* data, std::size_t n);

// A frame mark for the sink in use, built only when there is one.
template <class Describe> void TraceFrame(TraceDir dir, Describe&& describe) {
    if (PortTraceSink* t = PortTrace()) t->Frame(dir, describe());
}

// The text form of the trace, written to a file.
class PortTraceFile : public PortTraceSink {
public:
    PortTraceFile() = default;
    ~PortTraceFile() override;
    // Creates (or empties) the file; false with errno set when it cannot be written.
    bool Open(const std::string& path);
    // Writes to a stream the caller owns (tests, standard error).
    void Attach(std::FILE* stream);
    void Close();

    void Opened(std::string_view name, std::string_view device, const LineSettings& line) override;
    void Closed(std::string_view device) override;
    void LineChanged(std::string_view device, const LineSettings& line) override;
    void Bytes(std::string_view device, const LineSettings& line, TraceDir dir, const std::uint8_t* data,
               std::size_t n) override;
    void LineError(std::string_view device, const LineSettings& line) override;
    void Frame(TraceDir dir, std::string_view what) override;
    void Error(std::string_view device, std::string_view text) override;
    void Note(std::string_view text) override;

    static constexpr std::size_t kBytesPerLine = 16;

private:
    void Write(std::string_view event, std::string_view device, std::string_view line, std::string_view data);

    std::mutex lock_;
    std::FILE* out_ = nullptr;
    bool owned_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::string lastDevice_ = "-";
    std::string lastLine_ = "-";
};

} // namespace platform
