#pragma once
// A modem memory region for a transfer: a buffer of size bytes, the drive letter of
// the configuration image it holds, and its address in the modem.
#include <cstdint>
#include <memory>

class VexaDisk {
public:
    VexaDisk(std::uint32_t size, char driveLetter, std::uint32_t address);

    // Copies size bytes from source (nothing when there is no buffer).
    void CopyFrom(const std::uint8_t* source);

    std::uint8_t* Buffer() { return buffer_.get(); }
    const std::uint8_t* Buffer() const { return buffer_.get(); }
    char DriveLetter() const { return driveLetter_; }
    std::uint32_t Size() const { return size_; }
    std::uint32_t Address() const { return address_; }

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    char driveLetter_;
    std::uint32_t size_;
    std::uint32_t address_;
};
