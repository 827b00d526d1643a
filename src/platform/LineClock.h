#pragma once
// When the bytes written to a line have left it. A port hands its bytes to the
// transmitter at once, but they go out one character after the other at the line
// rate; a change of rate that comes before the last stop bit turns the rest into
// garbage at the far end. The kernel's queue and the driver's "transmitter empty"
// do not always see the whole way (a USB adapter's own buffer, a pseudo-terminal),
// so the port also keeps the time the line needs by its own count. A line that
// carries the bytes as fast as they are written (a simulated modem that does not
// keep the line rate) has nothing on its way once the port has drained: there the
// count is not waited for (see UnpacedLine in CommPort.h).
//
// Owner's thread only: the thread that writes and changes the line.
#include "platform/CommPort.h"

#include <chrono>
#include <cstddef>

namespace platform {

class LineClock {
public:
    using Clock = std::chrono::steady_clock;

    // Quiet time kept after the last stop bit before the rate changes: USB
    // adapters move the bytes in 1 ms frames and some cannot report their own
    // transmitter, so the count alone may be a little short.
    static constexpr std::chrono::milliseconds kChangeGuard{5};
    // What a device that reports its transmitter empty too early may still hold:
    // the buffer of a common USB adapter. Once the kernel's queue is empty and the
    // driver has drained, no more than this can still be on its way.
    static constexpr std::size_t kDeviceBufferBytes = 256;

    // Bits of one character: start bit, data bits, parity bit, stop bits.
    static double CharBits(const LineSettings& line);
    // Time n characters take on the line.
    static Clock::duration WireTime(std::size_t n, const LineSettings& line);

    // n bytes were handed to the transmitter at `now`; they follow what is still
    // going out.
    void Sent(std::size_t n, const LineSettings& line, Clock::time_point now = Clock::now());
    // When the last byte handed over has left the line (the past when it has).
    Clock::time_point LineFree() const { return free_; }
    // When the line is free, for a port whose queue and driver are empty at `now`:
    // LineFree, but no later than a device buffer's worth from now. (A peer that
    // takes bytes faster than the line rate, as a pseudo-terminal does, would
    // otherwise leave the count far ahead of the real line.) On an unpaced line:
    // now at the latest.
    Clock::time_point FreeOnceDrained(const LineSettings& line, Clock::time_point now = Clock::now()) const;
    // The line takes the bytes as they are written (kept until the clock is reset).
    void SetUnpaced(bool unpaced) { unpaced_ = unpaced; }
    bool Unpaced() const { return unpaced_; }
    // True when bytes were handed over since the last Settled().
    bool Busy() const { return busy_; }
    // The line was taken as quiet (a rate change after the wait): the next change
    // waits only for bytes written after this.
    void Settled() { busy_ = false; }
private:
    Clock::time_point free_{};
    bool busy_ = false;
    bool unpaced_ = false;
};

} // namespace platform
