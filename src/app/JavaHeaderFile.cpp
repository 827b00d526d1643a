#include "app/JavaHeaderFile.h"

#include "platform/PrivateFile.h"

std::array<std::uint8_t, 6> JavaHeader(std::uint32_t length) {
    const std::uint32_t first = kJavaCodeAddress;
    // The end address is inclusive: length 0x20000 gives 0x11FFFF, stored as 11 FF FF.
    const std::uint32_t last = kJavaCodeAddress + length - 1;
    return {static_cast<std::uint8_t>(first >> 16), static_cast<std::uint8_t>(first >> 8),
            static_cast<std::uint8_t>(first),       static_cast<std::uint8_t>(last >> 16),
            static_cast<std::uint8_t>(last >> 8),   static_cast<std::uint8_t>(last)};
}

bool WriteJavaHeaderFile(platform::PrivateFile& file, std::uint32_t length) {
    const auto header = JavaHeader(length);
    return file.WriteAndHold(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}
