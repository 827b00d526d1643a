#pragma once
// The desktop of the Windows system's own dialogs: MessageBox with the program's
// flags and answers (they are the system's numbers), the common open and save
// dialogs, MessageBeep and the wait cursor. Boxes belong to `owner` (0: none).
#include "platform/Desktop.h"

namespace platform {

class SystemDesktop : public Desktop {
public:
    explicit SystemDesktop(void* owner = nullptr) : owner_(owner) {}
    ~SystemDesktop() override;

    int MessageBox(const std::string& text, const std::optional<std::string>& caption,
                   unsigned flags) override;
    std::optional<std::string> OpenFileDialog(const FileDialogOptions& options) override;
    std::optional<std::string> SaveFileDialog(const FileDialogOptions& options) override;
    void MessageBeep(unsigned type) override;
    void SetBusyCursor(bool busy) override;

    // The filter of a dialog as the system takes it: '|' separators become
    // NULs, and the list ends with two NULs.
    static std::string SystemFilter(const std::string& filter);

private:
    void* owner_;
    void* savedCursor_ = nullptr;
    int busyDepth_ = 0;
};

// True while a SystemDesktop shows the busy cursor: the program's windows keep the
// hourglass up then (their WM_SETCURSOR).
bool BusyCursorShown();

} // namespace platform
