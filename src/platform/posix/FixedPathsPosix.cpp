/*
 * Maps a drive-letter path to a file below a per-process temporary folder made on first use.
 * MapFixedPath splits the path, takes the root from PrivateFolder and creates each folder level in
 * turn, but not the final part. One static state holds the root, and its destructor deletes the
 * tree.
 */
#include "platform/FixedPaths.h"

#include "platform/SingleInstance.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct PrivateFolderState {
    std::mutex lock;
    std::string path;
    // A forked child inherits a copy of this state; the pid keeps it from deleting the folder.
    pid_t owner = 0;
    ~PrivateFolderState() {
        // Only the process that made the folder removes it.
        if (!path.empty() && owner == ::getpid()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

PrivateFolderState& State() {
    static PrivateFolderState s;
    return s;
}

} // namespace

std::string PrivateFolder() {
    PrivateFolderState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.path.empty()) return s.path;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    std::string tmpl = base + "/quarnel-files-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return {};
    s.path = name.data();
    s.owner = ::getpid();
    return s.path;
}

std::string MapFixedPath(std::string_view windowsPath) {
    char drive = 0;
    std::vector<std::string> parts;
    if (!SplitFixedPath(windowsPath, drive, parts)) return {};
    std::string folder = PrivateFolder();
    if (folder.empty()) return {};
    std::string path = folder + "/" + std::string(1, drive);
    if (!EnsurePrivateDir(path)) return {};
    // For drive C and parts a, b, f.txt this creates C/a and C/a/b; f.txt is only appended to the
    // result.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += "/" + parts[i];
        if (!EnsurePrivateDir(path)) return {};
    }
    return path + "/" + parts.back();
}

} // namespace platform
