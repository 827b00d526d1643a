#pragma once
// Line settings handed to a device's Setup; a plain record, always copied whole.
#include <cstdint>

struct PortSettings {
    std::uint8_t eventChar = 0;     // character that raises the event-character event; 0 = none
    std::uint32_t reserved1 = 0;
    std::uint32_t reserved2 = 0;
    std::uint32_t baudRate = 9600;
    std::uint8_t byteSize = 8;
    std::uint8_t parity = 0;        // 0 none, 1 odd, 2 even
    std::uint8_t stopBits = 0;      // 0 one, 1 one and a half, 2 two
    std::uint32_t accessPath = 2;   // 1 PC-card driver, 2 COM port
};

constexpr std::uint8_t NOPARITY = 0;
constexpr std::uint8_t ODDPARITY = 1;
constexpr std::uint8_t EVENPARITY = 2;
constexpr std::uint8_t ONESTOPBIT = 0;
constexpr std::uint8_t TWOSTOPBITS = 2;
