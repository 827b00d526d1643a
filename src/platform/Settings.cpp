#include "platform/Settings.h"

namespace platform {

std::string NormaliseSettingsKey(std::string_view key) {
    while (!key.empty() && key.front() == '\\')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\')
        key.remove_suffix(1);
    return std::string(key);
}

} // namespace platform
