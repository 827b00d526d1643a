// Mode descriptions and port names from any text: never a crash, and a description
// that is accepted gives line settings a port can be asked to apply.
#include "platform/CommPort.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::LineSettings s;
    s.eventChar = 0x55;
    if (platform::BuildLineSettings(text, s)) {
        if (s.baudRate == 0 || s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2 ||
            s.eventChar != 0x55)
            std::abort();
    }
    (void)platform::PortDevicePath(text);
    return 0;
}
