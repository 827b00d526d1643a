#include "platform/DispatchingWaits.h"

#include <thread>

namespace platform {

namespace {
thread_local bool tAllowed = false;
thread_local WindowHandle tHeld = 0;
} // namespace

DispatchingWaits::DispatchingWaits(WindowHandle held) : previousAllowed_(tAllowed), previousHeld_(tHeld) {
    tAllowed = true;
    tHeld = held;
}

DispatchingWaits::~DispatchingWaits() {
    tAllowed = previousAllowed_;
    tHeld = previousHeld_;
}

bool WaitsMayDispatch() {
    return tAllowed;
}

void DispatchWhileWaiting() {
    if (tAllowed) WaitDispatching(0, tHeld);
}

void WaitUntilDispatching(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    if (tAllowed) {
        const auto left = ceil<milliseconds>(until - steady_clock::now()).count();
        if (left > 0) WaitDispatching(static_cast<std::uint32_t>(left), tHeld);
    }
    std::this_thread::sleep_until(until);
}

} // namespace platform
