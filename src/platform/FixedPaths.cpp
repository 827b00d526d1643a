// What every OS shares of the fixed paths: taking "C:\Temp\JarFile.bin" apart.
#include "platform/FixedPaths.h"

namespace platform {

bool SplitFixedPath(std::string_view windowsPath, char& drive, std::vector<std::string>& parts) {
    std::string_view p = windowsPath;
    parts.clear();
    // At least one character must follow the separator, so "C:\" alone is refused.
    if (p.size() < 4 || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) return false;
    drive = p[0];
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
    if (drive < 'A' || drive > 'Z') return false;
    std::string part;
    for (std::size_t i = 3; i <= p.size(); ++i) {
        // One step past the end counts as a separator, which pushes the last part: "c:\Temp\a.bin"
        // gives C, Temp, a.bin. A trailing separator therefore leaves an empty part and fails.
        char c = i < p.size() ? p[i] : '\\';
        if (c == '\\' || c == '/') {
            if (part.empty() || part == "." || part == "..") return false;
            parts.push_back(part);
            part.clear();
        } else if (c == '\0') {
            return false;
        } else {
            part += c;
        }
    }
    return !parts.empty();
}

} // namespace platform
