#pragma once
// Files of a line folder that outlast a crash of the line: the old configurations
// kept by serial number, the backup a port's download leaves behind, and the
// names of the ports' folders.
#include <string>
#include <vector>

// Keeps `from` as `to` (a hard link where the folder can make one, else a copy) and
// forces it to the disk; never replaces a file of that name. False with the reason.
bool KeepFile(const std::string& from, const std::string& to, std::string& error);

// The port folder of the index-th port (from 1): the index keeps two ports apart
// whatever their names, the cleaned name tells which port it is ("01-ttyUSB0").
std::string PortFolderName(std::size_t index, const std::string& port);

// The file in a port folder that names the modem whose configuration its
// backup.rcf holds, written (and on the disk) before a download makes the backup.
constexpr const char* kBackupOwnerName = "backup-owner";
bool RecordBackupOwner(const std::string& portFolder, const std::string& serial, std::string& error);

// A backup.rcf left in a port folder (by a download that broke off, or a line that
// was killed in it) is filed in oldConfigs under the serial number of the modem it
// came from: as SERIAL.rcf when none is kept yet, else as SERIAL-backup-N.rcf; one
// whose modem is not known is kept as unknown-backup-N.rcf. The port's next modem
// can then be downloaded. What was done goes into `notes`; false with the reason
// when it cannot be filed (it then stays where it is). `mayBeOwn` false: the modem
// may have held the line's configuration when the backup was made, and the backup
// is never taken for the configuration it came with (always SERIAL-backup-N.rcf).
bool FileLeftoverBackup(const std::string& portFolder, const std::string& oldConfigs,
                        std::vector<std::string>& notes, std::string& error, bool mayBeOwn = true);

// SHA-256 of a file as 64 hex digits; "" when it cannot be read.
std::string FileSha256(const std::string& path);

// Why a serial number read from a modem cannot be a real one (empty, all zero, all
// bits set, characters that are not printable); "" when it can.
std::string ImplausibleSerial(const std::string& serial);
