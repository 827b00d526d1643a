#pragma once
// A workshop for the production line's tests: ports with a simulated modem socket
// each (a pseudo-terminal), and a stock of modems that are put on and taken away,
// each keeping its memory while it lies on the bench. The workshop knows what every
// modem holds at any moment (its own configuration's name and RAD number), and what
// it came with.
//
// Modems are put on and taken away by the test itself (Put, TakeAway), or at the
// line's pace from a queue per port (Queue, StartDriver): a modem whose report row
// came since it was put on is taken away and the port's next one put on, as an
// operator does. Around the line: the installation folder its boot images come
// from, how a line is started (LineSpawnSetup) and the processes it runs.
#include "BuildDir.h"
#include "SampleVolumes.h"
#include "Simulator.h"
#include "SpawnLogged.h"
#include "line/LineReport.h"

#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/Params.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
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
    std::lock_guard<std::mutex> lock(modemsim::VolumeEngineMutex());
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

// An installation folder in `dir` ("install") with the build's boot images, the
// firmware and the sample data file, as the line is given it (--install); its path.
inline std::filesystem::path MakeInstallFolder(const std::filesystem::path& dir) {
    const std::filesystem::path install = dir / "install";
    std::filesystem::create_directories(install);
    for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"})
        std::filesystem::copy_file(std::filesystem::path(DataDir()) / f, install / f,
                                   std::filesystem::copy_options::overwrite_existing);
    return install;
}

// How a test starts quarnel-cli line: its settings store and this computer's
// register of batches in `dir` (registry: the store's file name there, one per
// station), its output appended to `dir`/log, nothing of the test's own
// environment that would reach another store, port or pool.
inline SpawnSetup LineSpawnSetup(const std::filesystem::path& dir, const std::string& log,
                                 const std::string& registry = "registry.ini") {
    SpawnSetup setup;
    setup.dropEnv = {"QUARNEL_REGISTRY=", "QUARNEL_COM", "PG", "QUARNEL_LINE_BATCHES"};
    setup.addEnv = {"QUARNEL_REGISTRY=" + (dir / registry).string(),
                    "QUARNEL_LINE_BATCHES=" + (dir / "line-batches").string()};
    setup.log = (dir / log).string();
    return setup;
}

// The processes whose parent is `pid` (a line's workers).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = SlurpFile(e.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Whether a process runs (and is not a zombie waiting for its parent).
inline bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0 && SlurpFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// Ends a line a test started and its workers, if it still runs (a test that failed
// half way leaves it): left running, its workers would go on opening pseudo-terminals
// that later tests get.
inline void EndLine(pid_t line) {
    if (line <= 0 || ::kill(line, 0) != 0) return;
    for (pid_t worker : ChildrenOf(line))
        ::kill(worker, SIGKILL);
    ::kill(line, SIGKILL);
    ::waitpid(line, nullptr, 0);
}

