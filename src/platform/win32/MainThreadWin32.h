#pragma once
// Within the Windows backends: work handed to the main thread's message loop.
#include <functional>

namespace platform::detail {

// Queues `task` for the main thread, which runs it when it next dispatches
// messages. False when there is no main thread's queue (no Application yet).
bool RunOnMainThread(std::function<void()> task);

} // namespace platform::detail
