/*
 * Keeps one process-wide pointer to the current desktop and supplies the headless behaviour used
 * while that pointer is null. CurrentDesktop loads the pointer on each call, so a newly installed
 * desktop takes effect at the next call, while a reference taken earlier still names the old
 * object. Headless boxes print to standard error and take their answer from DefaultAnswer, which
 * works from the flags alone.
 */
#include "platform/Desktop.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::atomic<Desktop*>& Installed() {
    static std::atomic<Desktop*> desktop{nullptr};
    return desktop;
}

HeadlessDesktop& Fallback() {
    static HeadlessDesktop headless;
    return headless;
}

std::mutex& StderrLock() {
    static std::mutex m;
    return m;
}

} // namespace

int DefaultAnswer(unsigned flags) {
    static const int kOk[] = {IDOK};
    static const int kOkCancel[] = {IDOK, IDCANCEL};
    static const int kAbortRetryIgnore[] = {IDABORT, IDRETRY, IDIGNORE};
    static const int kYesNoCancel[] = {IDYES, IDNO, IDCANCEL};
    static const int kYesNo[] = {IDYES, IDNO};
    static const int kRetryCancel[] = {IDRETRY, IDCANCEL};
    const int* buttons = kOk;
    unsigned count = 1;
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
        buttons = kOkCancel, count = 2;
        break;
    case MB_ABORTRETRYIGNORE:
        buttons = kAbortRetryIgnore, count = 3;
        break;
    case MB_YESNOCANCEL:
        buttons = kYesNoCancel, count = 3;
        break;
    case MB_YESNO:
        buttons = kYesNo, count = 2;
        break;
    case MB_RETRYCANCEL:
        buttons = kRetryCancel, count = 2;
        break;
    default:
        break;
    }
    unsigned index = (flags & MB_DEFMASK) >> 8;
    // The default-button bits shift down to a zero-based index: MB_YESNO | MB_DEFBUTTON2 is 0x104,
    // so index 1 and IDNO. An index past the box's last button falls back to the first.
    return buttons[index < count ? index : 0];
}

Desktop::~Desktop() {
    // A desktop that goes away must not stay current.
    Desktop* self = this;
    // Clears the pointer only while it still names this object; a desktop installed since then
    // stays current.
    Installed().compare_exchange_strong(self, nullptr);
}

OsVersion Desktop::GetOsVersion() {
    return QueryOsVersion();
}

Desktop& CurrentDesktop() {
    Desktop* d = Installed().load();
    return d ? *d : Fallback();
}

Desktop* SetCurrentDesktop(Desktop* desktop) {
    // The fallback is stored as null, so a null returned here can be passed back later to restore
    // it.
    if (desktop == &Fallback()) desktop = nullptr;
    return Installed().exchange(desktop);
}

int HeadlessDesktop::MessageBox(const std::string& text, const std::optional<std::string>& caption,
                                unsigned flags) {
    std::lock_guard<std::mutex> g(StderrLock());
    std::fprintf(stderr, "[%s] %s\n", caption ? caption->c_str() : "Quarnel", text.c_str());
    std::fflush(stderr);
    return DefaultAnswer(flags);
}

std::optional<std::string> HeadlessDesktop::OpenFileDialog(const FileDialogOptions&) {
    return std::nullopt;
}

std::optional<std::string> HeadlessDesktop::SaveFileDialog(const FileDialogOptions&) {
    return std::nullopt;
}

void HeadlessDesktop::MessageBeep(unsigned) {}

void HeadlessDesktop::SetBusyCursor(bool) {}

} // namespace platform