// Waits until `what` holds, looking every 50 ms; false after `seconds`.
template <typename F> bool WaitUntil(F what, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!what()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The report rows of a serial number on one port (two boards may read alike).
inline std::size_t RowsAt(const std::vector<LineRow>& rows, const std::string& serial, const std::string& port) {
    std::size_t n = 0;
    for (const LineRow& r : rows)
        n += r.serial == serial && r.port == port;
    return n;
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
        StopDriver();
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
        queues_.emplace_back();
        return true;
    }
    // A modem for the stock (quick to erase and restart); its index.
    // confName: the name of the configuration it comes with, so that one modem's
    // configuration cannot pass for another's.
    std::size_t AddModem(long serialC, const std::string& model = "RKM60", const std::string& confName = {}) {
        return AddModem(QuickModem(serialC, model), confName);
    }
    // A modem of these settings (its identity, memory and faults) for the stock.
    std::size_t AddModem(const modemsim::SimOptions& options, const std::string& confName = {}) {
        Modem m;
        m.options = options;
        m.serial = SerialNumberText(options.serialC, options.serialA, options.serialB);
        const std::string base = std::to_string(modems_.size()) + "-" + std::to_string(options.serialC);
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

    // --- modems in turn, at the line's pace ---
    // A modem put on a port from its queue, and what it held.
    struct Visit {
        std::size_t modem = 0;
        std::string serial;
        Held before;               // when it was put on
        std::optional<Held> after; // when its row came, before it was taken away
    };
    // The rows of a station's report (a line folder's).
    using StationRows = std::function<std::vector<LineRow>(std::size_t station)>;

    // The station whose line serves a port (0 unless set).
    void SetStation(std::size_t port, std::size_t station) { queues_[port].station = station; }
    // Queues a modem of these settings for a port; its index. `afterSerial`: it is
    // put on only once that serial number has a row at station `afterStation`.
    std::size_t Queue(std::size_t port, const modemsim::SimOptions& options, const std::string& afterSerial = {},
                      std::size_t afterStation = 0) {
        const std::size_t modem = AddModem(options);
        queues_[port].waiting.push_back({modem, afterSerial, afterStation});
        return modem;
    }
    // Takes the port's modem away and puts its next queued one on when one is due.
    // `rows`: every station's rows now.
    bool Next(std::size_t port, const std::vector<std::vector<LineRow>>& rows, std::string& error) {
        PortQueue& q = queues_[port];
        TakeAway(port);
        if (q.waiting.empty()) return true;
        const Waiting w = q.waiting.front();
        if (!w.afterSerial.empty()) {
            bool met = false;
            for (const LineRow& r : rows[w.afterStation])
                met = met || r.serial == w.afterSerial;
            if (!met) return true; // put on later
        }
        q.waiting.pop_front();
        if (!Put(w.modem, port, error)) return false;
        const Modem& m = modems_[w.modem];
        q.rowsAtPut = RowsAt(rows[q.station], m.serial, Port(port).SlavePath());
        q.visits.push_back({w.modem, m.serial, Holds(w.modem), std::nullopt});
        return true;
    }
    // Every empty port's next queued modem goes on (before the line starts).
    bool PutQueued(std::string& error) {
        const std::vector<std::vector<LineRow>> none(Stations());
        for (std::size_t p = 0; p < ports_.size(); ++p)
            if (onPort_[p] < 0 && !Next(p, none, error)) return false;
        return true;
    }
    // The operator at the line: every 50 ms, a modem with a row since it was put on
    // is taken away and its port's next one put on; an empty port gets its next one
    // once it is due. Hold Lock() for anything else done to the workshop meanwhile.
    void StartDriver(StationRows rows) {
        StopDriver();
        stopDriver_ = false;
        driver_ = std::thread([this, rows = std::move(rows)] {
            while (!stopDriver_) {
                std::vector<std::vector<LineRow>> now;
                for (std::size_t st = 0; st < Stations(); ++st)
                    now.push_back(rows(st));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (std::size_t p = 0; p < ports_.size(); ++p) {
                        PortQueue& q = queues_[p];
                        const int m = onPort_[p];
                        if (m >= 0) {
                            const std::string& serial = modems_[static_cast<std::size_t>(m)].serial;
                            if (RowsAt(now[q.station], serial, Port(p).SlavePath()) <= q.rowsAtPut) continue;
                            if (!q.visits.empty()) q.visits.back().after = Holds(static_cast<std::size_t>(m));
                        } else if (q.waiting.empty()) {
                            continue;
                        }
                        std::string error;
                        if (!Next(p, now, error)) std::fprintf(stderr, "workshop: port %zu: %s\n", p, error.c_str());
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void StopDriver() {
        stopDriver_ = true;
        if (driver_.joinable()) driver_.join();
    }
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    // No modem on a port and none waiting.
    bool AllServed() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t p = 0; p < ports_.size(); ++p)
            if (onPort_[p] >= 0 || !queues_[p].waiting.empty()) return false;
        return true;
    }
    std::size_t StationOf(std::size_t port) const { return queues_[port].station; }
    // The modems put on a port from its queue, in order.
    const std::vector<Visit>& Visits(std::size_t port) const { return queues_[port].visits; }
    // The last visit of a serial number on a port; throws when it had none.
    const Visit& LastVisit(std::size_t port, const std::string& serial) const {
        const auto& v = queues_[port].visits;
        for (auto it = v.rbegin(); it != v.rend(); ++it)
            if (it->serial == serial) return *it;
        throw std::out_of_range("no visit of " + serial + " on port " + std::to_string(port));
    }
    // The port whose pseudo-terminal this is, or -1.
    int PortNamed(const std::string& path) const {
        for (std::size_t p = 0; p < ports_.size(); ++p)
            if (ports_[p]->SlavePath() == path) return static_cast<int>(p);
        return -1;
    }

private:
    struct Waiting {
        std::size_t modem;
        std::string afterSerial;
        std::size_t afterStation;
    };
    struct PortQueue {
        std::size_t station = 0;
        std::deque<Waiting> waiting;
        std::size_t rowsAtPut = 0; // rows of the modem on the port when it was put on
        std::vector<Visit> visits;
    };
    std::size_t Stations() const {
        std::size_t n = 1;
        for (const PortQueue& q : queues_)
            n = std::max(n, q.station + 1);
        return n;
    }

    // The simulator's memory with the modem's own configuration name, kept as what
    // it came with.
    bool MakeOwn(Modem& m, std::size_t port, std::string& error) {
        if (!ports_[port]->PutModem(m.options, &error)) return false;
        modemsim::Bytes a = ports_[port]->VolumeA(), b = ports_[port]->VolumeB();
        ports_[port]->TakeModemAway();
        std::lock_guard<std::mutex> lock(modemsim::VolumeEngineMutex());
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
    std::vector<PortQueue> queues_;
    std::mutex mutex_;
    std::thread driver_;
    std::atomic<bool> stopDriver_{false};
};

} // namespace quarneltest
