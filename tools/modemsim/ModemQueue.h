#pragma once
// The modems waiting to be put on a simulated port, one after another, as on a
// production line: each is described by a short spec of its own,
//
//   serial=12/34/100002,model=RKM80,model-byte=8,rad=100123,power-loss-after-bytes=600,
//   power-loss-mode=silent,keep-old-bytes,serial-unreadable,rad-at-restart=123456,silent,
//   volume-a=FILE,volume-b=FILE
//
// taking the rest (mode, pacing, timings) from the program's own options.
#include "SimOptions.h"

#include <deque>
#include <string>

namespace modemsim {

// Reads a spec over `base`; false with the reason in `error`.
bool ParseModemSpec(const std::string& spec, const SimOptions& base, SimOptions& out, std::string& error);

} // namespace modemsim
