/*
 * Accepts a name of 1 to 64 ASCII letters, digits, '_' or '-', whatever the locale, and refuses
 * others.
 */
#include "platform/SingleInstance.h"

namespace platform {

bool IsSafeInstanceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

} // namespace platform
