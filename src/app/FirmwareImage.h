#pragma once
// A firmware file read whole for the binary-protocol library, which takes the
// image in one piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The image buffer the RSx firmware download works with.
constexpr std::size_t kFirmwareImageBytes = 1000000;

enum class ImageLoad { Ok, CannotRead, TooLarge };

// Reads the file into `image`. A file larger than `limit` is refused before
// anything is read, so no more than `limit` bytes are ever held.
ImageLoad LoadFileImage(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& image);
