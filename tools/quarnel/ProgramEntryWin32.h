#pragma once
// The Windows program's start-up, from the single-instance check to the end of the
// message loop, on the system's own windows. Hooks let a test watch it from inside.
#include <functional>

namespace platform {
class Desktop;
}
namespace win32ui {
class TQuarnelForm;
}

struct EntryHooksWin32 {
    // The main window has been shown.
    std::function<void(win32ui::TQuarnelForm&)> onShown;
    // A later start asked this copy to come to the front; called after it did.
    std::function<void(win32ui::TQuarnelForm&)> onActivated;
    // The desktop to use instead of the system's own boxes and dialogs (not owned).
    platform::Desktop* desktop = nullptr;
};

// Runs the program; always answers 0.
int QuarnelMainWin32(const EntryHooksWin32& hooks = {});
