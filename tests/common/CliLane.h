#pragma once
// One lane of a run that drives the real quarnel-cli against many simulated modems
// side by side: a simulated modem on its own pseudo-terminal, its own installation
// folder (copies of the build's boot images and sample data file) and settings
// store, and the program run as a child process on that modem. Lanes are safe to use
// from one thread each. Needs quarnel_modemsim_core; no test framework.
#include "Simulator.h"
#include "UnpacedLine.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quarneltest {

// How one run of the program ended.
struct CliRun {
    int status = -1;     // exit status; -1 when it did not end by itself
    bool killed = false; // ended by the caller's kill
    bool hung = false;   // still running after the hang limit, then killed
    long ms = 0;
    std::string log; // what it wrote to standard output and error
};

class CliLane {
public:
    // dir: the lane's own folder (made afresh); cli: the program; data: the build's
    // sample data folder.
    CliLane(std::filesystem::path dir, std::string cli, std::string data)
        : dir_(std::move(dir)), cli_(std::move(cli)), data_(std::move(data)) {}
    ~CliLane() {
        if (sim_) sim_->Stop();
    }
    CliLane(const CliLane&) = delete;
    CliLane& operator=(const CliLane&) = delete;

    // Makes the folder and starts the modem (flash erase and firmware restart
    // shortened); false with a message in error when that fails.
    bool Start(std::string& error) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_, ec);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "sample.rcf"}) {
            fs::copy_file(fs::path(data_) / f, dir_ / f, ec);
            if (ec) {
                error = "cannot copy " + (fs::path(data_) / f).string() + ": " + ec.message();
                return false;
            }
        }
        registry_ = "QUARNEL_REGISTRY=" + (dir_ / "registry.ini").string();
        modemsim::SimOptions o;
        o.eraseMs = 50;
        o.restartIdleMs = 300;
        sim_ = std::make_unique<modemsim::Simulator>(o);
        return sim_->Start(&error);
    }

    modemsim::Simulator& Sim() { return *sim_; }
    const modemsim::Simulator& Sim() const { return *sim_; }
    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path Backup() const { return dir_ / "backup.rcf"; }

    // Runs the program on the lane's modem with its installation folder: quiet, its
    // output in the lane's cli.log. While it runs, tick(ms since the start) is called
    // every few milliseconds; when it returns true the program is killed (SIGKILL).
    // A program still running after hangSeconds is killed and marked hung.
    CliRun Run(const std::vector<std::string>& args, int hangSeconds,
               const std::function<bool(long ms)>& tick = {}) {
        using Clock = std::chrono::steady_clock;
        CliRun run;
        const std::filesystem::path log = dir_ / "cli.log";
        std::vector<std::string> argv = {cli_, "--quiet", "--port", sim_->SlavePath(), "--install", dir_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // The lane's own settings store and its own modem's line (named unpaced
        // unless the modem is paced); no COM port mapping of the caller's.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QUARNEL_REGISTRY=", 17) != 0 && std::strncmp(*e, "QUARNEL_COM", 11) != 0 &&
                std::strncmp(*e, "QUARNEL_UNPACED_LINES=", 22) != 0)
                env.push_back(*e);
        env.push_back(registry_.data());
        std::string unpaced = UnpacedLines({sim_.get()});
        if (!unpaced.empty()) {
            unpaced = std::string(kUnpacedLinesVar) + "=" + unpaced;
            env.push_back(unpaced.data());
        }
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, cli_.c_str(), &actions, nullptr, cargv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            run.log = "cannot start " + cli_ + ": " + std::strerror(rc);
            return run;
        }
        const auto start = Clock::now();
        int raw = 0;
        while (::waitpid(pid, &raw, WNOHANG) != pid) {
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (tick && !run.killed && tick(ms)) {
                ::kill(pid, SIGKILL);
                run.killed = true;
            }
            if (ms > hangSeconds * 1000L && !run.hung) {
                ::kill(pid, SIGKILL);
                run.hung = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        if (run.status != -1) run.killed = false; // it ended on its own before the signal
        std::ifstream in(log, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        run.log = text.str();
        return run;
    }

private:
    std::filesystem::path dir_;
    std::string cli_;
    std::string data_;
    std::string registry_;
    std::unique_ptr<modemsim::Simulator> sim_;
};

} // namespace quarneltest
