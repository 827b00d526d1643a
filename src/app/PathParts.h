#pragma once
// A chosen file's path taken apart as the window shows and remembers it: the folder
// (up to and including the last separator, "/" or "\") and the name after it.
#include <string>

namespace app {

inline std::string FolderPart(const std::string& path) {
    const std::size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

inline std::string NamePart(const std::string& path) {
    const std::size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

} // namespace app
