/*
 * Keeps named text values under backslash-separated keys in one ini-like file, and holds no copy
 * of it between calls. The public methods take the process-wide lock, load the whole file, search
 * it or change it in memory, and after a change write the whole file back. OpenKey only remembers
 * a normalised key in key_, and the value methods look that key up again in a freshly loaded
 * store, so they see changes made to the file in between. A successful OpenKey must come before
 * values can be read, written or deleted.
 */
#include "platform/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct Value {
    std::string name;
    std::string text;
};

struct Section {
    std::string key;
    std::vector<Value> values;
};

// The whole store as read from the file; lines that are not sections or values
// (comments, blank lines) are not kept.
using Store = std::vector<Section>;

// Serialises the accesses of this process (each one reads or rewrites the file).
std::mutex& StoreLock() {
    // Built on first use, which C++ makes thread-safe. The mutex is not recursive: the public
    // methods take it, while Load and Save run under it and must not lock again.
    static std::mutex m;
    return m;
}

// ASCII letters only, whatever the locale; bytes of accented UTF-8 letters pass unchanged, so
// names differing in the case of such letters stay distinct.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A line break inside a key, name or value would split its line in the file, and Load would read
// the rest as something else.
bool ValidText(std::string_view s) {
    for (char c : s)
        if (c == '\n' || c == '\r' || c == '\0') return false;
    return true;
}

bool ValidKey(std::string_view key) {
    return !key.empty() && ValidText(key) && key.find(']') == key.npos;
}

// Accepts only names that Load would give back unchanged: it splits at the first '=', takes a
// leading '[', ';' or '#' as a section or comment, and trims the spaces around a name.
bool ValidName(std::string_view name) {
    if (name.empty() || !ValidText(name) || name.find('=') != name.npos) return false;
    if (name.front() == '[' || name.front() == ';' || name.front() == '#') return false;
    return Trim(name).size() == name.size();
}

// Reads the file; nullopt when it is missing or cannot be read.
std::optional<Store> Load() {
    std::string path = SettingsStore::StorePath();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The check is made on the open descriptor, so it concerns the very file that is read below.
    // Directories, devices and files above 4 MiB count as unreadable.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4 * 1024 * 1024) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 4 * 1024 * 1024) break;
    }
    ::close(fd);

    Store store;
    // Points into store, whose push_back can move the sections; it is therefore set again straight
    // after a section is added.
    Section* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == text.npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = Trim(line);
        if (t.empty() || t.front() == ';' || t.front() == '#') continue;
        // A lone "[" fails the second test, so at least two characters are present and size() - 2
        // cannot wrap.
        if (t.front() == '[' && t.back() == ']') {
            std::string key = NormaliseSettingsKey(Trim(t.substr(1, t.size() - 2)));
            current = nullptr;
            // A section that appears twice in the file is merged into the first one, so
            // FindSection needs to look for one match only.
            for (Section& s : store)
                if (SameName(s.key, key)) current = &s;
            if (!current) {
                store.push_back(Section{key, {}});
                current = &store.back();
            }
            continue;
        }
        // Splits the untrimmed line, because spaces in a value count: "Name = a " gives the name
        // "Name" and the value " a ". Further '=' signs belong to the value.
        std::size_t eq = line.find('=');
        // Values before the first section have no key to belong to and are dropped, as are lines
        // without '='.
        if (!current || eq == line.npos) continue;
        std::string name(Trim(line.substr(0, eq)));
        std::string value(line.substr(eq + 1));
        bool replaced = false;
        // For a repeated name the last text wins, while the position and spelling of the first
        // stay.
        for (Value& v : current->values)
            if (SameName(v.name, name)) {
                v.text = value;
                replaced = true;
            }
        if (!replaced && !name.empty()) current->values.push_back(Value{name, value});
    }
    return store;
}

// Creates each folder above the file but not the last component: "/a/b/c.ini" makes "/a" and
// "/a/b". Starting at 1 skips the root slash.
bool MakeParents(const std::string& path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string dir = path.substr(0, i);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Writes the store to a temporary file next to the target and renames it over.
bool Save(const Store& store) {
    std::string path = SettingsStore::StorePath();
    if (!MakeParents(path)) return false;
    std::string text = "; Quarnel settings: [key path] sections with name=value lines\n";
    for (const Section& s : store) {
        text += "[" + s.key + "]\n";
        for (const Value& v : s.values)
            text += v.name + "=" + v.text + "\n";
    }
    // Being in the same folder keeps the rename within one file system, where it replaces the
    // target in one step. mkstemp writes the chosen name into the buffer, hence the writable,
    // null-terminated copy.
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // Sets the mode exactly, whatever the umask is.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from what was accepted.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename, or a power cut could leave the real name
    // on an incomplete file.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
    // On failure the previous settings file is still in place; only the temporary one goes.
    if (!ok) ::unlink(name.data());
    return ok;
}

// A key exists when it has a section of its own or a key below it has one (the
// folders of a path exist when something is stored in them).
bool HasKey(const Store& store, std::string_view key) {
    for (const Section& s : store) {
        if (SameName(s.key, key)) return true;
        // For the key "A\B" a section "a\b\c" matches, having a backslash at index 3, but "A\BC"
        // does not.
        if (s.key.size() > key.size() && s.key[key.size()] == '\\' &&
            SameName(std::string_view(s.key).substr(0, key.size()), key))
            return true;
    }
    return false;
}

Section* FindSection(Store& store, std::string_view key) {
    for (Section& s : store)
        if (SameName(s.key, key)) return &s;
    return nullptr;
}

} // namespace

