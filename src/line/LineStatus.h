#pragma once
// How a run of the production line, or one of its actions, ended. The program that
// runs the line turns it into its own exit code.
enum class LineStatus {
    Ok,          // every modem done, every port checked and matching
    Refused,     // refused before anything was written (the folder in use, ranges of another batch)
    BadOptions,  // what the line was given does not fit together (a port twice, no device)
    ModemFailed, // a port or a modem failed
    FileFailed,  // a file could not be read or written, or the pool cannot record
    Differs,     // the audit: a modem differs from its entry or its RAD number
};
