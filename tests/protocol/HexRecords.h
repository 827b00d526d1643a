/*
 * Produces Intel HEX text and puts it into files for the tests to read. HexRecord formats and sums
 * one line; SegmentRecord and DataRecords build on it, and their strings are joined in file order,
 * with EndRecord last where a test wants one. Pattern supplies repeatable data, and TempFile
 * stores the finished text on disk for as long as the object lives.
 */
#pragma once
// Builders for hexadecimal record lines used by the boot and firmware tests.
#include "TempFolder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::string HexRecord(int type, std::uint32_t offset, const std::vector<std::uint8_t>& data,
                             bool lower = false) {
    char head[16];
    std::snprintf(head, sizeof head, lower ? ":%02x%04x%02x" : ":%02X%04X%02X",
                  static_cast<unsigned>(data.size()), offset & 0xFFFF, static_cast<unsigned>(type));
    std::string s = head;
    // Only the low byte of the sum is used later, so address bits above 16 do not disturb it.
    unsigned sum =
        static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + static_cast<unsigned>(type);
    for (auto b : data) {
        char t[4];
        std::snprintf(t, sizeof t, lower ? "%02x" : "%02X", b);
        s += t;
        sum += b;
    }
    char t[8];
    // The check byte brings the sum of the record to 0 modulo 256. Segment 0x1000 sums to 2 + 2 +
    // 0x10 = 0x14 and gives EC. The outer mask turns 0x100 into 00 when the sum is already 0.
    std::snprintf(t, sizeof t, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + t;
}

inline std::string SegmentRecord(std::uint16_t segment) {
    return HexRecord(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}

inline std::string EndRecord() {
    return ":00000001FF\r\n";
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    // i * 7 repeats every 256 bytes; adding i >> 8 makes neighbouring blocks differ, so data
    // misplaced by 256 is noticed.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return v;
}

// Records of `per` bytes covering data from address base.
inline std::string DataRecords(std::uint32_t base, const std::vector<std::uint8_t>& data, std::size_t per) {
    std::string s;
    for (std::size_t i = 0; i < data.size(); i += per) {
        std::vector<std::uint8_t> chunk(data.begin() + static_cast<long>(i),
                                        data.begin() + static_cast<long>(std::min(data.size(), i + per)));
        // The record keeps the low 16 bits of the address, so higher data needs a SegmentRecord
        // before it.
        s += HexRecord(0, base + static_cast<std::uint32_t>(i), chunk);
    }
    return s;
}

// A file in a temporary folder of its own, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& name = "")
        : path_(dir_ / (name.empty() ? "file.hex" : name)) {
        // Binary mode keeps "\r\n" and 0x1A exactly as given.
        if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }
    const std::string& Path() const { return path_; }
    std::string Dir() const { return dir_.Path().string(); }

private:
    // Must stay above path_, which is built from it.
    TempFolder dir_{"quarnel-proto"};
    std::string path_;
};
