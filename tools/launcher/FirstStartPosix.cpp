// The first start on Linux: the boot images are linked into the user's folder, which
// only its owner may enter.
#include "FirstStart.h"
#include "FirstStartBackend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string SharedDataFolder() {
    std::error_code ec;
    if (const char* share = std::getenv("QUARNEL_SHARE"); share && *share)
        return fs::is_directory(share, ec) ? std::string(share) : std::string();
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path share = exe.parent_path().parent_path() / "share" / "quarnel";
    return fs::is_directory(share, ec) ? share.string() : std::string();
}

std::string UserInstallFolder() {
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return base + "/Hadrel/Quarnel";
}

namespace firststart {

char FolderSeparator() { return '/'; }

bool MakePrivate(const fs::path& folder, std::string* error) {
    ::chmod(folder.c_str(), 0700);
    if (::access(folder.c_str(), W_OK) != 0) {
        *error = folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PlaceFile(const fs::path& source, const fs::path& target, std::error_code& ec) {
    fs::create_symlink(source, target, ec);
}

// The samples stay in the shared installation (/usr/share/quarnel/samples).
bool CopiesFiles() { return false; }

} // namespace firststart
