#pragma once
// A workshop for the production line's tests: ports with a simulated modem socket
// each (a pseudo-terminal), and a stock of modems that are put on and taken away,
// each keeping its memory while it lies on the bench. The workshop knows what every
// modem holds at any moment (its own configuration's name and RAD number), and what
// it came with.
#include "Simulator.h"

#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quarneltest {

// What a configuration holds.
struct Held {
    std::optional<long> rad;
    std::string name;
    bool operator==(const Held& o) const { return rad == o.rad && name == o.name; }
};

inline Held HeldBy(ModemRPxCfg& cfg) {
    Held h;
    OwnRADParam rad;
    if (cfg.Files() && rad.LoadFromFiles(*cfg.Files()) == 0) h.rad = static_cast<long>(rad.Value());
    ConfNameParam name;
    cfg.LoadParam(name);
    h.name = name.Text();
    return h;
}

inline Held HeldInVolumes(modemsim::Bytes a, modemsim::Bytes b) {
    ErrorMgr em;
    C7FileSys volumes(a.data(), b.data());
    ModemRPxCfg cfg(volumes);
    return HeldBy(cfg);
}

// A data file's entry for a model and family, or its first entry (a kept
// configuration) without them, if it reads.
inline std::optional<Held> HeldInDataFile(const std::filesystem::path& path, int model = 0, int family = 0) {
    CfgFileStream s(path.c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) return std::nullopt;
    ErrorMgr em;
    CompoundCfg c;
    c.ReadFrom(s);
    if (em.Error() || c.Count() == 0) return std::nullopt;
    if (model) {
        ModemRPxCfg entry;
        c.Select(entry, static_cast<std::uint8_t>(model), static_cast<std::uint8_t>(family));
        if (em.Error()) return std::nullopt;
        return HeldBy(entry);
    }
    return HeldBy(c.Entry(0));
}

inline std::string SlurpFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string SerialNumberText(long c, int a = 12, int b = 34) {
    char text[32];
    std::snprintf(text, sizeof text, "%03d/%02d/%06ld", a, b, c);
    return text;
}

// A modem of the workshop's kind: quick to erase and restart.
inline modemsim::SimOptions QuickModem(long serialC, const std::string& model = "RKM60") {
    modemsim::SimOptions o;
    o.eraseMs = 50;
    o.restartIdleMs = 300;
    o.serialC = serialC;
    o.model = model;
    return o;
}

class Workshop {
public:
    struct Modem {
        modemsim::SimOptions options;
        std::string serial;
        std::optional<Held> cameWith; // known once it was first put on
        int port = -1;                // the port it is on; -1 on the bench
        bool saved = false;           // its memory lies in the files below
        std::filesystem::path volumeA, volumeB;
        std::string confName;         // its own configuration's name ("": the simulator's)
        std::filesystem::path ownA, ownB; // what it came with, where it has a name of its own
    };

    // bench: where the memory of modems taken away is kept.
    explicit Workshop(std::filesystem::path bench) : bench_(std::move(bench)) {
        std::filesystem::create_directories(bench_);
    }
    ~Workshop() {
        for (auto& p : ports_)
            p->Stop();
    }

    // A port with its socket empty; false with the reason.
    bool AddPort(std::string& error) {
        modemsim::SimOptions o;
        auto sim = std::make_unique<modemsim::Simulator>(o);
        if (!sim->Start(&error)) return false;
        sim->TakeModemAway();
        ports_.push_back(std::move(sim));
        onPort_.push_back(-1);
        return true;
    }
    // A modem for the stock (quick to erase and restart); its index.
    // confName: the name of the configuration it comes with, so that one modem's
    // configuration cannot pass for another's.
    std::size_t AddModem(long serialC, const std::string& model = "RKM60", const std::string& confName = {}) {
        Modem m;
        m.options = QuickModem(serialC, model);
        m.serial = SerialNumberText(serialC, m.options.serialA, m.options.serialB);
        const std::string base = std::to_string(modems_.size()) + "-" + std::to_string(serialC);
        m.volumeA = bench_ / (base + ".a");
        m.volumeB = bench_ / (base + ".b");
        m.confName = confName;
        if (!confName.empty()) {
            m.ownA = bench_ / (base + ".own.a");
            m.ownB = bench_ / (base + ".own.b");
        }
        modems_.push_back(m);
        return modems_.size() - 1;
    }

    std::size_t Ports() const { return ports_.size(); }
    std::size_t Modems() const { return modems_.size(); }
    modemsim::Simulator& Port(std::size_t i) { return *ports_[i]; }
    const Modem& ModemAt(std::size_t i) const { return modems_[i]; }
    // The modem on a port, or -1.
    int OnPort(std::size_t port) const { return onPort_[port]; }

