/*
 * Plays the desktop from a script and records what was asked of it. Construction installs the
 * object as the current desktop and destruction puts the earlier one back. Answers set beforehand
 * are used up from the front of their queues as boxes and dialogs appear, and each call appends to
 * a record that the getters return as copies. One mutex guards script and record alike, and it is
 * never held while a box handler or the base class runs.
 */
#include "platform/ScriptedDesktop.h"

namespace platform {

ScriptedDesktop::ScriptedDesktop() {
    previous_ = SetCurrentDesktop(this);
}

// Steps back only while still the current desktop, so that one installed later is not displaced.
ScriptedDesktop::~ScriptedDesktop() {
    if (&CurrentDesktop() == this) SetCurrentDesktop(previous_);
}

void ScriptedDesktop::QueueAnswer(int answer) {
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back(answer);
}

void ScriptedDesktop::SetDefaultAnswer(int answer) {
    std::lock_guard<std::mutex> g(lock_);
    defaultAnswer_ = answer;
}

void ScriptedDesktop::OnBox(std::function<int(const Box&)> handler) {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

void ScriptedDesktop::QueueOpenAnswer(std::optional<std::string> path) {
    std::lock_guard<std::mutex> g(lock_);
    openAnswers_.push_back(std::move(path));
}

void ScriptedDesktop::QueueSaveAnswer(std::optional<std::string> path) {
    std::lock_guard<std::mutex> g(lock_);
    saveAnswers_.push_back(std::move(path));
}

void ScriptedDesktop::SetOsVersion(const OsVersion& version) {
    std::lock_guard<std::mutex> g(lock_);
    os_ = version;
}

std::vector<ScriptedDesktop::Box> ScriptedDesktop::Boxes() const {
    std::lock_guard<std::mutex> g(lock_);
    return boxes_;
}

std::size_t ScriptedDesktop::BoxCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return boxes_.size();
}

// The box recorded last, which is the box answered last when a handler shows boxes of its own.
ScriptedDesktop::Box ScriptedDesktop::LastBox() const {
    std::lock_guard<std::mutex> g(lock_);
    return boxes_.empty() ? Box{} : boxes_.back();
}

std::vector<ScriptedDesktop::Dialog> ScriptedDesktop::Dialogs() const {
    std::lock_guard<std::mutex> g(lock_);
    return dialogs_;
}

std::vector<unsigned> ScriptedDesktop::Beeps() const {
    std::lock_guard<std::mutex> g(lock_);
    return beeps_;
}

bool ScriptedDesktop::BusyCursor() const {
    std::lock_guard<std::mutex> g(lock_);
    return busy_;
}

std::vector<bool> ScriptedDesktop::CursorChanges() const {
    std::lock_guard<std::mutex> g(lock_);
    return cursor_;
}

// Empties the record only: queued answers, the default answer, the handler, the OS version and the
// busy state stay.
void ScriptedDesktop::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    boxes_.clear();
    dialogs_.clear();
    beeps_.clear();
    cursor_.clear();
}

int ScriptedDesktop::MessageBox(const std::string& text, const std::optional<std::string>& caption,
                                unsigned flags) {
    Box box{text, caption, flags, 0};
    std::function<int(const Box&)> handler;
    {
        // Copied under the lock and called without it: the mutex is not recursive, so a handler
        // that called Boxes() would otherwise block for ever.
        std::lock_guard<std::mutex> g(lock_);
        handler = handler_;
    }
    // The handler runs unlocked: it may show further boxes or inspect the record.
    int answer = handler ? handler(box) : 0;
    std::lock_guard<std::mutex> g(lock_);
    // Zero means "not answered yet". With a handler result of 0 and 7 queued, the box gets 7; a
    // queued 0 is used up too and falls through to the default.
    if (answer == 0 && !answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    if (answer == 0) answer = defaultAnswer_;
    box.answer = answer;
    // Recorded once answered, so boxes shown by the handler stand before this one and the handler
    // does not find its own box in the record.
    boxes_.push_back(box);
    return answer;
}

std::optional<std::string> ScriptedDesktop::OpenFileDialog(const FileDialogOptions& options) {
    std::lock_guard<std::mutex> g(lock_);
    std::optional<std::string> answer;
    // With nothing queued the answer stays empty, which reads the same as a queued cancel.
    if (!openAnswers_.empty()) {
        answer = openAnswers_.front();
        openAnswers_.pop_front();
    }
    dialogs_.push_back(Dialog{false, options, answer});
    return answer;
}

std::optional<std::string> ScriptedDesktop::SaveFileDialog(const FileDialogOptions& options) {
    std::lock_guard<std::mutex> g(lock_);
    std::optional<std::string> answer;
    if (!saveAnswers_.empty()) {
        answer = saveAnswers_.front();
        saveAnswers_.pop_front();
    }
    dialogs_.push_back(Dialog{true, options, answer});
    return answer;
}

void ScriptedDesktop::MessageBeep(unsigned type) {
    std::lock_guard<std::mutex> g(lock_);
    beeps_.push_back(type);
}

void ScriptedDesktop::SetBusyCursor(bool busy) {
    std::lock_guard<std::mutex> g(lock_);
    busy_ = busy;
    cursor_.push_back(busy);
}

OsVersion ScriptedDesktop::GetOsVersion() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The lock ends with this block, before the base class is asked for the machine's version.
        if (os_) return *os_;
    }
    return Desktop::GetOsVersion();
}

} // namespace platform
