#pragma once
// Line control the boot protocol needs besides the plain device: opening the port
// with settings, and changing the rate of the open line.
#include "protocol/PortSettings.h"

#include <cstdint>

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // 1 on success, 0 on failure.
    virtual int Setup(const PortSettings& settings) = 0;
    virtual bool SetLine(int baudRate, std::uint8_t parity, std::uint8_t byteSize, std::uint8_t stopBits) = 0;
};
