// Feeds arbitrary line bytes, at any of the rates the host uses, to the simulated
// modem in each of its modes: nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LineCodec.h"
#include "ModemEngine.h"

using namespace modemsim;

namespace {

ModemEngine& Engine() {
    static ModemEngine* engine = [] {
        SimOptions options;
        options.eraseMs = 0;
        options.restartIdleMs = 0;
        options.burstEvery = 3;
        options.faults.nakEvery = 7;
        auto* e = new ModemEngine(options);
        std::string error;
        e->Initialise(error);
        return e;
    }();
    return *engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ModemEngine& engine = Engine();
    engine.Record() = SimRecord{};
    const int bauds[] = {9600, 19200, 38400};
    const std::uint8_t selector = data[0];
    const SimMode modes[] = {SimMode::BootLoader,  SimMode::FastLoader, SimMode::Service,
                             SimMode::Silent,      SimMode::Qtal,       SimMode::RsxConfig,
                             SimMode::RsxFirmware, SimMode::RsxFactory};
    engine.SetMode(modes[selector % 8], (selector & 0x40) ? 2 : 1);
    const int baud = bauds[(selector >> 3) % 3];
    // Feed in pieces whose sizes come from the input, with ticks in between.
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t n = std::min<std::size_t>(size - pos, 1 + data[pos] % 64);
        engine.Receive(data + pos, n, baud);
        engine.Tick();
        pos += n;
    }
    ServicePacketParser parser;
    parser.Feed(data, size);
    std::string text;
    while (parser.Next(text) != ServicePacketParser::Result::None) {
    }
    return 0;
}
