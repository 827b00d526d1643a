#pragma once
// Which of the modem's two configuration volumes a file of a given name lives on.
class FileSys;

namespace cfgvol {
// 'A' or 'B'.
char DriveForName(const char* name);
// Deletes every file of fs that belongs on volume B.
void DeleteVolumeBFiles(FileSys& fs);
} // namespace cfgvol
