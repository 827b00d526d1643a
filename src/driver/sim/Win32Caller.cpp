/*
 * Sends device I/O control requests to the driver's ControlProc, with Call reusing one block and
 * one status word in guest memory, so a new request overwrites the last one's.
 */
#include "driver/sim/Win32Caller.h"

namespace rpzvdd::sim {

Win32Caller::Win32Caller(SimKernel& kernel, Rpzvdd95Driver& driver, std::uint32_t bufferSize)
    : kernel_(kernel), driver_(driver), block_(kernel.GuestAlloc(kBlockSize)), status_(kernel.GuestAlloc(2)),
      buffer_(kernel.GuestAlloc(bufferSize)), bufferSize_(bufferSize) {}

std::uint32_t Win32Caller::Call(std::uint32_t code, const std::vector<std::uint8_t>& block,
                                std::uint16_t& status) {
    DIOCParams p;
    p.ioControlCode = code;
    p.inBuffer = block_;
    p.inSize = static_cast<std::uint32_t>(block.size());
    // A longer block would run past the 1024 bytes reserved for it, so it fails here without
    // reaching the driver.
    if (block.size() > kBlockSize) {
        status = 0xFFFF;
        return DIOC_FAILED;
    }
    kernel_.Poke(block_, block);
    // Preset so that a status the driver leaves unwritten reads back as 0xFFFF, not as the
    // previous call's value.
    kernel_.PokeU16(status_, 0xFFFF);
    p.outBuffer = status_;
    p.outSize = 2;
    const std::uint32_t result = driver_.ControlProc(W32_DeviceIoControl, &p);
    status = kernel_.PeekU16(status_);
    return result;
}

std::uint32_t Win32Caller::Open() {
    DIOCParams p;
    p.ioControlCode = DIOC_OPEN;
    return driver_.ControlProc(W32_DeviceIoControl, &p);
}

std::uint32_t Win32Caller::Close() {
    DIOCParams p;
    p.ioControlCode = DIOC_CLOSEHANDLE;
    return driver_.ControlProc(W32_DeviceIoControl, &p);
}

} // namespace rpzvdd::sim
