#pragma once
// The front end's help, written once and shown two ways: as the text of --help and
// as the manual page (roff) that the build installs.
#include <string>

// Exit codes of quarnel-cli.
enum CliExit : int {
    kExitOk = 0,      // every step succeeded
    kExitRefused = 1, // a step was refused before anything was written
    kExitUsage = 2,   // the command line is wrong
    kExitModem = 3,   // the port or the modem failed
    kExitFile = 4,    // a file could not be read or written, or is damaged
    kExitVerify = 5,  // what the modem holds failed verification
    kExitDiffers = 6, // diff, line --audit: the configurations differ
};

// The exit code for a failure reported with the system's error number `code`.
int ExitCodeForError(int code);

std::string CliVersionText();
std::string CliHelpText();
std::string CliManPage();
