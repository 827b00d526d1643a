#pragma once
// The desktop services the workflows use: message boxes, file dialogs, beeps, the
// busy cursor, the OS version, the current folder and file deletion.
//
// One Desktop is current for the whole process (CurrentDesktop()). The windowed
// program installs its widget implementation, the command-line front end the
// headless one (HeadlessDesktop, also the default), tests a ScriptedDesktop that
// records every box and answers from a script.
//
// Message boxes may be asked for from any thread (the serial reader reports its
// failures so); implementations must allow that.
#include <optional>
#include <string>

namespace platform {

// Message box buttons, icons and options (the program's own numbering).
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_ICONHAND = 0x10;
constexpr unsigned MB_ICONSTOP = 0x10;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONASTERISK = 0x40;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_DEFBUTTON1 = 0x000;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr unsigned MB_DEFBUTTON3 = 0x200;
constexpr unsigned MB_SYSTEMMODAL = 0x1000;
constexpr unsigned MB_TYPEMASK = 0x0F;
constexpr unsigned MB_ICONMASK = 0xF0;
constexpr unsigned MB_DEFMASK = 0xF00;

// Answers of a message box.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// The answer of the default button of a box with these flags.
int DefaultAnswer(unsigned flags);

// "No caption": the box shows the system's default caption.
inline constexpr std::nullopt_t kNoCaption = std::nullopt;

// The platform family numbers the program branches on.
constexpr int kPlatformWin32s = 0;
constexpr int kPlatformWindows9x = 1;
constexpr int kPlatformWindowsNT = 2;
constexpr int kPlatformOther = 3;

struct OsVersion {
    int platform = kPlatformWindows9x;
    unsigned major = 4;
    unsigned minor = 0;
};

// The OS the program behaves as on this machine. On Windows, what the system
// reports; on Linux, what QUARNEL_OS says: win95 (default), win98, nt or other.
OsVersion QueryOsVersion();

// What an open or save dialog offers.
struct FileDialogOptions {
    std::string title;
    // Pairs of description and pattern, separated by '|':
    // "Norvane Data File (*.rcf)|*.rcf|All files (*.*)|*.*"
    std::string filter;
    std::string initialDir;
    std::string defaultExt;
    std::string fileName;
};

class Desktop {
public:
    Desktop() = default;
    virtual ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Shows a message box and answers IDOK, IDCANCEL, IDYES, IDNO, ...
    virtual int MessageBox(const std::string& text, const std::optional<std::string>& caption,
                           unsigned flags) = 0;
    // The chosen file's full path; nothing when the user cancels.
    virtual std::optional<std::string> OpenFileDialog(const FileDialogOptions& options) = 0;
    virtual std::optional<std::string> SaveFileDialog(const FileDialogOptions& options) = 0;
    // The system sound that goes with an icon flag (MB_ICONEXCLAMATION, MB_ICONHAND, ...).
    virtual void MessageBeep(unsigned type) = 0;
    // The hourglass over the program's windows while a workflow runs.
    virtual void SetBusyCursor(bool busy) = 0;

    virtual OsVersion GetOsVersion();
    virtual std::string CurrentFolder();
    virtual bool SetCurrentFolder(const std::string& path);
    virtual bool DeleteFile(const std::string& path);
};

// The process's desktop; the headless one until another is installed.
Desktop& CurrentDesktop();
// Installs a desktop (not owned); null goes back to the headless one. Returns the
// one installed before.
Desktop* SetCurrentDesktop(Desktop* desktop);

// For worker threads: the box is shown by the main thread when it next processes
// messages, through the desktop current then; the caller does not wait for it.
// Without an application object the box is shown at once.
void PostMessageBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags);

// Installs a desktop for the life of the object, then puts back the previous one.
class DesktopScope {
public:
    explicit DesktopScope(Desktop& desktop) : previous_(SetCurrentDesktop(&desktop)) {}
    ~DesktopScope() { SetCurrentDesktop(previous_); }
    DesktopScope(const DesktopScope&) = delete;
    DesktopScope& operator=(const DesktopScope&) = delete;

private:
    Desktop* previous_;
};

// For the command-line front end: boxes go to standard error as
// "[caption] text" and are answered with their default button; there is nobody
// to choose a file, so dialogs answer nothing.
class HeadlessDesktop : public Desktop {
public:
    int MessageBox(const std::string& text, const std::optional<std::string>& caption,
                   unsigned flags) override;
    std::optional<std::string> OpenFileDialog(const FileDialogOptions& options) override;
    std::optional<std::string> SaveFileDialog(const FileDialogOptions& options) override;
    void MessageBeep(unsigned type) override;
    void SetBusyCursor(bool busy) override;
};

} // namespace platform
