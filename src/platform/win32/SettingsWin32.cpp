// The stored settings on Windows: the registry itself, keys under
// HKEY_CURRENT_USER, values of type REG_SZ. Each access opens the key afresh, so a
// key removed meanwhile reads as empty and refuses writes.
#include "platform/Settings.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <vector>

namespace platform {
namespace {

// Registry calls below take C strings, which end at the first NUL: a name "a\0b" would act on the
// value "a". Such text is therefore refused before it gets there.
bool ValidText(std::string_view s) {
    for (char c : s)
        if (c == '\0') return false;
    return true;
}

// The open key, or null.
HKEY Open(const std::string& key, REGSAM access) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, access, &h) != ERROR_SUCCESS) return nullptr;
    return h;
}

// The value's text when it is one (REG_SZ or REG_EXPAND_SZ, taken as it stands).
bool Query(const std::string& key, std::string_view name, std::string* text) {
    HKEY h = Open(key, KEY_QUERY_VALUE);
    if (!h) return false;
    const std::string n(name);
    DWORD type = 0;
    DWORD size = 0;
    // The first call fetches only type and size, so a value of another type is turned down before
    // its data is read, and a null text makes this a pure existence test.
    LONG r = RegQueryValueExA(h, n.c_str(), nullptr, &type, nullptr, &size);
    bool ok = r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
    if (ok && text) {
        // Registry strings may be stored without a terminating NUL, so the length comes from the
        // byte count and not from a search for the end.
        std::vector<char> buf(size + 1, '\0');
        DWORD got = size;
        // If the value has grown since its size was asked, this call fails and the value counts as
        // unreadable rather than being cut short.
        ok = RegQueryValueExA(h, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
             ERROR_SUCCESS;
        if (ok) {
            std::size_t len = got < buf.size() ? got : buf.size() - 1;
            // The stored size usually includes the terminator: "abc" gives got = 4, and this trims
            // len to 3.
            while (len > 0 && buf[len - 1] == '\0')
                --len;
            text->assign(buf.data(), len);
        }
    }
    RegCloseKey(h);
    return ok;
}

} // namespace

std::string SettingsStore::StorePath() {
    return "HKEY_CURRENT_USER";
}

bool SettingsStore::KeyExists(std::string_view key) {
    const std::string k = NormaliseSettingsKey(key);
    if (k.empty() || !ValidText(k)) return false;
    HKEY h = Open(k, KEY_READ);
    if (!h) return false;
    RegCloseKey(h);
    return true;
}

bool SettingsStore::OpenKey(std::string_view key, bool create) {
    // Cleared first, so a failed open leaves the store closed instead of still pointing at the
    // previous key.
    key_.clear();
    const std::string k = NormaliseSettingsKey(key);
    if (k.empty() || !ValidText(k)) return false;
    HKEY h = nullptr;
    LONG r = create ? RegCreateKeyExA(HKEY_CURRENT_USER, k.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_READ | KEY_WRITE, nullptr, &h, nullptr)
                    : RegOpenKeyExA(HKEY_CURRENT_USER, k.c_str(), 0, KEY_READ, &h);
    if (r != ERROR_SUCCESS) return false;
    // The handle only proved that the key can be opened; what the store keeps is the normalised
    // name.
    RegCloseKey(h);
    key_ = k;
    return true;
}

void SettingsStore::CloseKey() {
    key_.clear();
}

// A missing value, one of another type and a stored empty text all give an empty string;
// ValueExists tells the last from the others.
std::string SettingsStore::ReadString(std::string_view name) const {
    std::string text;
    if (key_.empty() || !ValidText(name) || !Query(key_, name, &text)) return {};
    return text;
}

bool SettingsStore::ValueExists(std::string_view name) const {
    return !key_.empty() && ValidText(name) && Query(key_, name, nullptr);
}

// Every refusal, from a closed store to a failed registry call, ends in the one exception below,
// thrown after the handle is closed.
void SettingsStore::WriteString(std::string_view name, std::string_view value) {
    bool ok = false;
    if (!key_.empty() && !name.empty() && ValidText(name) && ValidText(value)) {
        if (HKEY h = Open(key_, KEY_SET_VALUE)) {
            const std::string n(name);
            const std::string v(value);
            // REG_SZ data is written with its terminator, hence size + 1: "abc" takes 4 bytes.
            ok = RegSetValueExA(h, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>(v.size() + 1)) == ERROR_SUCCESS;
            RegCloseKey(h);
        }
    }
    if (!ok) throw RegistryException("Failed to set data for '" + std::string(name) + "'");
}

bool SettingsStore::DeleteValue(std::string_view name) {
    if (key_.empty() || !ValidText(name)) return false;
    HKEY h = Open(key_, KEY_SET_VALUE);
    if (!h) return false;
    const std::string n(name);
    const bool ok = RegDeleteValueA(h, n.c_str()) == ERROR_SUCCESS;
    RegCloseKey(h);
    return ok;
}

} // namespace platform
