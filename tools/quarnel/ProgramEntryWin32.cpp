#include "ProgramEntryWin32.h"

#include "app/AppSettings.h"
#include "platform/Desktop.h"
#include "platform/Messages.h"
#include "platform/SingleInstance.h"
#include "platform/win32/SystemDesktop.h"
// The system's headers (through the window's) after the program's own.
#include "app/win32/DialogsWin32.h"
#include "app/win32/TQuarnelFormWin32.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr char kInstanceName[] = "QuarnelInstance";
constexpr char kIconFile[] = "quarnel.ico";

// The icon file of the current folder (the program's, as its shortcut starts it);
// the platform's file error when it cannot be read.
HICON LoadIconFile() {
    std::string folder = platform::CurrentDesktop().CurrentFolder();
    if (!folder.empty() && folder.back() != '\\') folder += '\\';
    const std::string path = folder + kIconFile;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        throw std::runtime_error("Cannot open file \"" + path + "\"");
    auto* icon = static_cast<HICON>(LoadImageA(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
    if (!icon) throw std::runtime_error("Invalid icon file \"" + path + "\"");
    return icon;
}

} // namespace

int QuarnelMainWin32(const EntryHooksWin32& hooks) {
    int argc = 0;
    platform::Application application(argc, nullptr);

    platform::SystemDesktop systemDesktop;
    platform::DesktopScope desktopScope(hooks.desktop ? *hooks.desktop : systemDesktop);

    platform::SingleInstance instance(kInstanceName);
    if (!instance.Acquire()) {
        instance.SignalRunning();
        return 0;
    }
    try {
        {
            win32ui::TSplashScreen splash;
            splash.Execute(); // its timer closes it after three seconds
        }
        win32ui::TQuarnelForm form;
        // From now on the system's boxes belong to the main window.
        platform::SystemDesktop formDesktop(form.Hwnd());
        platform::DesktopScope formScope(hooks.desktop ? *hooks.desktop : formDesktop);
        win32ui::TMsgBox msgBox(form.Hwnd());
        win32ui::TSelectModem selectModem(form.Hwnd());
        {
            // The splash window made with the others is not wanted: gone at once.
            win32ui::TSplashScreen second;
        }
        win32ui::TWarnMsgDlg warnMsgDlg(form.Hwnd());
        form.SetDialogs(&msgBox, &selectModem, &warnMsgDlg);

        HICON icon = LoadIconFile();
        SendMessageA(form.Hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessageA(form.Hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

        instance.SetActivateHandler([&form, &hooks] {
            form.BringToFront();
            if (hooks.onActivated) hooks.onActivated(form);
        });
        if (!platform::QuitRequested()) {
            form.Show();
            if (hooks.onShown) hooks.onShown(form);
        }
        platform::RunMainLoop();
        instance.SetActivateHandler(nullptr);
        // The dialogs go before the window that owns them.
        form.SetDialogs(nullptr, nullptr, nullptr);
    } catch (const std::exception& e) {
        app::ShowException(e);
    }
    return 0;
}
