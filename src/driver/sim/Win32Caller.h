// A 32-bit client program on the simulated kernel: it owns a scratch area of guest memory and issues
// device I/O control requests to the driver with parameter blocks and buffers placed there.
#pragma once

#include "driver/Rpzvdd95Driver.h"
#include "driver/sim/SimKernel.h"

#include <cstdint>
#include <vector>

namespace rpzvdd::sim {

class Win32Caller {
public:
    // The scratch area holds the parameter block, the status word and `bufferSize` bytes of buffers.
    Win32Caller(SimKernel& kernel, Rpzvdd95Driver& driver, std::uint32_t bufferSize = 0x10000);

    // Guest address of the buffer area (for pointers inside parameter blocks).
    GuestAddr Buffer() const { return buffer_; }
    std::uint32_t BufferSize() const { return bufferSize_; }

    // Issues `code` with `block` as input buffer and a two-byte output buffer. Returns the call's
    // completion value; the status word (or 0xFFFF when none was written) goes to `status`.
    std::uint32_t Call(std::uint32_t code, const std::vector<std::uint8_t>& block, std::uint16_t& status);
    std::uint32_t Open();
    std::uint32_t Close();

private:
    static constexpr std::uint32_t kBlockSize = 1024;

    SimKernel& kernel_;
    Rpzvdd95Driver& driver_;
    GuestAddr block_, status_, buffer_;
    std::uint32_t bufferSize_;
};

} // namespace rpzvdd::sim