// The environment is read at each call, and an empty variable counts as unset. With HOME=/h the
// result is "/h/.config/Hadrel/Quarnel/registry.ini".
std::string SettingsStore::StorePath() {
    const char* env = std::getenv("QUARNEL_REGISTRY");
    if (env && *env) return env;
    const char* home = std::getenv("HOME");
    std::string base = (home && *home) ? home : "/tmp";
    return base + "/.config/Hadrel/Quarnel/registry.ini";
}

bool SettingsStore::KeyExists(std::string_view key) {
    std::lock_guard<std::mutex> g(StoreLock());
    std::optional<Store> store = Load();
    return store && HasKey(*store, NormaliseSettingsKey(key));
}

bool SettingsStore::OpenKey(std::string_view key, bool create) {
    // Cleared first, so that a failed open leaves no key open rather than the previous one.
    key_.clear();
    std::string k = NormaliseSettingsKey(key);
    if (!ValidKey(k)) return false;
    std::lock_guard<std::mutex> g(StoreLock());
    std::optional<Store> store = Load();
    if (store && HasKey(*store, k)) {
        key_ = k;
        return true;
    }
    if (!create) return false;
    if (!store) {
        // A file that exists but cannot be read is not replaced by a new one.
        if (::access(StorePath().c_str(), F_OK) == 0) return false;
        store.emplace();
    }
    store->push_back(Section{k, {}});
    // The key becomes the open one only once its section is in the file.
    if (!Save(*store)) return false;
    key_ = k;
    return true;
}

void SettingsStore::CloseKey() {
    key_.clear();
}

// An empty result can mean a stored empty text, a missing value, no open key or an unreadable
// file; ValueExists tells the first from the others.
std::string SettingsStore::ReadString(std::string_view name) const {
    if (key_.empty()) return {};
    std::lock_guard<std::mutex> g(StoreLock());
    std::optional<Store> store = Load();
    if (!store) return {};
    Section* s = FindSection(*store, key_);
    if (!s) return {};
    for (const Value& v : s->values)
        if (SameName(v.name, name)) return v.text;
    return {};
}

bool SettingsStore::ValueExists(std::string_view name) const {
    if (key_.empty()) return false;
    std::lock_guard<std::mutex> g(StoreLock());
    std::optional<Store> store = Load();
    if (!store) return false;
    Section* s = FindSection(*store, key_);
    if (!s) return false;
    for (const Value& v : s->values)
        if (SameName(v.name, name)) return true;
    return false;
}

void SettingsStore::WriteString(std::string_view name, std::string_view value) {
    bool ok = false;
    if (!key_.empty() && ValidName(name) && ValidText(value)) {
        std::lock_guard<std::mutex> g(StoreLock());
        std::optional<Store> store = Load();
        Section* s = store ? FindSection(*store, key_) : nullptr;
        // The open key may exist only through a key below it and have no section yet. If it has
        // vanished from the file altogether, it is not created again and the write throws.
        if (!s && store && HasKey(*store, key_)) {
            store->push_back(Section{key_, {}});
            s = &store->back();
        }
        if (s) {
            bool replaced = false;
            for (Value& v : s->values)
                if (SameName(v.name, name)) {
                    v.text = std::string(value);
                    replaced = true;
                }
            if (!replaced) s->values.push_back(Value{std::string(name), std::string(value)});
            ok = Save(*store);
        }
    }
    if (!ok) throw RegistryException("Failed to set data for '" + std::string(name) + "'");
}

bool SettingsStore::DeleteValue(std::string_view name) {
    if (key_.empty()) return false;
    std::lock_guard<std::mutex> g(StoreLock());
    std::optional<Store> store = Load();
    Section* s = store ? FindSection(*store, key_) : nullptr;
    if (!s) return false;
    for (auto it = s->values.begin(); it != s->values.end(); ++it)
        if (SameName(it->name, name)) {
            // erase invalidates the iterator, so the loop must end here; Load leaves no second
            // value of the same name to look for.
            s->values.erase(it);
            return Save(*store);
        }
    return false;
}

} // namespace platform
