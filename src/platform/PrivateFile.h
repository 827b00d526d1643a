#pragma once
// A file that only this process writes and reads: it lies in a folder of its own,
// made under the user's temporary folder with a name nobody can guess or take first
// (mode 0700 on POSIX; on Windows the user's own temporary folder, whose rights keep
// other accounts out), and goes with the object, folder and all.
//
// WriteAndHold puts the bytes in and then keeps the file open for reading only,
// until the object goes or Release: meanwhile nobody changes, replaces or removes
// it (Windows: the hold shares reading only; POSIX: the folder is the user's alone
// and the hold is read back against what was written). A program handing the path
// to a library that reads it (the Java header programmed into a modem) so gets the
// bytes it wrote, never a stale or foreign file of the same name.
#include <string>
#include <string_view>

namespace platform {

class PrivateFile {
public:
    // Makes the folder; Path() is empty when it cannot be made.
    explicit PrivateFile(std::string_view fileName);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::string& Path() const { return path_; }
    // Removes any file of that name first, writes `bytes` as its whole content and
    // keeps it open for reading only. False when any of it fails (no folder, a
    // full disk, a file that does not read back as written); `error`, when given,
    // receives what the system said.
    bool WriteAndHold(std::string_view bytes, std::string* error = nullptr);
    // Ends the hold; the file stays until the object goes.
    void Release();

private:
    std::string folder_;
    std::string path_;
    long long hold_ = -1; // the open file: a descriptor (POSIX) or a handle (Windows)
};

} // namespace platform
