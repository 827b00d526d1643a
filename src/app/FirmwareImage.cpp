/*
 * Loads a file into memory in one piece, measuring it by a seek to its end before any space is
 * allocated.
 */
#include "app/FirmwareImage.h"

#include <fstream>

ImageLoad LoadFileImage(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& image) {
    image.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return ImageLoad::CannotRead;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg reports failure as -1, which the unsigned cast below would turn into a huge size.
    if (size < 0) return ImageLoad::CannotRead;
    if (static_cast<std::uint64_t>(size) > limit) return ImageLoad::TooLarge;
    in.seekg(0);
    image.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(image.data()), size)) {
        image.clear();
        return ImageLoad::CannotRead;
    }
    return ImageLoad::Ok;
}
