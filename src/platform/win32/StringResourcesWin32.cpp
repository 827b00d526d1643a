// The string table of the running program's resources (quarnel.exe has one; the
// command line and the tests do not). Texts are loaded once and kept.
#include "platform/StringResources.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform::detail {

const char* ResourceText(unsigned id) {
    static std::mutex lock;
    static std::map<unsigned, std::optional<std::string>> loaded;
    std::lock_guard<std::mutex> g(lock);
    auto it = loaded.find(id);
    if (it == loaded.end()) {
        std::optional<std::string> text;
        const wchar_t* resource = nullptr;
        // With a zero length the system hands out the resource itself, not a copy.
        const int n = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&resource), 0);
        if (n > 0 && resource) {
            const int bytes = WideCharToMultiByte(CP_ACP, 0, resource, n, nullptr, 0, nullptr, nullptr);
            std::string s(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
            if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, resource, n, s.data(), bytes, nullptr, nullptr);
            text = std::move(s);
        }
        it = loaded.emplace(id, std::move(text)).first;
    }
    return it->second ? it->second->c_str() : nullptr;
}

} // namespace platform::detail
