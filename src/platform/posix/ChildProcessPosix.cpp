#include "platform/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

struct ChildProcess::State {
    pid_t pid = -1;
    int in = -1;  // our end of the child's standard input
    int out = -1; // our end of the child's standard output
    // Set once the child has been collected: the system may then give its pid to another process,
    // so Kill must not signal it.
    bool ended = false;
    int status = -1;
};

ChildProcess::ChildProcess() : state_(new State) {}

// Kills a child still running and waits up to 10 seconds to collect it, so that no zombie is left
// behind.
ChildProcess::~ChildProcess() {
    if (state_->pid > 0 && !state_->ended) {
        Kill();
        int status = 0;
        Wait(10000, status);
    }
    CloseInput();
    if (state_->out >= 0) ::close(state_->out);
    delete state_;
}

// True means that the fork worked. A program that cannot be executed shows up later, as exit
// status 127 from Wait.
bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& logPath, std::string& error) {
    if (started_) {
        error = "a child process starts once";
        return false;
    }
    // Everything the child needs is made before the fork: after it only calls that
    // are safe in a copy of a threaded process are made.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    // Drops inherited variables that `env` sets anew. The '=' test makes the whole name count:
    // PATH replaces "PATH=/bin" but keeps "PATHS=x".
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : env)
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') replaced = true;
        if (!replaced) envStore.emplace_back(*e);
    }
    for (const auto& [name, value] : env)
        envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these ends out of the new program, which sees just the copies dup2
    // makes. If it held the writing end of its own input, it would never read an end of input.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        error = logPath + ": " + std::strerror(errno);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            ::close(fd);
        return false;
    }
    // Taken before the fork: the death signal covers only a parent that dies after it is
    // requested, so the child compares pids to notice one already gone.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child ends with us, also when we are killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Out of the terminal's process group: Ctrl-C reaches the parent alone, which
        // lets the child finish the modem in hand.
        ::setpgid(0, 0);
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::dup2(log, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved before the closes, which may change errno. The parent must let go of the child's ends,
    // or Read would never see the end of the output.
    const int forkError = errno;
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(log);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        error = std::string("cannot start ") + program + ": " + std::strerror(forkError);
        return false;
    }
    state_->pid = pid;
    state_->in = toChild[1];
    state_->out = fromChild[0];
    started_ = true;
    return true;
}

// Blocks until the child has taken all the bytes; after a failure some of them may already have
// been delivered.
bool ChildProcess::Write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (state_->in < 0) return false;
        const ssize_t n = ::write(state_->in, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false; // EPIPE: the child has gone (SIGPIPE is ignored by the line)
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The child reads an end of input once the pipe is empty. Marking the end as closed makes a second
// call harmless.
void ChildProcess::CloseInput() {
    if (state_->in >= 0) ::close(state_->in);
    state_->in = -1;
}

// Blocks until there is output; 0 means that the output has ended, -1 that reading failed.
long ChildProcess::Read(char* buffer, std::size_t size) {
    if (state_->out < 0) return -1;
    for (;;) {
        const ssize_t n = ::read(state_->out, buffer, size > SSIZE_MAX ? SSIZE_MAX : size);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

// Asks every 20 ms, and at least once even with a timeout of 0. False leaves `status` untouched; a
// child ended by a signal gives -1.
bool ChildProcess::Wait(int timeoutMs, int& status) {
    if (state_->pid <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!state_->ended) {
        int raw = 0;
        const pid_t r = ::waitpid(state_->pid, &raw, WNOHANG);
        if (r == state_->pid) {
            state_->ended = true;
            state_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        // The child cannot be waited for, so it counts as ended with the status still at -1.
        if (r < 0 && errno != EINTR) {
            state_->ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status = state_->status;
    return true;
}

void ChildProcess::Kill() {
    if (state_->pid > 0 && !state_->ended) ::kill(state_->pid, SIGKILL);
}

namespace {
// The signal handler does no more than add to this counter, as little else is allowed inside one.
std::atomic<int>* gStopRequests = nullptr;
void OnStopRequest(int) {
    if (gStopRequests) gStopRequests->fetch_add(1);
}
} // namespace

void CountStopRequests(std::atomic<int>& count) {
    gStopRequests = &count;
    std::signal(SIGINT, OnStopRequest);
    std::signal(SIGTERM, OnStopRequest);
    // The terminal closed: a stop like Ctrl-C (the workers, in their own process
    // group, do not get it and finish the modem in hand).
    std::signal(SIGHUP, OnStopRequest);
    std::signal(SIGPIPE, SIG_IGN);
}

// Nothing here waits for it: a terminal that goes away ends no process at a fixed time.
void StoppedSafely() {}

bool OutputIsTerminal() {
    return ::isatty(1) == 1;
}

int TerminalColumns() {
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string OwnProgramPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length makes the string.
    return std::string(path, static_cast<std::size_t>(n));
}

} // namespace platform
