#pragma once
// A desktop for tests: records every message box (text, caption, flags, answer),
// file dialog, beep and busy-cursor change, and answers from a script. Boxes
// without a scripted answer get the default answer (IDOK unless changed).
// Safe to use from any thread.
#include "platform/Desktop.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

class ScriptedDesktop : public Desktop {
public:
    struct Box {
        std::string text;
        std::optional<std::string> caption; // nothing: the system's default caption
        unsigned flags = 0;
        int answer = 0;
    };
    struct Dialog {
        bool save = false;
        FileDialogOptions options;
        std::optional<std::string> answer;
    };

    // Installs itself as the current desktop for its lifetime.
    ScriptedDesktop();
    ~ScriptedDesktop() override;

    // Answers for the next boxes, in order.
    void QueueAnswer(int answer);
    void SetDefaultAnswer(int answer);
    // Called for each box before the answer is taken (for example to act while a
    // box is "open"); a non-zero result is the answer, 0 leaves it to the script.
    void OnBox(std::function<int(const Box&)> handler);
    // Answers for the next open/save dialogs; nothing = the user cancels. Without
    // a queued answer a dialog is cancelled.
    void QueueOpenAnswer(std::optional<std::string> path);
    void QueueSaveAnswer(std::optional<std::string> path);
    // The OS version to report instead of the machine's.
    void SetOsVersion(const OsVersion& version);

    std::vector<Box> Boxes() const;
    std::size_t BoxCount() const;
    Box LastBox() const; // an empty Box when none was shown
    std::vector<Dialog> Dialogs() const;
    std::vector<unsigned> Beeps() const;
    bool BusyCursor() const;
    std::vector<bool> CursorChanges() const;
    void Clear();

    int MessageBox(const std::string& text, const std::optional<std::string>& caption,
                   unsigned flags) override;
    std::optional<std::string> OpenFileDialog(const FileDialogOptions& options) override;
    std::optional<std::string> SaveFileDialog(const FileDialogOptions& options) override;
    void MessageBeep(unsigned type) override;
    void SetBusyCursor(bool busy) override;
    OsVersion GetOsVersion() override;

private:
    mutable std::mutex lock_;
    Desktop* previous_ = nullptr;
    std::deque<int> answers_;
    int defaultAnswer_ = IDOK;
    std::function<int(const Box&)> handler_;
    std::deque<std::optional<std::string>> openAnswers_, saveAnswers_;
    std::optional<OsVersion> os_;
    std::vector<Box> boxes_;
    std::vector<Dialog> dialogs_;
    std::vector<unsigned> beeps_;
    std::vector<bool> cursor_;
    bool busy_ = false;
};

} // namespace platform
