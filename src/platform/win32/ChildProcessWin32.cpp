// Child processes on Windows: CreateProcess with pipes for standard input and
// output and the log file for standard error. Every child is put into one job
// object of ours that kills its processes when its last handle closes, which the
// system does when we end, however we end -- except when our console is closed
// before we have stopped safely: then they are let go to finish the modem in hand.
// Children run without our console (CREATE_NO_WINDOW gives each a hidden one), so
// that Ctrl-C, Ctrl-Break and the closing of our console reach only us.
#include "platform/ChildProcess.h"

#include "platform/win32/SystemErrorWin32.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <io.h>
#include <mutex>

namespace platform {
namespace {

std::string Why(DWORD error) {
    return detail::SystemErrorText(error);
}

// The job that takes our children with us: made once, its handle never closed by us.
HANDLE ChildrenJob() {
    // Stays null when the job cannot be made; Start then refuses to run a child.
    static std::once_flag once;
    static HANDLE job = nullptr;
    std::call_once(once, [] {
        job = CreateJobObjectA(nullptr, nullptr);
        if (!job) return;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    });
    return job;
}

// One argument as the C runtime of the child takes it apart again.
void AppendQuoted(std::string& line, const std::string& arg) {
    if (!line.empty()) line += ' ';
    // Without blanks or quotes the argument goes in as it is, backslashes included, since they are
    // special only before a quote. An empty argument needs quotes, or it would disappear.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            // Doubles the backslashes before a quote and adds one to escape the quote itself: one
            // backslash and a quote become three backslashes and a quote.
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        line += arg[i];
    }
    line += '"';
}

// The '=' test keeps a name from matching a longer one: PATH matches "Path=x" but not "PATHEXT=x",
// where index 4 holds 'E'.
bool SameName(const char* entry, const std::string& name) {
    return _strnicmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Our environment with `env` added (names compare without regard to case), as the
// block CreateProcess takes.
std::string EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
    std::string block;
    if (char* strings = GetEnvironmentStringsA()) {
        // The system's block is a run of null-terminated strings ended by an empty one. Entries
        // that env sets anew are left out here and appended below.
        for (const char* e = strings; *e; e += std::strlen(e) + 1) {
            bool replaced = false;
            for (const auto& [name, value] : env)
                replaced = replaced || SameName(e, name);
            if (!replaced) block.append(e).push_back('\0');
        }
        FreeEnvironmentStringsA(strings);
    }
    for (const auto& [name, value] : env)
        block.append(name).append("=").append(value).push_back('\0');
    // The extra null ends the block: A=1 alone gives "A=1", a null and another null.
    block.push_back('\0');
    return block;
}

std::atomic<int>* gStopRequests = nullptr;
HANDLE gStoppedSafely = nullptr; // set once the program may end without loss

// The system ends a process whose console is closed (or whose user logs off) when
// its handler returns, and at the latest about 5 s after the event; we answer
// within this.
constexpr DWORD kConsoleClosingMs = 4000;

// Our children go on when we are ended: each finishes the modem it is writing and
// then ends by itself, its input being closed.
void LetChildrenOutliveUs() {
    if (HANDLE job = ChildrenJob()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (!gStopRequests) return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        gStopRequests->fetch_add(1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Runs on a thread of its own: the program stops as on Ctrl-C, and where it
        // does not reach its safe point in the time the system gives, the children
        // are let go rather than ended in the middle of writing a modem.
        gStopRequests->fetch_add(1);
        if (!gStoppedSafely || WaitForSingleObject(gStoppedSafely, kConsoleClosingMs) != WAIT_OBJECT_0)
            LetChildrenOutliveUs();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

// The handles stay null until Start has fully succeeded, and the methods test them for that.
struct ChildProcess::State {
    HANDLE process = nullptr;
    HANDLE in = nullptr;  // our end of the child's standard input
    HANDLE out = nullptr; // our end of the child's standard output
    // Set by Wait once the status is final; from then on the process is neither waited for nor
    // killed again.
    bool ended = false;
    bool killed = false;
    int status = -1;
};

ChildProcess::ChildProcess() : state_(new State) {}

ChildProcess::~ChildProcess() {
    // A child still running is killed and given up to ten seconds to end, before the handles
    // needed for that are closed.
    if (state_->process && !state_->ended) {
        Kill();
        int status = 0;
        Wait(10000, status);
    }
    CloseInput();
    if (state_->out) CloseHandle(state_->out);
    if (state_->process) CloseHandle(state_->process);
    delete state_;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, const std::string& logPath,
                         std::string& error) {
    if (started_) {
        error = "a child process starts once";
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, ourIn = nullptr, ourOut = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &ourIn, &inherit, 0)) {
        error = "cannot make a pipe: " + Why(GetLastError());
        return false;
    }
    if (!CreatePipe(&ourOut, &childOut, &inherit, 0)) {
        error = "cannot make a pipe: " + Why(GetLastError());
        CloseHandle(childIn);
        CloseHandle(ourIn);
        return false;
    }
    // Our ends stay ours.
    SetHandleInformation(ourIn, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ourOut, HANDLE_FLAG_INHERIT, 0);
    HANDLE log = CreateFileA(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    auto closeAll = [&] {
        for (HANDLE h : {childIn, ourIn, ourOut, childOut})
            CloseHandle(h);
        if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    };
    if (log == INVALID_HANDLE_VALUE) {
        error = logPath + ": " + Why(GetLastError());
        closeAll();
        return false;
    }

    std::string commandLine;
    AppendQuoted(commandLine, program);
    for (const auto& a : args)
        AppendQuoted(commandLine, a);
    std::string environment = EnvironmentBlock(env);

    // Only the three standard handles are inherited.
    HANDLE inherited[3] = {childIn, childOut, log};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributeStore(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
    const bool haveList = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                          UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = childIn;
    si.StartupInfo.hStdOutput = childOut;
    si.StartupInfo.hStdError = log;
    if (haveList) si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // Without our console (a hidden one of its own): closing ours, Ctrl-C or
    // Ctrl-Break in it never reach the child; we tell it to stop.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                        (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL made = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                                     environment.data(), nullptr, &si.StartupInfo, &pi);
    const DWORD createError = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attributes);
    CloseHandle(childIn);
    CloseHandle(childOut);
    CloseHandle(log);
    if (!made) {
        CloseHandle(ourIn);
        CloseHandle(ourOut);
        error = "cannot start " + program + ": " + Why(createError);
        return false;
    }
    // Into the job before it runs a single instruction: it cannot outlive us.
    if (HANDLE job = ChildrenJob(); !job || !AssignProcessToJobObject(job, pi.hProcess)) {
        const DWORD e = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        CloseHandle(ourIn);
        CloseHandle(ourOut);
        error = "cannot start " + program + " as our child: " + Why(e);
        return false;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    state_->process = pi.hProcess;
    state_->in = ourIn;
    state_->out = ourOut;
    started_ = true;
    return true;
}

// Blocks while the pipe is full. Large data goes in pieces of at most 1 MiB: 2.5 MiB is offered as
// 1, 1 and 0.5. After CloseInput it fails, except for empty input.
bool ChildProcess::Write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!state_->in) return false;
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(state_->in, bytes.data() + done, chunk, &n, nullptr)) return false; // the child has gone
        done += n;
    }
    return true;
}

// Closing our end is how the child learns that its input is over; a second call does nothing.
void ChildProcess::CloseInput() {
    if (state_->in) CloseHandle(state_->in);
    state_->in = nullptr;
}

// Returns the number of bytes read, which may be fewer than asked for, 0 once the child's output
// has closed, and -1 on an error or before Start.
long ChildProcess::Read(char* buffer, std::size_t size) {
    if (!state_->out) return -1;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    if (!ReadFile(state_->out, buffer, want, &n, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1; // the child closed its output
    return static_cast<long>(n);
}

// False means that the child is still running or was never started, and leaves status alone. A
// negative timeout only polls. Once the end has been seen, later calls return the stored status at
// once.
bool ChildProcess::Wait(int timeoutMs, int& status) {
    if (!state_->process) return false;
    if (!state_->ended) {
        const DWORD r = WaitForSingleObject(state_->process, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
        if (r == WAIT_TIMEOUT) return false;
        DWORD code = 0;
        state_->ended = true;
        // A child that exits with 3 reports 3. One that was killed reports -1, even if it had
        // ended by itself just before Kill was called.
        state_->status = r == WAIT_OBJECT_0 && GetExitCodeProcess(state_->process, &code) && !state_->killed
                             ? static_cast<int>(code)
                             : -1;
    }
    status = state_->status;
    return true;
}

// Only requests the end; Wait is still needed to see it. The exit code 1 given here is not
// reported, because the killed flag makes the status -1.
void ChildProcess::Kill() {
    if (state_->process && !state_->ended) {
        state_->killed = true;
        TerminateProcess(state_->process, 1);
    }
}

std::string OwnProgramPath() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A truncated path returns the full buffer size, so only a smaller count proves that the
        // path is whole. The buffer doubles from 260 up to 33280 before giving up.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

void CountStopRequests(std::atomic<int>& count) {
    if (!gStoppedSafely) gStoppedSafely = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gStopRequests = &count;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void StoppedSafely() {
    if (gStoppedSafely) SetEvent(gStoppedSafely);
}

bool OutputIsTerminal() {
    DWORD mode = 0;
    // The call succeeds only for a console handle, so output sent to a file or pipe gives false.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) &&
        info.srWindow.Right >= info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

} // namespace platform
