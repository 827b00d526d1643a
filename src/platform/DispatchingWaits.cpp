/*
 * Keeps a permission and a held window per thread; each scope object saves the previous pair and
 * puts it back, so nested scopes must end in reverse order.
 */
#include "platform/DispatchingWaits.h"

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

} // namespace platform
