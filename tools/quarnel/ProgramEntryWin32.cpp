#include "ProgramEntryWin32.h"

#include "FirstStart.h"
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
    // The installer writes only what belongs to the machine: each user's own folder
    // and its "path" are made on that user's first start. When that fails the window
    // says so as it always has ("Error reading registry values...").
    if (!SharedDataFolder().empty()) EnsureUserInstallation();
    // A later start brings this copy forward: the splash while it is up, then the
    // main window.
    win32ui::TQuarnelForm* front = nullptr;
    HWND splashWindow = nullptr;
    instance.SetActivateHandler([&front, &splashWindow, &hooks] {
        if (front) {
            front->BringToFront();
            if (hooks.onActivated) hooks.onActivated(*front);
        } else if (splashWindow) {
            SetForegroundWindow(splashWindow);
        }
    });
    try {
        {
            win32ui::TSplashScreen splash;
            splashWindow = splash.Hwnd();
            splash.Execute(); // its timer closes it after three seconds
            splashWindow = nullptr;
        }
        win32ui::TQuarnelForm form;
        // Forgotten before the window goes (its close dispatches messages).
        struct Forget {
            win32ui::TQuarnelForm*& form;
            ~Forget() { form = nullptr; }
        } forget{front};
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

        front = &form;
        if (!platform::QuitRequested()) {
            form.Show();
            if (hooks.onShown) hooks.onShown(form);
        }
        platform::RunMainLoop();
        // The dialogs go before the window that owns them.
        form.SetDialogs(nullptr, nullptr, nullptr);
    } catch (const std::exception& e) {
        front = nullptr;
        splashWindow = nullptr;
        app::ShowException(e);
    }
    instance.SetActivateHandler(nullptr);
    return 0;
}
