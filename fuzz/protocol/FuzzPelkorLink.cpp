// Arbitrary bytes from the line, delivered in pieces into the ring and parsed by the
// serial link, including the boot loader's answers.
#include "protocol/Link.h"
#include "protocol/PelkorFrame.h"
#include "protocol/ProtocolState.h"
#include "protocol/Vexa.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Stands in for the port: reads are served from a window of the fuzz input that the test moves
// forward, and writes claim full success.
class FuzzDevice : public Vexa {
public:
    FuzzDevice() : Vexa(0) {}
    int OpenDevice(int, int) override { return 1; }
    int CloseDevice() override { return 1; }
    int IsCardOpen() override { return 0; }
    int FlushDevice() override { return 0; }
    int SetTimeout(int) override { return 1; }
    // Gives what is left of the window when that is less than count, and 0 once it is used up.
    int ReadBytes(std::uint8_t* buffer, int count) override {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count), size - pos));
        std::memcpy(buffer, data + pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        return n;
    }
    int WriteBytes(const std::uint8_t*, int count) override { return count; }
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ResetProtocolStateForTesting();
    FuzzDevice dev;
    SerialPelkorLink link(dev);
    // Something is sent first, so the input arrives at a link that has already transmitted.
    link.Send(PelkorFrame("RM00000,0001:", 0));
    PelkorFrame frame;
    // The first byte chooses the piece size, so packets arrive split in many ways.
    const std::size_t piece = size ? (data[0] % 64) + 1 : 1;
    // The byte that chose the piece size is not fed to the link.
    std::size_t offset = size ? 1 : 0;
    while (offset < size) {
        const std::size_t n = std::min(piece, size - offset);
        dev.data = data + offset;
        dev.size = n;
        dev.pos = 0;
        link.Ring().Fill();
        offset += n;
        // At most 64 frames are taken per piece; a refused Receive ends the loop early.
        for (int i = 0; i < 64 && link.Receive(frame) == 0; ++i) {
            int len = 0;
            frame.Payload(len);
            frame.Arguments("DM", len);
            if (len < 0 || frame.Length() > PelkorFrame::kMaxCapacity) __builtin_trap();
        }
        link.ReceiveBootAck(frame);
        if (link.Ring().Count() >= SerialRing::kSize) __builtin_trap();
        // offset starts at 1, so pieces of 3 give 4, 7, 10, 13, 16 and retry at 16, while pieces
        // of 8 give 9, 17, 25 and can only retry after a shorter last piece.
        if ((offset & 7) == 0) {
            link.SetWaitTime(0);
            link.Retry();
        }
    }
    return 0;
}
