/*
 * Carries the byte stream of BinHost over a serial port, adding time-outs and trace marks. Open
 * has to succeed first and leaves the port at the base rate; later rate changes touch the baud
 * rate alone. Read is where the waiting happens: it blocks for one byte, then collects what has
 * already arrived, and may let window messages run in between.
 */
#include "binprotocol/BinCommLine.h"

#include "platform/DispatchingWaits.h"
#include "platform/PortTrace.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace binprotocol {

namespace {
constexpr int kWriteTimeoutMs = 3000;
constexpr int kDrainTimeoutMs = 2000;
// Where the caller allows it (the mode probe on the window's thread), a wait for
// the modem lets the window go on (paint, take clicks) in slices of this length.
constexpr int kDispatchSliceMs = 20;
} // namespace

bool BinCommLine::Open(int portNumber) {
    if (portNumber < 1 || portNumber > 9) return false;
    if (!port_.Open("COM" + std::to_string(portNumber))) return false;
    platform::LineSettings s;
    s.baudRate = kBaseRate;
    s.byteSize = 8;
    s.parity = 0;
    s.stopBits = 0;
    // A port that refuses the settings is closed again, so a failed Open does not keep it
    // occupied.
    if (!port_.SetLine(s)) {
        port_.Close();
        return false;
    }
    port_.Purge(true, true);
    return true;
}

bool BinCommLine::Close() {
    return port_.Close();
}

bool BinCommLine::Write(std::span<const std::uint8_t> bytes) {
    const int n = static_cast<int>(bytes.size());
    // A partial write counts as failure.
    return port_.Write(bytes.data(), n, kWriteTimeoutMs) == n;
}

// Returns the number of bytes read, 0 on time-out and a negative value when the port fails.
int BinCommLine::Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeoutMs) {
    if (capacity == 0) return 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs, 60000));
    int first = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        const bool dispatching = platform::WaitsMayDispatch();
        const int slice = static_cast<int>(std::clamp<long long>(left, 0, dispatching ? kDispatchSliceMs : left));
        first = port_.Read(buffer, 1, slice);
        // While dispatching, 50 ms are waited as about 20, 20 and 10; the slice that covers all
        // the remaining time is the last.
        if (first != 0 || left <= slice) break;
        platform::DispatchWhileWaiting();
    }
    if (first <= 0) return first;
    const int waiting = port_.BytesInQueue();
    if (waiting <= 0 || capacity == 1) return 1;
    // The zero time-out takes just what is queued; an error here still reports the first byte,
    // which is already in the buffer.
    const int more = port_.Read(buffer + 1, std::min(waiting, static_cast<int>(capacity - 1)), 0);
    return more > 0 ? 1 + more : 1;
}

bool BinCommLine::SetRate(std::uint32_t baud) {
    platform::LineSettings s;
    if (!port_.GetLine(s)) return false;
    s.baudRate = baud;
    return port_.SetLine(s);
}

void BinCommLine::Drain() {
    port_.Drain(kDrainTimeoutMs);
}

void BinCommLine::Purge() {
    port_.Purge(true, false);
}

bool BinCommLine::Tracing() const {
    return platform::PortTrace() != nullptr;
}

void BinCommLine::MarkFrame(bool sent, const std::string& what) {
    if (platform::PortTraceSink* t = platform::PortTrace())
        t->Frame(sent ? platform::TraceDir::Tx : platform::TraceDir::Rx, what);
}

} // namespace binprotocol
