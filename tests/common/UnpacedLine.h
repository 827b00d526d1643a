#pragma once
// The host and the simulated modem agree on the line. A modem that is not paced
// takes the bytes as fast as the pseudo-terminal carries them, and the host's port
// is told so (QUARNEL_UNPACED_LINES, in this process and the programs it starts):
// it then waits for no line time by its own count before a change of rate or at a
// drain, which on a real line the last bytes need. A paced modem's line is never
// named, so the tests of what pacing brings keep the real waits. Needs
// quarnel_modemsim_core.
#include "Simulator.h"

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace quarneltest {

inline constexpr const char* kUnpacedLinesVar = "QUARNEL_UNPACED_LINES";

// The list of these modems' lines that are unpaced (empty when none is).
inline std::string UnpacedLines(std::initializer_list<const modemsim::Simulator*> sims) {
    std::string list;
    for (const modemsim::Simulator* sim : sims) {
        if (!sim || sim->Paced() || sim->SlavePath().empty()) continue;
        if (!list.empty()) list += ',';
        list += sim->SlavePath();
    }
    return list;
}

// Names exactly these modems' unpaced lines to the host, in place of any named before
// (a line of an earlier test may be a paced one's now).
inline void AgreeOnTheLines(std::initializer_list<const modemsim::Simulator*> sims) {
    const std::string list = UnpacedLines(sims);
    if (list.empty())
        ::unsetenv(kUnpacedLinesVar);
    else
        ::setenv(kUnpacedLinesVar, list.c_str(), 1);
}

inline void ForgetTheLines() {
    ::unsetenv(kUnpacedLinesVar);
}

} // namespace quarneltest
