#include "FirstStart.h"

#include "FirstStartBackend.h"
#include "platform/Settings.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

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

// Where files are copied, the user's folder keeps a record of each copy the program
// made (name, size and a fingerprint of the bytes): a copy that still holds those
// bytes is the program's and is replaced when a new installation brings other
// bytes; one the user changed (a maker's boot image put in its place) stays.
constexpr const char* kCopiesRecord = ".copies";

struct Fingerprint {
    std::uintmax_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const Fingerprint&) const = default;
};

std::optional<Fingerprint> FingerprintOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Fingerprint f;
    f.hash = 1469598103934665603ull; // FNV-1a
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        const std::streamsize n = in.gcount();
        for (std::streamsize i = 0; i < n; ++i) {
            f.hash ^= static_cast<unsigned char>(buf[i]);
            f.hash *= 1099511628211ull;
        }
        f.size += static_cast<std::uintmax_t>(n);
    }
    if (in.bad()) return std::nullopt;
    return f;
}

using CopiesRecord = std::map<std::string, Fingerprint>;

CopiesRecord ReadCopies(const fs::path& dir) {
    CopiesRecord record;
    std::ifstream in(dir / kCopiesRecord);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        Fingerprint f;
        if (std::getline(fields, name, '\t') && fields >> f.size >> std::hex >> f.hash && !name.empty() &&
            name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..")
            record[name] = f;
    }
    return record;
}

void WriteCopies(const fs::path& dir, const CopiesRecord& record) {
    const fs::path temp = dir / (std::string(kCopiesRecord) + ".new");
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& [name, f] : record)
            out << name << '\t' << f.size << ' ' << std::hex << f.hash << std::dec << '\n';
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(temp, dir / kCopiesRecord, ec);
    if (ec) fs::remove(temp, ec);
}

// The shared file a copy comes from: the boot images from `imageFolder`, the rest
// from `sampleFolder`.
fs::path SourceOf(const std::string& name, const std::string& imageFolder, const std::string& sampleFolder) {
    for (const std::string& image : BootImageNames())
        if (image == name) return imageFolder.empty() ? fs::path() : PathOf(imageFolder) / PathOf(name);
    return sampleFolder.empty() ? fs::path() : PathOf(sampleFolder) / PathOf(name);
}

// After an upgrade: the copies still as the program made them take the new bytes.
void RefreshCopies(const fs::path& dir, const std::string& imageFolder, const std::string& sampleFolder,
                   std::vector<std::string>& refreshed) {
    CopiesRecord record = ReadCopies(dir);
    bool changed = false;
    std::error_code ec;
    for (auto& [name, made] : record) {
        const fs::path source = SourceOf(name, imageFolder, sampleFolder);
        const fs::path target = dir / PathOf(name);
        if (source.empty() || !fs::is_regular_file(source, ec)) continue;
        const std::optional<Fingerprint> now = FingerprintOf(target);
        const std::optional<Fingerprint> shipped = FingerprintOf(source);
        if (!now || !shipped || !(*now == made) || *shipped == made) continue;
        const fs::path temp = dir / PathOf(name + ".new");
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(temp, target, ec);
        if (ec) {
            fs::remove(temp, ec);
            continue;
        }
        made = *shipped;
        changed = true;
        refreshed.push_back(name);
    }
    if (changed) WriteCopies(dir, record);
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
                if (firststart::CopiesFiles()) RefreshCopies(PathOf(path), imageFolder, sampleFolder, r.linked);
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
        CopiesRecord copies = firststart::CopiesFiles() ? ReadCopies(dir) : CopiesRecord();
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
            if (firststart::CopiesFiles())
                if (const std::optional<Fingerprint> f = FingerprintOf(target)) copies[name] = *f;
            r.linked.push_back(name);
            return true;
        };
        if (!imageFolder.empty())
            for (const std::string& name : BootImageNames())
                if (!place(PathOf(imageFolder) / PathOf(name), name)) return r;
        if (!sampleFolder.empty() && firststart::CopiesFiles() && fs::is_directory(PathOf(sampleFolder), ec)) {
            for (const fs::directory_entry& e : fs::directory_iterator(PathOf(sampleFolder), ec))
                if (e.is_regular_file(ec) && !place(e.path(), TextOf(e.path().filename()))) return r;
        }
        if (firststart::CopiesFiles() && !copies.empty()) WriteCopies(dir, copies);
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
