#pragma once
// Starts one of our programs from a test or a bench as the operator would, with its
// output (standard output and errors) going to a log file, and waits for it to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarneltest {

struct SpawnSetup {
    // Entries of this process's environment that begin with one of these are not
    // passed on ("PG" drops every PG* variable).
    std::vector<std::string> dropEnv;
    // NAME=VALUE entries added.
    std::vector<std::string> addEnv;
    std::string log;          // standard output and errors
    bool truncateLog = false; // else appended to
    bool nullInput = true;    // standard input from /dev/null
    bool ownGroup = false;    // a process group of its own, as a terminal's foreground job has
};

// The program's pid; -1 with the reason (errno of the start) in `error`.
inline pid_t SpawnLogged(const std::vector<std::string>& args, const SpawnSetup& setup,
                         int* error = nullptr) {
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        bool keep = true;
        for (const std::string& prefix : setup.dropEnv)
            keep = keep && std::strncmp(*e, prefix.c_str(), prefix.size()) != 0;
        if (keep) envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), setup.addEnv.begin(), setup.addEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, setup.log.c_str(),
                                     O_WRONLY | O_CREAT | (setup.truncateLog ? O_TRUNC : O_APPEND), 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (setup.ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error) *error = rc;
    return rc == 0 ? pid : -1;
}

// Waits for the program to end: its exit status, or -1 when it was still running
// after `seconds` (it is then killed) or did not exit by itself.
inline int WaitExit(pid_t pid, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int raw = 0;
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

} // namespace quarneltest
