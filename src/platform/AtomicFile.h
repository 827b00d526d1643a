#pragma once
// Files that a later step relies on (the configuration backup, saved data files)
// are never left half written under their real name: the bytes go to a temporary
// file in the same folder, are flushed to disk, and the temporary file is renamed
// over the target; then the folder itself is flushed so that the rename survives
// a power failure. A crash at any point leaves either the old file or the new one.
//
// The temporary file is "<name>.tmp" next to the target. One left over by a crash
// is never taken for the real file, and the next write removes and replaces it.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The steps a write is made of, in the order they are taken: the bytes written to
// the temporary file, that file synced to disk, the rename over the target, the
// folder synced. Each answers false when it fails (the folder's sync may fail on
// file systems that cannot sync a folder; the write still counts). Tests put a
// recorder in place of the system's own steps: a crash between two of them cannot
// be shown by killing a process.
class AtomicWriteSteps {
public:
    using FileHandle = std::intptr_t; // the temporary file, open for writing
    virtual ~AtomicWriteSteps() = default;
    virtual bool Write(FileHandle file, std::string_view bytes) = 0;
    virtual bool SyncFile(FileHandle file) = 0;
    virtual bool Rename(const std::string& from, const std::string& to) = 0;
    virtual bool SyncFolder(const std::string& folder) = 0;
};

// The system's own steps.
AtomicWriteSteps& SystemAtomicWriteSteps();
// Makes WriteFileAtomically take `steps` (null: the system's own again).
void SetAtomicWriteStepsForTesting(AtomicWriteSteps* steps);

// The name of the temporary file used while `path` is written.
std::string TemporaryPathFor(const std::string& path);

// Writes `bytes` as the whole content of `path`, replacing an older file. False
// when any step fails (the folder is missing or not writable, the disk is full...);
// the target is then untouched and no temporary file is left. `error`, when given,
// receives what the system said.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

} // namespace platform
