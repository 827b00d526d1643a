// Arbitrary bytes and well-formed frames with arbitrary contents against the
// modem side; the memory model must stay within its bounds whatever comes.
#include "binprotocol/peer/BinPeer.h"

using namespace binprotocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static BinPeer* peer = new BinPeer();
    peer->Reset();
    if (size == 0) return 0;
    // First byte: the modem's mode.
    peer->SetDownloadMode(data[0] & 1 ? BinMode::FirmwareDownload : BinMode::ConfigDownload);
    peer->SetFactory(data[0] & 2, data[0] >> 4);
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t kind = data[at++];
        std::size_t n = at < size ? data[at++] : 0;
        if (kind & 0x80) n |= static_cast<std::size_t>(kind & 0x07) << 8; // long payloads too
        n = std::min(n, size - at);
        const std::span<const std::uint8_t> chunk(data + at, n);
        at += n;
        PeerOutput out;
        if ((kind & 0x60) == 0x60) {
            out = peer->Feed(chunk); // raw bytes
        } else {
            // A frame: command from the low bits of kind, payload the chunk.
            const auto f = EncodeFrame(static_cast<std::uint8_t>(kind & 0x1F), kind, chunk);
            out = peer->Feed(f);
        }
        if (out.newRate != 0 && out.newRate != peer->Rate()) __builtin_trap();
        if (kind == 0x40) peer->Elapse(kRateFallbackMs);
        if (peer->VolumeA().size() != kVolumeASize || peer->Flash().size() != kFlashSize) __builtin_trap();
    }
    return 0;
}
