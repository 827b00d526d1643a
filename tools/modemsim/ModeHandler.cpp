/*
 * Ties each operating mode to its text name and to the handler object that runs it. ParseMode
 * finds a mode by comparing the text with what ModeName returns, so the spellings exist in one
 * place only. A handler made here is given the context by reference, and ModeHandler keeps that
 * reference, so the context must outlive it.
 */
#include "ModeHandler.h"

#include "BootLoaderMode.h"
#include "QtalMode.h"
#include "RsxMode.h"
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
    case SimMode::Qtal:
        return "qtal";
    case SimMode::RsxConfig:
        return "rsxconfig";
    case SimMode::RsxFirmware:
        return "rsxfirmware";
    case SimMode::RsxFactory:
        return "rsxfactory";
    }
    return "?";
}

bool ParseMode(const std::string& text, SimMode& mode) {
    // A new mode must be added to this list as well as to ModeName, or its name cannot be parsed.
    // When nothing matches, mode keeps its old value.
    for (SimMode m : {SimMode::BootLoader, SimMode::FastLoader, SimMode::Service, SimMode::Silent,
                      SimMode::Qtal, SimMode::RsxConfig, SimMode::RsxFirmware, SimMode::RsxFactory}) {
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
        // The fast loader is the boot loader class fixed at stage 2; the stage argument is ignored
        // here.
        return std::make_unique<BootLoaderMode>(context, 2, true);
    case SimMode::Service:
        return std::make_unique<ServiceMode>(context);
    case SimMode::Silent:
        return std::make_unique<SilentMode>(context);
    case SimMode::Qtal:
        return std::make_unique<QtalMode>(context);
    case SimMode::RsxConfig:
    case SimMode::RsxFirmware:
    case SimMode::RsxFactory:
        return std::make_unique<RsxMode>(context, mode);
    }
    // A value outside the enumeration still gets a handler, so the result is not null.
    return std::make_unique<SilentMode>(context);
}

} // namespace modemsim
