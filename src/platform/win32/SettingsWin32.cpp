// The stored settings on Windows: the registry itself, keys under
// HKEY_CURRENT_USER, values of type REG_SZ. Each access opens the key afresh, so a
// key removed meanwhile reads as empty and refuses writes. The program's text is
// UTF-8; the registry is reached through its wide calls, so a folder such as
// C:\Users\Łukasz\ is kept whatever the code page, and a value's size is asked in
// bytes of UTF-16 (a value that grows when turned into UTF-8 still fits).
//
// A process started with QUARNEL_REGISTRY (each worker of the production line gets
// the file of its port folder, as on Linux) keeps its settings apart from the
// operator's: its keys lie under a volatile key of their own,
// HKCU\Software\Hadrel\Quarnel\Workers\<hash of that name>\..., gone at logoff.
#include "platform/Settings.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <cstdint>
#include <vector>

namespace platform {
namespace {

std::wstring Wide(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string Utf8(const wchar_t* w, std::size_t len) {
    if (len == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
    return s;
}

// Registry calls below take C strings, which end at the first NUL: a name "a\0b" would act on the
// value "a". Such text is therefore refused before it gets there.
bool ValidText(std::string_view s) {
    for (char c : s)
        if (c == '\0') return false;
    return true;
}

constexpr const char* kWorkersKey = "Software\\Hadrel\\Quarnel\\Workers";

// The key all of this process's keys lie under: empty for the user's own settings.
std::string Root() {
    wchar_t buf[2048];
    const DWORD n = GetEnvironmentVariableW(L"QUARNEL_REGISTRY", buf, 2048);
    if (n == 0 || n >= 2048) return {};
    // FNV-1a over the name: a short, stable key name per worker.
    std::uint64_t h = 1469598103934665603ull;
    for (DWORD i = 0; i < n; ++i) {
        h ^= static_cast<std::uint16_t>(buf[i]);
        h *= 1099511628211ull;
    }
    char hex[17];
    for (int i = 15; i >= 0; --i, h >>= 4)
        hex[i] = "0123456789abcdef"[h & 15];
    hex[16] = '\0';
    return std::string(kWorkersKey) + "\\" + hex + "\\";
}

// The open key, or null.
HKEY Open(const std::string& key, REGSAM access) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(Root() + key).c_str(), 0, access, &h) != ERROR_SUCCESS) return nullptr;
    return h;
}

// The value's text when it is one (REG_SZ or REG_EXPAND_SZ, taken as it stands).
bool Query(const std::string& key, std::string_view name, std::string* text) {
    HKEY h = Open(key, KEY_QUERY_VALUE);
    if (!h) return false;
    const std::wstring n = Wide(name);
    DWORD type = 0;
    DWORD size = 0;
    LONG r = RegQueryValueExW(h, n.c_str(), nullptr, &type, nullptr, &size);
    bool ok = r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
    // The value may grow between the two calls: asked again (a few times) while the
    // buffer is too small.
    for (int attempt = 0; ok && text && attempt < 4; ++attempt) {
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
        r = RegQueryValueExW(h, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
        if (r == ERROR_MORE_DATA) {
            size = got;
            ok = attempt + 1 < 4;
            continue;
        }
        ok = r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
        if (ok) {
            std::size_t len = got / sizeof(wchar_t);
            if (len > buf.size() - 1) len = buf.size() - 1;
            while (len > 0 && buf[len - 1] == L'\0')
                --len;
            *text = Utf8(buf.data(), len);
        }
        break;
    }
    RegCloseKey(h);
    return ok;
}

} // namespace

std::string SettingsStore::StorePath() {
    const std::string root = Root();
    return root.empty() ? std::string("HKEY_CURRENT_USER") : "HKEY_CURRENT_USER\\" + root.substr(0, root.size() - 1);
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
    key_.clear();
    const std::string k = NormaliseSettingsKey(key);
    if (k.empty() || !ValidText(k)) return false;
    HKEY h = nullptr;
    const std::string root = Root();
    const std::wstring wk = Wide(root + k);
    LONG r = create ? RegCreateKeyExW(HKEY_CURRENT_USER, wk.c_str(), 0, nullptr,
                                      root.empty() ? REG_OPTION_NON_VOLATILE : REG_OPTION_VOLATILE,
                                      KEY_READ | KEY_WRITE, nullptr, &h, nullptr)
                    : RegOpenKeyExW(HKEY_CURRENT_USER, wk.c_str(), 0, KEY_READ, &h);
    if (r != ERROR_SUCCESS) return false;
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

void SettingsStore::WriteString(std::string_view name, std::string_view value) {
    bool ok = false;
    if (!key_.empty() && !name.empty() && ValidText(name) && ValidText(value)) {
        if (HKEY h = Open(key_, KEY_SET_VALUE)) {
            const std::wstring n = Wide(name);
            const std::wstring v = Wide(value);
            ok = RegSetValueExW(h, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
            RegCloseKey(h);
        }
    }
    if (!ok) throw RegistryException("Failed to set data for '" + std::string(name) + "'");
}

bool SettingsStore::DeleteValue(std::string_view name) {
    if (key_.empty() || !ValidText(name)) return false;
    HKEY h = Open(key_, KEY_SET_VALUE);
    if (!h) return false;
    const bool ok = RegDeleteValueW(h, Wide(name).c_str()) == ERROR_SUCCESS;
    RegCloseKey(h);
    return ok;
}

} // namespace platform
