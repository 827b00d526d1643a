#pragma once
// Error numbers travel to the innermost active error manager instead of being
// returned through every call level. A caller creates a manager on its stack, makes
// its calls and reads the first number reported.
#include <cstdint>

class ErrorMgr {
public:
    ErrorMgr();
    virtual ~ErrorMgr();
    ErrorMgr(const ErrorMgr&) = delete;
    ErrorMgr& operator=(const ErrorMgr&) = delete;

    // Keeps the first nonzero code; later reports do not replace it.
    virtual void Report(int code);
    int Error() const { return code_; }

protected:
    ErrorMgr* outer_;
    std::int32_t code_ = 0;
};

// Stores like ErrorMgr, then passes every report on to its outer manager.
class TransparentErrorMgr : public ErrorMgr {
public:
    void Report(int code) override;
};

// Report to the innermost manager; dropped when there is none.
void ReportError(int code);
// Reports the error number of a protocol result code (0 reports nothing) and
// returns the status unchanged.
int ReportStatus(int status);

namespace errors {
// The innermost manager, or null.
ErrorMgr* Innermost();
// For tests: forget every manager (used only when a test left one dangling).
void ResetForTesting();
// Error number for a protocol result code (0 for status 0).
int ErrorForStatus(int status);
} // namespace errors
