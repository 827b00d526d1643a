#pragma once
// The Java code of an RSx modem lies in its flash from 0x100000 on, in the 64 KB
// sectors 16 to 30; sector 31 holds a six-byte header that tells where it is.
#include <array>
#include <cstdint>
#include <string>

namespace platform {
class PrivateFile;
}

constexpr std::uint32_t kJavaCodeAddress = 0x100000;
constexpr std::uint32_t kJavaHeaderAddress = 0x1F0000;
constexpr std::uint32_t kFlashSectorBytes = 0x10000;
constexpr int kJavaFirstSector = 16;
constexpr int kJavaHeaderSector = 31;
// Sectors 16 to 30: the most Java code the modem takes.
constexpr std::uint32_t kMaxJavaBytes = 0xF0000;

// The header file, put together in a folder private to the process (never a
// folder shared with other users or kept from an earlier run) before it is
// programmed.
constexpr char kJavaHeaderFileName[] = "JarFile.bin";

// The header for Java code of `length` bytes (1 .. kMaxJavaBytes): the start
// address and the address of the last byte, three bytes each, most significant first.
std::array<std::uint8_t, 6> JavaHeader(std::uint32_t length);

// Writes the header into `file` (any older file of its name removed first) and
// keeps it open for reading only until the file is released. False when it fails.
bool WriteJavaHeaderFile(platform::PrivateFile& file, std::uint32_t length);
