#pragma once
// The desktop services of the windowed program: Qt message boxes, file dialogs,
// the system beep and the busy cursor.
#include "platform/Desktop.h"

#include <string>

namespace ui {

class QtDesktop : public platform::Desktop {
public:
    int MessageBox(const std::string& text, const std::optional<std::string>& caption,
                   unsigned flags) override;
    std::optional<std::string> OpenFileDialog(const platform::FileDialogOptions& options) override;
    std::optional<std::string> SaveFileDialog(const platform::FileDialogOptions& options) override;
    void MessageBeep(unsigned type) override;
    void SetBusyCursor(bool busy) override;

    // "Norvane Data File (*.rcf)|*.rcf|All files (*.*)|*.*" as Qt writes a filter:
    // "Norvane Data File (*.rcf);;All files (*.*)".
    static std::string QtFilter(const std::string& filter);
    // The caption a box without one of its own shows.
    static constexpr char kDefaultCaption[] = "Error";

private:
    int ShowBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags);
    std::optional<std::string> FileDialog(const platform::FileDialogOptions& options, bool save);
    bool busy_ = false;
};

} // namespace ui
