#pragma once
// A program started as a child of this one, with its standard input and output as
// pipes to us and its standard error appended to a log file. The child does not
// outlive us: when this process ends, however it ends, the child is ended too (a
// worker of the production line must never go on writing a modem that nobody
// records), and a Ctrl-C at the terminal reaches only us (we tell the child to
// stop). The one exception is a Windows console closed under us (below). One
// backend per OS.
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess(); // kills a child still running and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args` (without the program name); `env` is added to our
    // own environment (a name given there replaces ours). False with the reason in
    // `error` when it cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env, const std::string& logPath,
               std::string& error);
    // Writes all of `bytes` to the child's input; false when the child no longer reads.
    bool Write(std::string_view bytes);
    // Closes the child's input (it reads the end of its input).
    void CloseInput();
    // Reads what the child wrote, blocking until some is there: the count, 0 at the
    // end of its output, -1 on an error. Safe on another thread than Write.
    long Read(char* buffer, std::size_t size);
    // Waits up to timeoutMs for the child to end; true when it has ended, with its
    // exit status (-1 when a signal ended it).
    bool Wait(int timeoutMs, int& status);
    // Ends the child at once.
    void Kill();
    bool Started() const { return started_; }

private:
    struct State;
    State* state_;
    bool started_ = false;
};

// The path of the running program, so that it can start copies of itself.
std::string OwnProgramPath();

// From now on a Ctrl-C at the terminal, the terminal closing (SIGHUP) and a request
// to end the program (on Windows
// also Ctrl-Break and the console being closed) add one to `count` instead of ending
// it, and a write to a child that has gone fails instead of ending it. `count` must
// live as long as the program.
//
// On Windows a console being closed (or its user logging off) leaves the program
// about 5 s: the handler waits up to 4 s for StoppedSafely, and where that does not
// come, lets the children outlive the program, so that none is ended in the middle
// of writing a modem (each finishes the modem in hand, then ends as its input ends).
void CountStopRequests(std::atomic<int>& count);
// The program has stopped at its safe point after a stop request (every child has
// ended, the files are written): a closing console may end it now.
void StoppedSafely();

// True when the program's standard output is a terminal (a console on Windows).
bool OutputIsTerminal();
// The width of that terminal in characters (80 when it cannot be told).
int TerminalColumns();

} // namespace platform
