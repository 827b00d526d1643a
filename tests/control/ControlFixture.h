#pragma once
// A modem control against the simulated modem on a pseudo-terminal, mapped as COM1.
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

inline std::string BuildDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return (build && *build) ? build : QUARNEL_DEFAULT_BUILD_DIR;
}
inline std::string DataDir() {
    return BuildDir() + "/data";
}

// Every file of a file system: name -> contents.
inline std::map<std::string, std::string> FilesOf(FileSys& fs) {
    std::map<std::string, std::string> out;
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        std::string name = f->Name();
        std::string data;
        char buf[256];
        int n;
        while ((n = f->Read(buf, sizeof buf)) > 0)
            data.append(buf, static_cast<std::size_t>(n));
        out[name] = data;
    }
    return out;
}

// The files on a pair of volume images, as the control would mount them.
inline std::map<std::string, std::string> FilesOfVolumes(const Bytes& a, const Bytes& b,
                                                         int* error = nullptr) {
    ErrorMgr em;
    C7FileSys fs(a.data(), b.data());
    auto files = FilesOf(fs);
    if (error) *error = em.Error();
    return files;
}

// Line n (from 1) of a file's text.
inline std::string LineOf(const std::string& text, int n) {
    std::size_t pos = 0;
    for (int i = 1; i < n; ++i) {
        pos = text.find('\n', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    std::size_t end = text.find_first_of("\r\n", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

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
    }

    modemsim::Simulator& StartSim(modemsim::SimOptions options = {}) {
        options.eraseMs = 50;
        options.restartIdleMs = 300;
        sim = std::make_unique<modemsim::Simulator>(options);
        std::string error;
        EXPECT_TRUE(sim->Start(&error)) << error;
        ::setenv("QUARNEL_COM1", sim->SlavePath().c_str(), 1);
        return *sim;
    }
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
