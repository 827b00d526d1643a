#pragma once
// The simulated modem on a pseudo-terminal as the serial port "COM 1" (through the
// QUARNEL_COM1 override), with the flash erase and the restart after a firmware
// download shortened for tests. Unless the options pace it, its line is named to the
// host as unpaced (UnpacedLine.h). Needs quarnel_modemsim_core.
#include "Simulator.h"
#include "UnpacedLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace quarneltest {

inline std::unique_ptr<modemsim::Simulator> StartComModem(modemsim::SimOptions options) {
    options.eraseMs = 50;
    options.restartIdleMs = 300;
    auto sim = std::make_unique<modemsim::Simulator>(options);
    std::string error;
    EXPECT_TRUE(sim->Start(&error)) << error;
    ::setenv("QUARNEL_COM1", sim->SlavePath().c_str(), 1);
    AgreeOnTheLines({sim.get()});
    return sim;
}

} // namespace quarneltest
