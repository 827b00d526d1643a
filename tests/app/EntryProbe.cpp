// The program's start-up with a window the test can watch from outside: says on
// standard output when the window is shown and when a later start brought it to
// the front, and shows boxes on standard error (answered with their default).
#include "ProgramEntry.h"

#include "app/ui/TQuarnelForm.h"
#include "platform/Desktop.h"
#include "platform/Messages.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    platform::HeadlessDesktop desktop;
    EntryHooks hooks;
    hooks.desktop = &desktop;
    hooks.onShown = [](ui::TQuarnelForm& form) {
        if (std::getenv("QUARNEL_PROBE_MINIMIZE")) form.showMinimized();
        std::printf("shown minimized=%d\n", form.isMinimized() ? 1 : 0);
        std::fflush(stdout);
    };
    hooks.onActivated = [](ui::TQuarnelForm& form) {
        std::printf("activated minimized=%d visible=%d\n", form.isMinimized() ? 1 : 0, form.isVisible() ? 1 : 0);
        std::fflush(stdout);
        platform::RequestQuit();
    };
    return QuarnelMain(argc, argv, hooks);
}
