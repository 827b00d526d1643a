#pragma once
// What a test reads back from a modem or a folder: the files of a file system or of
// a pair of volume images (name -> contents), a line of a file's text, a whole file.
#include "diskfs/C7FileSys.h"
#include "diskfs/File.h"
#include "errors/ErrorMgr.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quarneltest {

// Every file of a file system: name -> contents.
inline std::map<std::string, std::string> FilesOf(FileSys& fs) {
    std::map<std::string, std::string> out;
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        std::string name = f->Name();
        std::string data;
        char buf[256];
        int n;
        while ((n = f->Read(buf, sizeof buf)) > 0)
            data.append(buf, static_cast<std::size_t>(n));
        out[name] = data;
    }
    return out;
}

// The files on a pair of volume images, as a modem control would mount them; the
// first error the volume engine reported goes to `error`.
inline std::map<std::string, std::string> FilesOfVolumes(const std::vector<std::uint8_t>& a,
                                                         const std::vector<std::uint8_t>& b, int* error = nullptr) {
    ErrorMgr em;
    C7FileSys fs(a.data(), b.data());
    auto files = FilesOf(fs);
    if (error) *error = em.Error();
    return files;
}

// Line n (from 1) of a file's text, without its line end.
inline std::string LineOf(const std::string& text, int n) {
    std::size_t pos = 0;
    for (int i = 1; i < n; ++i) {
        pos = text.find('\n', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    std::size_t end = text.find_first_of("\r\n", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// A whole file's bytes.
inline std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace quarneltest
