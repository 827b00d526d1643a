#pragma once
// Lets the waits inside code that knows nothing of windows (the binary-protocol
// library's reads) handle the window's messages, while a caller on the main thread
// allows it. The caller names the window whose messages must wait meanwhile (its
// own device's), as a WaitDispatching pause does; every other window goes on.
//
//     {
//         platform::DispatchingWaits allow(EventWindow());
//         CheckModemMode(&flag);   // its reads now let the window paint
//     }
#include "platform/Messages.h"

#include <chrono>

namespace platform {

class DispatchingWaits {
public:
    explicit DispatchingWaits(WindowHandle held);
    ~DispatchingWaits();
    DispatchingWaits(const DispatchingWaits&) = delete;
    DispatchingWaits& operator=(const DispatchingWaits&) = delete;

private:
    bool previousAllowed_;
    WindowHandle previousHeld_;
};

// True when the calling thread's waits may handle the window's messages.
bool WaitsMayDispatch();
// In such a wait: handles what is waiting for the windows (but the held one) and
// returns; does nothing unless allowed.
void DispatchWhileWaiting();
// Returns at `until`, not before. Where allowed, the windows (but the held one) get
// their messages meanwhile; otherwise the thread sleeps.
void WaitUntilDispatching(std::chrono::steady_clock::time_point until);

} // namespace platform
