#pragma once
// What the installer of the desktop program used to do, done on a user's first
// start: the user gets an installation folder of their own, writable, with the boot
// images of the shared installation put in (linked on Linux, copied on Windows,
// where the samples are copied too) and room for backup.rcf, and the settings key
// gets its "path" value naming it. An installation that already has a "path" is
// left as it stands: the program checks it itself when it starts.
#include <string>
#include <vector>

struct FirstStartResult {
    bool ok = false;
    bool created = false;            // "path" was missing and has been set
    std::string path;                // the installation folder ("path"), with a trailing separator
    std::vector<std::string> linked; // files put into the folder by this run
    std::string error;               // what went wrong, naming the file or folder
};

// The boot images an installation folder holds.
const std::vector<std::string>& BootImageNames();

// The shared installation's data folder. Linux: $QUARNEL_SHARE when set, else
// <folder of the running program>/../share/quarnel. Windows: $QUARNEL_SHARE when
// set, else the running program's own folder (images\ and samples\ beside it).
// Empty when it does not exist.
std::string SharedDataFolder();

// The folder a user's installation goes into. Linux: $XDG_DATA_HOME/Hadrel/Quarnel,
// else ~/.local/share/Hadrel/Quarnel. Windows: %LOCALAPPDATA%\Quarnel.
std::string UserInstallFolder();

// Sets the user up when "path" is missing or empty: creates the settings key and
// `folder` (owner-only), puts in every boot image of `imageFolder` and every file of
// `sampleFolder` (when given) that the folder does not hold yet, and writes "path".
// With "path" already set nothing changes, except that where files are copied
// (Windows) the copies still holding the bytes the program copied take the shared
// installation's new bytes after an upgrade (listed in `linked`); a copy the user
// changed stays.
FirstStartResult EnsureInstallation(const std::string& imageFolder, const std::string& folder,
                                    const std::string& sampleFolder = {});

// The first start as the installed programs make it: the shared installation's
// images (and on Windows its samples) into the user's folder.
FirstStartResult EnsureUserInstallation();
