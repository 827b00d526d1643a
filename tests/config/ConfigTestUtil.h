#pragma once
// Small helpers for building and inspecting configuration file sets in tests.
#include "diskfs/MemFileSys.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cfgtest {

inline void PutFile(FileSys& fs, const char* name, const std::string& contents) {
    File* f = fs.OpenWrite(name);
    if (!f) return;
    if (!contents.empty()) f->Write(contents.data(), static_cast<int>(contents.size()));
    f->Close();
}

// The whole contents of a file, or "<none>" when there is no such file.
inline std::string FileText(FileSys& fs, const char* name) {
    File* f = fs.OpenRead(name);
    if (!f) return "<none>";
    std::string out;
    char buf[64];
    int n;
    while ((n = f->Read(buf, sizeof buf)) > 0)
        out.append(buf, n);
    f->Close();
    return out;
}

inline bool HasFile(FileSys& fs, const char* name) {
    File* f = fs.OpenRead(name);
    if (!f) return false;
    f->Close();
    return true;
}

inline std::vector<std::string> FileNames(FileSys& fs) {
    std::vector<std::string> names;
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f))
        names.push_back(f->Name());
    return names;
}

inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

inline std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// The bytes of a fixture file written as hex byte pairs ('#' starts a comment).
inline std::string LoadHexFixture(const char* name) {
    std::ifstream in(std::string(QUARNEL_CONFIG_FIXTURES) + "/" + name);
    std::string out, line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
    }
    return out;
}

} // namespace cfgtest
