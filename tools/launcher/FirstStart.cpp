#include "FirstStart.h"

#include "FirstStartBackend.h"
#include "platform/Settings.h"

#include <filesystem>

namespace fs = std::filesystem;
using firststart::PathOf;
using firststart::TextOf;

namespace {

constexpr const char* kSettingsKey = "Software\\Hadrel\\Quarnel\\2.0";

std::string Trailing(std::string folder) {
    const char sep = firststart::FolderSeparator();
    if (folder.empty() || (folder.back() != sep && folder.back() != '/')) folder += sep;
    return folder;
}

} // namespace

const std::vector<std::string>& BootImageNames() {
    static const std::vector<std::string> names = {"BOOTSER.RAM", "DSYSTSER.RAM", "BOOTPCM.RAM",
                                                   "DSYSTPCM.RAM"};
    return names;
}

FirstStartResult EnsureInstallation(const std::string& imageFolder, const std::string& folder,
                                    const std::string& sampleFolder) {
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
        const fs::path dir = PathOf(folder);
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            r.error = folder + ": " + (ec ? ec.message() : std::string("not a folder"));
            return r;
        }
        if (!firststart::MakePrivate(dir, &r.error)) return r;
        // The shared files: put in, unless the folder has its own (a maker's image
        // or a data file put in by hand stays).
        auto place = [&](const fs::path& source, const std::string& name) {
            const fs::path target = dir / PathOf(name);
            if (!fs::is_regular_file(source, ec)) return true;
            if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return true;
            firststart::PlaceFile(source, target, ec);
            if (ec) {
                r.error = TextOf(target) + ": " + ec.message();
                return false;
            }
            r.linked.push_back(name);
            return true;
        };
        if (!imageFolder.empty())
            for (const std::string& name : BootImageNames())
                if (!place(PathOf(imageFolder) / PathOf(name), name)) return r;
        if (!sampleFolder.empty() && firststart::PlacesSamples() && fs::is_directory(PathOf(sampleFolder), ec)) {
            for (const fs::directory_entry& e : fs::directory_iterator(PathOf(sampleFolder), ec))
                if (e.is_regular_file(ec) && !place(e.path(), TextOf(e.path().filename()))) return r;
        }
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

FirstStartResult EnsureUserInstallation() {
    const std::string share = SharedDataFolder();
    if (share.empty()) {
        FirstStartResult r;
        r.error = "no shared installation to set the user up from";
        return r;
    }
    const fs::path base = PathOf(share);
    return EnsureInstallation(TextOf(base / "images"), UserInstallFolder(), TextOf(base / "samples"));
}
