#pragma once
// The modem every benchmark measures against: the simulator on a pseudo-terminal,
// sending and receiving at the real line rate, mapped as one of the program's COM
// ports. For benchmarks that run the program's own workflows it also makes a private
// installation folder (copies of the sample data of the build) with a private
// settings store whose "path" names it, and removes both again at the end.
//
// The wire time of a stretch of the conversation is what the modem counted in
// between: every byte of both directions at ten bits per byte at its rate.
#include "Simulator.h"
#include "platform/Settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

namespace bench {

class PacedModem {
public:
    explicit PacedModem(modemsim::SimOptions options, int port = 1) : options_(std::move(options)), port_(port) {
        options_.pace = true;
    }
    ~PacedModem() {
        if (sim_) sim_->Stop();
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }
    PacedModem(const PacedModem&) = delete;
    PacedModem& operator=(const PacedModem&) = delete;

    // For short runs (before Start): the modem answers as fast as the
    // pseudo-terminal carries bytes.
    void Unpaced() { options_.pace = false; }

    // Starts the modem and maps it as the COM port; false (the reason on stderr)
    // when it cannot start.
    bool Start() {
        sim_ = std::make_unique<modemsim::Simulator>(options_);
        std::string error;
        if (!sim_->Start(&error)) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return false;
        }
        ::setenv(("QUARNEL_COM" + std::to_string(port_)).c_str(), sim_->SlavePath().c_str(), 1);
        return true;
    }
    modemsim::Simulator& Sim() { return *sim_; }
    int Port() const { return port_; }

    // A private installation folder holding copies of these files of the build's
    // sample data, with the settings store in it (QUARNEL_REGISTRY) and its "path"
    // set to the folder as the installation does. Empty when it cannot be made.
    std::string Install(std::initializer_list<const char*> files) {
        namespace fs = std::filesystem;
        std::error_code ec;
        folder_ = fs::temp_directory_path(ec) / ("quarnel-bench." + std::to_string(::getpid()));
        fs::create_directories(folder_, ec);
        for (const char* f : files) {
            if (!fs::copy_file(fs::path(DataDir()) / f, folder_ / f, fs::copy_options::overwrite_existing, ec)) {
                std::fprintf(stderr, "cannot copy %s from %s: %s\n", f, DataDir().c_str(), ec.message().c_str());
                return {};
            }
        }
        ::setenv("QUARNEL_REGISTRY", (folder_ / "registry.ini").c_str(), 1);
        platform::SettingsStore store;
        if (!store.OpenKey("Software\\Hadrel\\Quarnel\\2.0", true)) return {};
        store.WriteString("path", (folder_ / "").string());
        return (folder_ / "").string();
    }
    std::string Folder() const { return folder_.empty() ? std::string() : (folder_ / "").string(); }

    // The build's sample data (boot images, firmware, data files).
    static std::string DataDir() {
        if (const char* build = std::getenv("QUARNEL_BUILD_DIR"); build && *build) return std::string(build) + "/data";
        return QUARNEL_BENCH_DATA_DIR;
    }

private:
    modemsim::SimOptions options_;
    int port_;
    std::unique_ptr<modemsim::Simulator> sim_;
    std::filesystem::path folder_;
};

// Line time between two records, by rate: rate -> seconds of both directions.
inline std::map<int, double> WireSecondsByRate(const modemsim::SimRecord& before, const modemsim::SimRecord& after) {
    std::map<int, double> out;
    const auto add = [&](const std::map<int, std::uint64_t>& now, const std::map<int, std::uint64_t>& then) {
        for (const auto& [baud, n] : now) {
            const auto it = then.find(baud);
            const std::uint64_t d = n - (it == then.end() ? 0 : it->second);
            if (d && baud > 0) out[baud] += static_cast<double>(d) * 10.0 / baud;
        }
    };
    add(after.receivedAtBaud, before.receivedAtBaud);
    add(after.sentAtBaud, before.sentAtBaud);
    return out;
}

// " N at RATE" for each rate bytes of one direction crossed the line at.
inline std::string BytesByRate(const std::map<int, std::uint64_t>& now, const std::map<int, std::uint64_t>& then) {
    std::string s;
    for (const auto& [baud, n] : now) {
        const auto it = then.find(baud);
        const std::uint64_t d = n - (it == then.end() ? 0 : it->second);
        if (d) s += " " + std::to_string(d) + " at " + std::to_string(baud);
    }
    return s.empty() ? " none" : s;
}

// Both directions of a stretch, for the detail lines of a benchmark.
inline std::string TrafficLine(const modemsim::SimRecord& before, const modemsim::SimRecord& after) {
    return "bytes to the modem:" + BytesByRate(after.receivedAtBaud, before.receivedAtBaud) +
           "; from the modem:" + BytesByRate(after.sentAtBaud, before.sentAtBaud);
}

} // namespace bench
