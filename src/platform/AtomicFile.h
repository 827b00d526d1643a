#pragma once
// Files that a later step relies on (the configuration backup, saved data files)
// are never left half written under their real name: the bytes go to a temporary
// file in the same folder, are flushed to disk, and the temporary file is renamed
// over the target; then the folder itself is flushed so that the rename survives
// a power failure. A crash at any point leaves either the old file or the new one.
//
// The temporary file is "<name>.tmp" next to the target. One left over by a crash
// is never taken for the real file, and the next write removes and replaces it.
#include <string>
#include <string_view>

namespace platform {

// The name of the temporary file used while `path` is written.
std::string TemporaryPathFor(const std::string& path);

// Writes `bytes` as the whole content of `path`, replacing an older file. False
// when any step fails (the folder is missing or not writable, the disk is full...);
// the target is then untouched and no temporary file is left. `error`, when given,
// receives what the system said.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

} // namespace platform
