#pragma once
// The messages the modem layers post to the main window, by what they mean.
#include "config/control/ModemControl.h" // EV_VALIDATING
#include "protocol/Protocol.h"           // the protocol engine's events

#include <cstdint>

namespace app {

using events::EV_BOOTING;
using events::EV_CONNECTION_LOST;
using events::EV_ERASING;
using events::EV_PREPARING;
using events::EV_PROGRESS;
using events::EV_PROGRESS_DONE;
using events::EV_PROGRESS_RESET;
using events::EV_VERIFYING;
using events::EV_WRITING;

// The binary-protocol library's steps: a step message after each unit of work, and
// the messages that set the range of the steps to come.
constexpr std::uint32_t EV_BIN_ERASE_STEP = 3025;
constexpr std::uint32_t EV_BIN_ERASE = 3026; // range of the erase, "Erasing flash memory"
constexpr std::uint32_t EV_BIN_WRITE_STEP = 3027;
constexpr std::uint32_t EV_BIN_WRITE = 3028; // range of the write, "Writing firmware"
constexpr std::uint32_t EV_BIN_RANGE_STEP = 3029;
constexpr std::uint32_t EV_BIN_RANGE = 3030; // range only, the status text stays

} // namespace app
