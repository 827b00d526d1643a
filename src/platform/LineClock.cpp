#include "platform/LineClock.h"

#include <algorithm>

namespace platform {

double LineClock::CharBits(const LineSettings& line) {
    const double stop = line.stopBits == 1 ? 1.5 : line.stopBits == 2 ? 2.0 : 1.0;
    return 1.0 + line.byteSize + (line.parity != 0 ? 1.0 : 0.0) + stop;
}

LineClock::Clock::duration LineClock::WireTime(std::size_t n, const LineSettings& line) {
    if (line.baudRate == 0 || n == 0) return Clock::duration::zero();
    // Ten characters of 10 bits at 9600 baud take 100 / 9600 s, about 10.4 ms.
    const double seconds = static_cast<double>(n) * CharBits(line) / line.baudRate;
    // Rounded up: the count must never end before the line does.
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

LineClock::Clock::time_point LineClock::FreeOnceDrained(const LineSettings& line, Clock::time_point now) const {
    if (unpaced_) return std::min(free_, now);
    return std::min(free_, now + WireTime(kDeviceBufferBytes, line));
}

void LineClock::Sent(std::size_t n, const LineSettings& line, Clock::time_point now) {
    if (n == 0) return;
    // After an idle gap the count starts from now, not from the old end time.
    free_ = std::max(free_, now) + WireTime(n, line);
    busy_ = true;
}

} // namespace platform
