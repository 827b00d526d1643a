#pragma once
// Runs a program as its own process and collects what it wrote: standard output
// and standard error apart (through pipes), or both through a pseudo-terminal, as
// a user at a terminal would see them.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

struct ProgramRun {
    int status = -1; // exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
};

namespace programrun {

inline std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> v;
    for (const std::string& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Reads the descriptors until all of them end or the time is up; then the child is
// stopped and reaped.
inline int Collect(pid_t pid, std::vector<std::pair<int, std::string*>> fds, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!fds.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        std::vector<pollfd> p;
        for (auto& f : fds)
            p.push_back({f.first, POLLIN, 0});
        if (::poll(p.data(), p.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (std::size_t i = p.size(); i-- > 0;) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                fds[i].second->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].first);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (auto& f : fds)
        ::close(f.first);
    // The output has ended; the child is given a moment to exit.
    int raw = 0;
    for (int i = 0; i < 500; ++i) {
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) break;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    return -1;
}

} // namespace programrun

// Starts a program in the background with standard input, output and error on
// /dev/null; its process id (-1 when it could not be started). The caller reaps it.
inline pid_t StartQuietly(const std::vector<std::string>& args) {
    auto argv = programrun::Argv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Standard output and standard error through pipes; standard input is empty.
inline ProgramRun RunProgram(const std::vector<std::string>& args, int timeoutMs = 60000) {
    ProgramRun r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    auto argv = programrun::Argv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return r;
    }
    r.status = programrun::Collect(pid, {{out[0], &r.out}, {err[0], &r.err}}, timeoutMs);
    return r;
}

// Standard output and standard error on one pseudo-terminal of `columns` columns.
inline ProgramRun RunOnTerminal(const std::vector<std::string>& args, int columns = 120,
                                int timeoutMs = 60000) {
    ProgramRun r;
    int master = -1;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 40;
    auto argv = programrun::Argv(args);
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        struct termios t {};
        if (::tcgetattr(0, &t) == 0) {
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST); // line ends as written
            ::tcsetattr(0, TCSANOW, &t);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return r;
    r.status = programrun::Collect(pid, {{master, &r.out}}, timeoutMs);
    return r;
}
