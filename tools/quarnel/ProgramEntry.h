#pragma once
// The program's start-up, from the single-instance check to the end of the message
// loop. Hooks let a test watch a running copy from outside.
#include <functional>

namespace platform {
class Desktop;
}
namespace ui {
class TQuarnelForm;
}

struct EntryHooks {
    // The main window has been shown.
    std::function<void(ui::TQuarnelForm&)> onShown;
    // A later start asked this copy to come to the front; called after it did.
    std::function<void(ui::TQuarnelForm&)> onActivated;
    // The desktop to use instead of the program's Qt one (not owned).
    platform::Desktop* desktop = nullptr;
};

// Runs the program; always answers 0.
int QuarnelMain(int argc, char** argv, const EntryHooks& hooks = {});
