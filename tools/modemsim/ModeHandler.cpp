#include "ModeHandler.h"

#include "BootLoaderMode.h"
#include "ServiceMode.h"
#include "SilentMode.h"

namespace modemsim {

const char* ModeName(SimMode mode) {
    switch (mode) {
    case SimMode::BootLoader:
        return "boot";
    case SimMode::FastLoader:
        return "fastloader";
    case SimMode::Service:
        return "service";
    case SimMode::Silent:
        return "silent";
    }
    return "?";
}

bool ParseMode(const std::string& text, SimMode& mode) {
    for (SimMode m : {SimMode::BootLoader, SimMode::FastLoader, SimMode::Service, SimMode::Silent}) {
        if (text == ModeName(m)) {
            mode = m;
            return true;
        }
    }
    return false;
}

std::unique_ptr<ModeHandler> CreateModeHandler(SimMode mode, int stage, ModemContext& context) {
    switch (mode) {
    case SimMode::BootLoader:
        return std::make_unique<BootLoaderMode>(context, stage, false);
    case SimMode::FastLoader:
        return std::make_unique<BootLoaderMode>(context, 2, true);
    case SimMode::Service:
        return std::make_unique<ServiceMode>(context);
    case SimMode::Silent:
        return std::make_unique<SilentMode>(context);
    }
    return std::make_unique<SilentMode>(context);
}

} // namespace modemsim
