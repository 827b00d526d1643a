#pragma once
// Fixed Windows paths the program uses (such as "C:\Temp\JarFile.bin") live on
// this machine in a private folder of the process: created under the system's
// temporary folder with a random name and mode 0700 on first use, removed with
// its contents when the program ends.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "C:\Temp\JarFile.bin" -> "<private folder>/C/Temp/JarFile.bin", with the folders
// leading to the file created. Empty for a path that is not an absolute path with
// a drive letter, that holds "." or ".." parts, or when the folder cannot be made.
std::string MapFixedPath(std::string_view windowsPath);
// The private folder itself; empty when it cannot be created.
std::string PrivateFolder();
// The drive letter (upper case) and the parts of an absolute path with a drive letter;
// false for any other path, or one with empty, "." or ".." parts or a NUL.
bool SplitFixedPath(std::string_view windowsPath, char& drive, std::vector<std::string>& parts);

} // namespace platform
