#pragma once
// The program's stored settings: text values under keys of the current user, such
// as "Software\Hadrel\Quarnel\2.0". A SettingsStore works like a registry handle:
// open one key, read and write its values, close it.
//
// Storage: one INI file, $QUARNEL_REGISTRY when set, else
// ~/.config/Hadrel/Quarnel/registry.ini. Each key is a section named by its full
// path with backslashes, each value a "name=text" line:
//
//     ; comment
//     [Software\Hadrel\Quarnel\2.0]
//     path=/opt/quarnel/
//     loadpath_rcf=C:\Data\ (trailing backslash kept)
//
// Key and value names compare without regard to ASCII case, as the program expects.
// Values are kept as they stand after the first '=' (backslashes included); a value
// cannot hold a line break. A key exists when it has a section or a key below it
// has one. The file is read afresh by every access and rewritten
// atomically (temporary file + rename) by every change. A missing or unreadable
// file holds no keys.
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// The platform's exception for a failed write of an open key.
// A key as it is stored and compared: without leading or trailing backslashes.
std::string NormaliseSettingsKey(std::string_view key);

class RegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SettingsStore {
public:
    SettingsStore() = default;
    ~SettingsStore() = default;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Opens the key; it is created only when `create` is true. False when the key
    // does not exist (or cannot be created).
    bool OpenKey(std::string_view key, bool create);
    void CloseKey();
    bool IsOpen() const { return !key_.empty(); }
    const std::string& CurrentKey() const { return key_; }

    // The value's text; empty when the value, the key or the file is missing.
    std::string ReadString(std::string_view name) const;
    bool ValueExists(std::string_view name) const;
    // Writes the value. Throws RegistryException "Failed to set data for 'name'"
    // when no key is open, the key is gone or the file cannot be written.
    void WriteString(std::string_view name, std::string_view value);
    bool DeleteValue(std::string_view name);

    // True when the key exists.
    static bool KeyExists(std::string_view key);
    // The file behind the store.
    static std::string StorePath();

private:
    std::string key_;
};

} // namespace platform
