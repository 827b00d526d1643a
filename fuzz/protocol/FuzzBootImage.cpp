// Arbitrary boot image text loaded into the page store and cut into blocks.
#include "protocol/BootImage.h"
#include "protocol/ProtocolState.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ResetProtocolStateForTesting();
    boot b;
    if (!b.Init()) return 0;
    std::FILE* f = size ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb") : nullptr;
    b.UseImage(f);
    for (int i = 0; i < 100000 && !b.LoadRecord(); ++i) {
    }
    b.CloseImage();
    if (f) std::fclose(f);
    int blocks = 0;
    while (b.NextBlock()) {
        if (b.BlockLength() != 3 && b.BlockLength() != 259) __builtin_trap();
        if (++blocks > 2 * PageStore::kPages) __builtin_trap(); // every call makes progress
    }
    b.Release();
    return 0;
}
