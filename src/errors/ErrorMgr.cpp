#include "errors/ErrorMgr.h"

namespace {
// The one piece of state of the error reporting: the innermost manager. Each thread
// has its own chain, so that work on one thread (a soak lane, a simulator) never
// reports into a manager of another; reports are made on the caller's own thread.
thread_local ErrorMgr* g_innermost = nullptr;
} // namespace

ErrorMgr::ErrorMgr() : outer_(g_innermost) { g_innermost = this; }

ErrorMgr::~ErrorMgr() {
    if (g_innermost == this) g_innermost = outer_;
}

void ErrorMgr::Report(int code) {
    if (code_ == 0) code_ = code;
}

void TransparentErrorMgr::Report(int code) {
    ErrorMgr::Report(code);
    if (outer_) outer_->Report(code);
}

void ReportError(int code) {
    if (g_innermost) g_innermost->Report(code);
}

int ReportStatus(int status) {
    if (status != 0) ReportError(errors::ErrorForStatus(status));
    return status;
}

namespace errors {
ErrorMgr* Innermost() { return g_innermost; }
void ResetForTesting() { g_innermost = nullptr; }

int ErrorForStatus(int status) {
    switch (status) {
    case 0: return 0;
    case 1: return 11;
    case 2: return 3;
    case 3: return 13;
    case 4: return 15;
    case 5: return 9;
    case 6: return 25;
    case 7: return 16;
    default: return 13;
    }
}
} // namespace errors
