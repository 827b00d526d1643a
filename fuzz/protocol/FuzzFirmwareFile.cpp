// Arbitrary firmware file text: validated as a download does, then cut into frames.
#include "protocol/FirmwareFile.h"
#include "protocol/PelkorFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!f) return 0;
    FirmwareReader r;
    r.Use(f);
    // Every pass builds a new frame, so the segment reached so far has to be carried over by hand.
    std::int32_t segment = 0;
    for (std::size_t frames = 0;; ++frames) {
        WM_Frame frame;
        frame.SetCapacity(512);
        frame.SetSegment(segment);
        const auto fill = r.FillFromFile(frame);
        if (frame.DataLength() < 0 || frame.DataLength() > 504) __builtin_trap();
        if (frame.DataLength() > 0 && frame.EndAddress() > FirmwareReader::kAddressLimit) __builtin_trap();
        // End may come together with a last filled frame; only an empty frame at End finishes the
        // loop.
        if (fill == FirmwareReader::Fill::End && frame.DataLength() == 0) break;
        if (frames > size + 1) __builtin_trap(); // each frame consumes at least one line
        segment = frame.Segment();
    }
    r.ReadToEnd();
    // The reader lets go of the stream before fclose ends it.
    r.Close();
    std::fclose(f);
    return 0;
}
