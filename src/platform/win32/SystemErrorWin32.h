#pragma once
// Within the Windows backends: the system's own text for an error code.
#include <string>

namespace platform::detail {

// The system's message for a GetLastError() code, without its trailing full stop and
// line end ("system error N" when the system has none).
std::string SystemErrorText(unsigned long error);

// A failed step: "STEP: the system's text" in `error` (when given); always false.
inline bool StepFailed(std::string* error, const char* step, unsigned long err) {
    if (error) *error = std::string(step) + ": " + SystemErrorText(err);
    return false;
}

} // namespace platform::detail
