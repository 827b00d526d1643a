// The program's start-up with a window the test can watch from outside: says on
// standard output when the window is shown and when a later start brought it to
// the front, and shows boxes on standard error (answered with their default).
// Before "shown" it reports the windows of the program ("windows ...").
#include "ProgramEntry.h"

#include "app/ui/Dialogs.h"
#include "app/ui/TQuarnelForm.h"
#include "platform/Desktop.h"
#include "platform/Messages.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    platform::HeadlessDesktop desktop;
    EntryHooks hooks;
    hooks.desktop = &desktop;
    hooks.onShown = [](ui::TQuarnelForm& form) {
        if (std::getenv("QUARNEL_PROBE_MINIMIZE")) form.showMinimized();
        // The windows of the program at this point: the dialogs made and hidden, the
        // splash windows gone from the screen, the main window the only one shown.
        int visible = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) ++visible;
        const bool dialogs = ui::MsgBox && ui::SelectModem && ui::WarnMsgDlg && !ui::SplashScreen;
        std::printf("windows visible=%d dialogs=%d icon=%d\n", visible, dialogs ? 1 : 0,
                    QApplication::windowIcon().isNull() ? 0 : 1);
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
