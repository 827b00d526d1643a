#include "HostLine.h"

#include <algorithm>

namespace modemsim {

void HostLineWatch::SeenEmpty(Clock::time_point at, int baud) {
    emptyAt_ = at;
    baudBefore_ = baud;
}

int HostLineWatch::Judge(std::size_t n, int baudNow, int listening, Clock::time_point now) {
    // The bytes were written after the modem last found the line empty, and go out
    // after what the host sent before them.
    const Clock::time_point start = std::max(emptyAt_, earliestEnd_);
    Clock::duration wire{};
    if (baudBefore_ > 0)
        wire = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(10.0 * static_cast<double>(n) / baudBefore_));
    earliestEnd_ = start + wire;
    window_ = earliestEnd_ + kGuard;
    int sentAt = baudNow;
    if (baudNow != baudBefore_ && now >= window_ && baudBefore_ > 0) {
        // The rate changed, but maybe only after these bytes had gone: written
        // before the change if the modem listened at the old rate.
        sentAt = baudBefore_ == listening ? baudBefore_ : baudNow;
    }
    // Changed before the bytes could have left the line (or before they were
    // written): they went out at the new rate. Either way they count as sent at
    // baudNow, and the next bytes follow at the rate seen now.
    baudBefore_ = baudNow;
    sentAt_ = sentAt;
    return sentAt;
}

int HostLineWatch::Recheck(int baudNow, Clock::time_point now) const {
    if (baudNow != sentAt_ && now < window_) return baudNow;
    return sentAt_;
}

DeliverySlicer::DeliverySlicer(int latencyMs)
    : latency_(std::chrono::milliseconds(latencyMs > 0 ? latencyMs : 0)), origin_(Clock::now()) {}

DeliverySlicer::Clock::time_point DeliverySlicer::DeliveryTime(Clock::time_point arrived,
                                                               std::size_t pending) const {
    if (!Active() || pending >= kPacketBytes) return arrived;
    // The adapter's timer runs on by itself: what waits goes out at its next tick.
    if (arrived < origin_) return origin_;
    const auto since = arrived - origin_;
    const auto ticks = since / latency_ + 1;
    return origin_ + ticks * latency_;
}

} // namespace modemsim
