#pragma once
// The host's side of the paced line, as far as a pseudo-terminal lets the modem see
// it: the rate the host has set, looked at now and then, and the times the modem
// found nothing waiting. A pty does not say when the host wrote its bytes nor when
// it changed the rate, only that both happened before the modem looked.
//
// HostLineWatch decides at which rate a stretch of the host's bytes crossed the
// line. A host that changes the rate while its last bytes are still going out
// garbles them on a real line; a pty carries them untouched. The watch garbles them
// when it can tell for sure: the rate changed before the bytes could have left the
// line plus kGuard, counted from the earliest moment they can have been written.
// A host that waits for its transmitter and then keeps the line quiet for the
// guard is never judged wrongly, however late the modem looks; a host that
// changes the rate right after writing is caught whenever the modem looks within
// that time, which it does while it waits for the host.
//
// DeliverySlicer models a USB serial adapter on the host's side: received bytes
// reach the host in latency-timer slices, every `latency` milliseconds, or at once
// when the adapter's packet buffer is full.
//
// Both belong to the modem's thread.
#include <chrono>
#include <cstddef>

namespace modemsim {

class HostLineWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Less than the quiet time the host's port keeps before a rate change.
    static constexpr std::chrono::milliseconds kGuard{4};

    // Nothing was waiting from the host at `at`; `baud` is its rate looked at
    // before that.
    void SeenEmpty(Clock::time_point at, int baud);
    // n bytes came in; the host's rate looked at after reading them is baudNow, the
    // modem listens at `listening`. The rate they are taken as sent at.
    int Judge(std::size_t n, int baudNow, int listening, Clock::time_point now = Clock::now());
    // While those bytes are still crossing (the paced modem takes them as they
    // arrive): the rate the rest are taken as sent at, given the host's rate now.
    int Recheck(int baudNow, Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point emptyAt_{};
    int baudBefore_ = 0;
    Clock::time_point earliestEnd_{}; // the earliest the host's bytes so far can have left its line
    Clock::time_point window_{};      // a change seen before this caught the last bytes on the line
    int sentAt_ = 0;
};

class DeliverySlicer {
public:
    using Clock = std::chrono::steady_clock;
    // An adapter's packet: 64 bytes, two of them its status.
    static constexpr std::size_t kPacketBytes = 62;

    explicit DeliverySlicer(int latencyMs = 0);
    bool Active() const { return latency_.count() > 0; }
    // A byte arrived at the adapter at `arrived`, `pending` bytes (this one
    // included) waiting there since the last delivery: when the host gets it.
    Clock::time_point DeliveryTime(Clock::time_point arrived, std::size_t pending) const;

private:
    Clock::duration latency_;
    Clock::time_point origin_;
};

} // namespace modemsim
