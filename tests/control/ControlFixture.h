#pragma once
// A modem control against the simulated modem on a pseudo-terminal, mapped as COM1.
#include "ComModem.h"
#include "ModemFiles.h"
#include "Simulator.h"
#include "config/ModemCfg.h"
#include "config/control/ModemRKxControl.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/File.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/Messages.h"
#include "protocol/ProtocolState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace controltest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An unset or empty variable falls back to the compiled-in default.
inline std::string BuildDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return (build && *build) ? build : QUARNEL_DEFAULT_BUILD_DIR;
}
inline std::string DataDir() {
    return BuildDir() + "/data";
}

using quarneltest::FilesOf;
using quarneltest::FilesOfVolumes;
using quarneltest::LineOf;

class ControlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProtocolStateForTesting();
        errors::ResetForTesting();
    }
    void TearDown() override {
        control.reset();
        if (sim) sim->Stop();
        ::unsetenv("QUARNEL_COM1");
        quarneltest::ForgetTheLines();
    }

    // A second call starts the new modem before the old one is destroyed.
    modemsim::Simulator& StartSim(modemsim::SimOptions options = {}) {
        sim = quarneltest::StartComModem(options);
        return *sim;
    }
    // The fixture keeps ownership, so the reference dies at the next call or control.reset().
    template <typename Control = ModemRKxControl> Control& MakeControl() {
        auto c = std::make_unique<Control>(DataDir());
        Control& ref = *c;
        ref.SetPortNumber(1);
        control = std::move(c);
        return ref;
    }

    std::unique_ptr<modemsim::Simulator> sim;
    std::unique_ptr<ModemRKxControl> control;
};

} // namespace controltest
