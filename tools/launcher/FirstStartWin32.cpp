// The first start on Windows: the program's folder (Program Files\Quarnel as
// installed, with images\ and samples\) is shared by every user of the PC and
// written only by the installer; each user gets %LOCALAPPDATA%\Quarnel\ with copies
// of the boot images and samples, the folder that "path" names and backup.rcf goes
// into. %LOCALAPPDATA% is the user's own already, so its rights stay as they are.
#include "FirstStart.h"
#include "FirstStartBackend.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring Environment(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(got < n ? got : 0);
    return v;
}

} // namespace

std::string SharedDataFolder() {
    std::error_code ec;
    if (const std::wstring share = Environment(L"QUARNEL_SHARE"); !share.empty())
        return fs::is_directory(fs::path(share), ec) ? Utf8(share) : std::string();
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            const fs::path folder = fs::path(std::wstring(buf.data(), n)).parent_path();
            // Only an installed program has its data beside it (the build's own
            // folder has none).
            return fs::is_directory(folder / L"images", ec) ? Utf8(folder.wstring()) : std::string();
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string UserInstallFolder() {
    std::wstring base = Environment(L"LOCALAPPDATA");
    if (base.empty()) {
        wchar_t folder[MAX_PATH] = {};
        if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return {};
        base = folder;
    }
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/'))
        base.pop_back();
    return Utf8(base + L"\\Quarnel");
}

namespace firststart {

char FolderSeparator() { return '\\'; }

bool MakePrivate(const fs::path& folder, std::string* error) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = TextOf(folder) + ": not a folder";
        return false;
    }
    return true;
}

// A copy: links need a right that ordinary users lack, and the user may replace a
// boot image by the maker's.
void PlaceFile(const fs::path& source, const fs::path& target, std::error_code& ec) {
    fs::copy_file(source, target, fs::copy_options::skip_existing, ec);
}

bool CopiesFiles() { return true; }

} // namespace firststart
