#pragma once
// The Java code of an RSx modem lies in its flash from 0x100000 on, in the 64 KB
// sectors 16 to 30; sector 31 holds a six-byte header that tells where it is.
#include <array>
#include <cstdint>
#include <string>

constexpr std::uint32_t kJavaCodeAddress = 0x100000;
constexpr std::uint32_t kJavaHeaderAddress = 0x1F0000;
constexpr std::uint32_t kFlashSectorBytes = 0x10000;
constexpr int kJavaFirstSector = 16;
constexpr int kJavaHeaderSector = 31;
// Sectors 16 to 30: the most Java code the modem takes.
constexpr std::uint32_t kMaxJavaBytes = 0xF0000;

// Where the header file is put together before it is programmed.
constexpr char kJavaHeaderFileName[] = "C:\\Temp\\JarFile.bin";

// The header for Java code of `length` bytes (1 .. kMaxJavaBytes): the start
// address and the address of the last byte, three bytes each, most significant first.
std::array<std::uint8_t, 6> JavaHeader(std::uint32_t length);

// Writes the header into `path`, replacing an older file. False when it fails.
bool WriteJavaHeaderFile(const std::string& path, std::uint32_t length);
