// Feeds arbitrary line bytes to the simulated modem's boot loader and service image
// (and through the wrong-baud line model): nothing may crash, hang or grow without
// bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LineCodec.h"
#include "ModeHandler.h"
#include "ModemMemory.h"

using namespace modemsim;

namespace {

class FuzzContext : public ModemContext {
public:
    FuzzContext() {
        std::string error;
        memory_.Initialise(options_, error);
        options_.eraseMs = 0;
        options_.restartIdleMs = 0;
        record_.modes.push_back(SimMode::Service);
    }
    void Reply(const Bytes& bytes) override { sent_ += bytes.size(); }
    CommandFaults BeginCommand() override {
        CommandFaults f;
        f.nak = (++commands_ % 7) == 0;
        return f;
    }
    bool WriteBudget(std::size_t n, std::size_t& allowed) override {
        allowed = n;
        return false;
    }
    void PowerLoss() override { switched_ = true; }
    void SwitchMode(SimMode, int) override { switched_ = true; }
    bool SwitchPending() const override { return switched_; }
    ModemMemory& Memory() override { return memory_; }
    void MemoryChanged() override {}
    SimRecord& Record() override {
        // Keep the record small across iterations.
        if (record_.commands.size() > 1000) record_.commands.clear();
        if (record_.bootPages.size() > 1000) record_.bootPages.clear();
        if (record_.writes.size() > 1000) record_.writes.clear();
        return record_;
    }
    const SimOptions& Options() const override { return options_; }
    Clock::time_point Now() const override { return Clock::now(); }

    bool switched_ = false;

private:
    SimOptions options_;
    ModemMemory memory_;
    SimRecord record_;
    std::size_t sent_ = 0;
    int commands_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzContext context;
    if (size < 1) return 0;
    const int bauds[] = {9600, 19200, 38400};
    const std::uint8_t selector = data[0];
    Bytes rest(data + 1, data + size);
    rest = GarbleForBaud(rest, bauds[selector % 3], bauds[(selector / 3) % 3]);

    context.switched_ = false;
    SimMode mode = (selector & 0x10) ? SimMode::Service : SimMode::BootLoader;
    auto handler = CreateModeHandler(mode, (selector & 0x20) ? 2 : 1, context);
    // Feed in pieces whose sizes come from the input, with ticks in between.
    std::size_t pos = 0;
    while (pos < rest.size() && !context.switched_) {
        const std::size_t n = std::min<std::size_t>(rest.size() - pos, 1 + rest[pos] % 64);
        handler->OnBytes(rest.data() + pos, n);
        handler->OnTick();
        pos += n;
    }
    ServicePacketParser parser;
    parser.Feed(data, size);
    std::string text;
    while (parser.Next(text) != ServicePacketParser::Result::None) {
    }
    return 0;
}
