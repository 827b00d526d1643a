#pragma once
// A modem that neither listens nor answers (switched off, or hung).
#include "ModeHandler.h"

namespace modemsim {

class SilentMode : public ModeHandler {
public:
    using ModeHandler::ModeHandler;
    SimMode Mode() const override { return SimMode::Silent; }
    int Baud() const override { return 0; }
    void OnBytes(const std::uint8_t*, std::size_t) override {}
};

} // namespace modemsim