    // Puts a modem from the bench on an empty port, with its memory as it was.
    bool Put(std::size_t modem, std::size_t port, std::string& error) {
        Modem& m = modems_[modem];
        if (m.port >= 0 || onPort_[port] >= 0) {
            error = "not on the bench, or the port is taken";
            return false;
        }
        if (!m.saved && !m.confName.empty() && !std::filesystem::exists(m.ownA) && !MakeOwn(m, port, error))
            return false;
        if (!m.saved && !m.confName.empty()) {
            std::filesystem::copy_file(m.ownA, m.volumeA, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(m.ownB, m.volumeB, std::filesystem::copy_options::overwrite_existing);
            m.saved = true;
        }
        modemsim::SimOptions o = m.options;
        if (m.saved) {
            o.volumeAFile = m.volumeA.string();
            o.volumeBFile = m.volumeB.string();
        }
        if (!ports_[port]->PutModem(o, &error)) return false;
        m.port = static_cast<int>(port);
        onPort_[port] = static_cast<int>(modem);
        if (!m.cameWith) m.cameWith = HeldInVolumes(ports_[port]->VolumeA(), ports_[port]->VolumeB());
        return true;
    }
    // Takes the modem of a port to the bench (at any moment: also in the middle of
    // a write); its memory goes with it.
    void TakeAway(std::size_t port) {
        const int modem = onPort_[port];
        if (modem < 0) return;
        Modem& m = modems_[static_cast<std::size_t>(modem)];
        const modemsim::Bytes a = ports_[port]->VolumeA(), b = ports_[port]->VolumeB();
        ports_[port]->TakeModemAway();
        std::ofstream(m.volumeA, std::ios::binary).write(reinterpret_cast<const char*>(a.data()),
                                                         static_cast<std::streamsize>(a.size()));
        std::ofstream(m.volumeB, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                         static_cast<std::streamsize>(b.size()));
        m.saved = true;
        m.port = -1;
        onPort_[port] = -1;
    }
    // The power of a port's modem is lost and comes back: it starts in its boot loader.
    void PowerCycle(std::size_t port) {
        if (onPort_[port] >= 0) ports_[port]->PowerCycle();
    }
    // The operator writes a modem's own configuration back (it holds no number of
    // the batch any more).
    void Clear(std::size_t modem) {
        Modem& m = modems_[modem];
        if (m.port >= 0 || !m.saved) return;
        std::filesystem::remove(m.volumeA);
        std::filesystem::remove(m.volumeB);
        m.saved = false; // its next Put starts from what it came with
    }
    // What a modem holds now.
    Held Holds(std::size_t modem) const {
        const Modem& m = modems_[modem];
        if (m.port >= 0) {
            const auto& sim = *ports_[static_cast<std::size_t>(m.port)];
            return HeldInVolumes(sim.VolumeA(), sim.VolumeB());
        }
        if (!m.saved) return m.cameWith.value_or(Held{});
        const std::string a = SlurpFile(m.volumeA), b = SlurpFile(m.volumeB);
        return HeldInVolumes(modemsim::Bytes(a.begin(), a.end()), modemsim::Bytes(b.begin(), b.end()));
    }

private:
    // The simulator's memory with the modem's own configuration name, kept as what
    // it came with.
    bool MakeOwn(Modem& m, std::size_t port, std::string& error) {
        if (!ports_[port]->PutModem(m.options, &error)) return false;
        modemsim::Bytes a = ports_[port]->VolumeA(), b = ports_[port]->VolumeB();
        ports_[port]->TakeModemAway();
        ErrorMgr em;
        C7FileSys volumes(a.data(), b.data());
        ConfNameParam name;
        if (name.LoadFromFiles(volumes) != 0 || name.Set(m.confName.c_str()) != 0 ||
            name.StoreToFiles(volumes) != 0 || em.Error()) {
            error = "the configuration name " + m.confName + " cannot be stored";
            return false;
        }
        const std::uint8_t* imageA = volumes.ImageA();
        const std::uint8_t* imageB = volumes.ImageB();
        std::ofstream(m.ownA, std::ios::binary).write(reinterpret_cast<const char*>(imageA),
                                                      static_cast<std::streamsize>(a.size()));
        std::ofstream(m.ownB, std::ios::binary).write(reinterpret_cast<const char*>(imageB),
                                                      static_cast<std::streamsize>(b.size()));
        return true;
    }

    std::filesystem::path bench_;
    std::vector<std::unique_ptr<modemsim::Simulator>> ports_;
    std::vector<int> onPort_;
    std::vector<Modem> modems_;
};

} // namespace quarneltest
