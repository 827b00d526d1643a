/*
 * Turns a system error number into trimmed text that can be placed inside a longer message.
 */
#include "platform/win32/SystemErrorWin32.h"

#include <windows.h>

namespace platform::detail {

std::string SystemErrorText(unsigned long error) {
    char buf[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buf,
                                   sizeof buf, nullptr);
    // FormatMessageA returns 0 on failure, which leaves s empty and leads to the numbered
    // fallback.
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    if (s.empty()) s = "system error " + std::to_string(error);
    return s;
}

} // namespace platform::detail
