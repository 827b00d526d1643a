#pragma once
// Within the first start: what differs between the systems (file names in UTF-8,
// how a shared file gets into the user's folder, the folder's rights).
#include <filesystem>
#include <string>
#include <system_error>

namespace firststart {

// Paths from and to the program's UTF-8 text.
inline std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string TextOf(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The separator that ends "path".
char FolderSeparator();
// The folder is made the user's own; the error text when it cannot be written.
bool MakePrivate(const std::filesystem::path& folder, std::string* error);
// Puts the shared file `source` into the user's folder as `target`.
void PlaceFile(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& ec);
// Whether the shared files are copied (Windows; then the samples are copied too and
// the copies are kept fresh) rather than linked (Linux).
bool CopiesFiles();

} // namespace firststart
