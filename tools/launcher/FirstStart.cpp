/*
 * Finds the shared data and the user's own folder, then fills that folder and records it under the
 * settings key. The two folder helpers answer with an empty string when they find nothing usable,
 * and EnsureInstallation accepts such strings: without an image folder it links nothing, without a
 * target folder it reports an error. It writes "path" last, so a run that fails earlier leaves the
 * value as it was and the next start goes through the steps again.
 */
#include "FirstStart.h"

#include "platform/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsKey = "Software\\Hadrel\\Quarnel\\2.0";

std::string Trailing(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

} // namespace

const std::vector<std::string>& BootImageNames() {
    static const std::vector<std::string> names = {"BOOTSER.RAM", "DSYSTSER.RAM", "BOOTPCM.RAM",
                                                   "DSYSTPCM.RAM"};
    return names;
}

std::string SharedDataFolder() {
    std::error_code ec;
    // A QUARNEL_SHARE that is set is final: if it names no folder the result is empty, with no
    // fallback to the program's location.
    if (const char* share = std::getenv("QUARNEL_SHARE"); share && *share)
        return fs::is_directory(share, ec) ? std::string(share) : std::string();
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Two parents up from the binary: /opt/q/bin/quarnel-launch gives /opt/q/share/quarnel.
    const fs::path share = exe.parent_path().parent_path() / "share" / "quarnel";
    return fs::is_directory(share, ec) ? share.string() : std::string();
}

std::string UserInstallFolder() {
    std::string base;
    // A relative XDG_DATA_HOME is passed over and HOME is tried, since the result would otherwise
    // depend on the current folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return base + "/Hadrel/Quarnel";
}

FirstStartResult EnsureInstallation(const std::string& imageFolder, const std::string& folder) {
    FirstStartResult r;
    platform::SettingsStore store;
    try {
        if (store.OpenKey(kSettingsKey, false)) {
            const std::string path = store.ReadString("path");
            if (!path.empty()) {
                r.ok = true;
                r.path = path;
                return r;
            }
        }
        if (folder.empty()) {
            r.error = "no folder for the installation (HOME is not set)";
            return r;
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            r.error = folder + ": " + (ec ? ec.message() : std::string("not a folder"));
            return r;
        }
        ::chmod(folder.c_str(), 0700);
        if (::access(folder.c_str(), W_OK) != 0) {
            r.error = folder + ": " + std::strerror(errno);
            return r;
        }
        // The boot images: linked in, unless the folder has its own (a maker's
        // image put in by hand stays).
        for (const std::string& name : BootImageNames()) {
            const fs::path target = fs::path(imageFolder) / name;
            const fs::path link = fs::path(folder) / name;
            if (imageFolder.empty() || !fs::exists(target, ec)) continue;
            // symlink_status does not follow the link, so a dangling link counts as present and is
            // kept; create_symlink would fail on it.
            if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) continue;
            fs::create_symlink(target, link, ec);
            if (ec) {
                r.error = link.string() + ": " + ec.message();
                return r;
            }
            r.linked.push_back(name);
        }
        // The key is already open when the first OpenKey found it but "path" was empty; it is
        // created just when that call failed.
        if (!store.IsOpen() && !store.OpenKey(kSettingsKey, true)) {
            r.error = platform::SettingsStore::StorePath() + ": the settings cannot be written";
            return r;
        }
        r.path = Trailing(folder);
        store.WriteString("path", r.path);
    } catch (const platform::RegistryException& e) {
        r.error = platform::SettingsStore::StorePath() + ": " + e.what();
        return r;
    }
    r.ok = true;
    r.created = true;
    return r;
}
