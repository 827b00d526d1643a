/*
 * Allocates a zeroed modem memory region without throwing; a failed allocation leaves Buffer()
 * null while Size() still gives the requested size.
 */
#include "protocol/VexaDisk.h"

#include <cstring>
#include <new>

VexaDisk::VexaDisk(std::uint32_t size, char driveLetter, std::uint32_t address)
    : buffer_(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]()), driveLetter_(driveLetter),
      size_(size), address_(address) {}

void VexaDisk::CopyFrom(const std::uint8_t* source) {
    if (buffer_ && source && size_ > 0) std::memcpy(buffer_.get(), source, size_);
}
