// Window messages, timers and loops on the Win32 message queue. Every
// MessageWindow is a message-only window of the main thread; its handle is the
// window's HWND (user handles fit in 32 bits). Posted messages and WM_TIMER reach
// the window's handler whichever loop pulls them: our own loops hand them over
// directly, a loop of the system (a message box, a file dialog) through the
// window procedure. Work for the main thread travels the same way, to a message
// window of the main thread's own: a thread message (PostThreadMessage) would be
// dropped by the system's modal loops, and the task behind it lost.
#include "platform/Messages.h"

#include "platform/win32/MainThreadWin32.h"

#include <windows.h>
// The program's own names, not the system's ANSI/wide switches.
#undef DeleteFile
#undef MessageBox
#undef PostMessage

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr const char* kWindowClass = "QuarnelMessageWindow";

// All message-loop state of the program in one place.
struct MessageState {
    std::mutex lock;                                  // guards windows
    std::map<WindowHandle, MessageWindow*> windows;
    std::set<std::pair<WindowHandle, std::uint32_t>> timers; // main thread only
    std::vector<LocalLoop*> loops;                           // main thread only
    std::vector<WindowHandle> held;                          // main thread only
    std::atomic<bool> quitRequested{false};
    bool mainLoopRunning = false;
    std::atomic<DWORD> mainThread{0};
    std::atomic<HWND> taskWindow{nullptr}; // the main thread's window for tasks and wake-ups
    bool classRegistered = false;
    HANDLE runningMutex = nullptr;
};

MessageState& State() {
    static MessageState s;
    return s;
}

HWND ToHwnd(WindowHandle h) {
    // A user handle is sign-extended from its 32 significant bits.
    return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(h)));
}

WindowHandle FromHwnd(HWND hwnd) {
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd));
}

MessageWindow* Lookup(WindowHandle h) {
    MessageState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.windows.find(h);
    return it == s.windows.end() ? nullptr : it->second;
}

bool IsHeld(WindowHandle h) {
    const auto& held = State().held;
    for (WindowHandle w : held)
        if (w == h) return true;
    return false;
}

// The messages of the program's own that a system loop may hand to the window
// procedure: timers, comm notifications and the program's numbers.
bool IsProgramMessage(UINT id) {
    return id == WM_TIMER || id == WM_COMMNOTIFY || id >= WM_USER;
}

void Deliver(MessageWindow* target, const MSG& m) {
    Message msg;
    msg.id = m.message;
    msg.wParam = static_cast<std::uint32_t>(m.wParam);
    msg.lParam = static_cast<std::int32_t>(m.lParam);
    target->HandleMessage(msg);
}

UINT TaskMessage();
void RunTask(LPARAM lParam);

LRESULT CALLBACK WindowProc(HWND hwnd, UINT id, WPARAM wParam, LPARAM lParam) {
    if (id == TaskMessage() && id != 0 && hwnd == State().taskWindow.load()) {
        RunTask(lParam);
        return 0;
    }
    if (IsProgramMessage(id)) {
        if (MessageWindow* target = Lookup(FromHwnd(hwnd))) {
            MSG m{};
            m.hwnd = hwnd;
            m.message = id;
            m.wParam = wParam;
            m.lParam = lParam;
            Deliver(target, m);
            return 0;
        }
    }
    return DefWindowProcA(hwnd, id, wParam, lParam);
}

// This module's instance: window classes belong to the module (the program or a DLL
// with its own copy of this layer) whose procedure they name.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ThisModule), &module);
    return module;
}

void EnsureClass() {
    MessageState& s = State();
    if (s.classRegistered) return;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kWindowClass;
    RegisterClassExA(&wc);
    s.classRegistered = true;
}

// The main thread is the one that made the Application or the first window; a
// copy of this layer inside a DLL adopts the first thread that dispatches.
bool OnMainThread() {
    DWORD main = State().mainThread.load();
    if (main == 0 && State().mainThread.compare_exchange_strong(main, GetCurrentThreadId())) return true;
    return main == GetCurrentThreadId();
}


// A task for the main thread travels to the task window with the task in lParam.
UINT TaskMessage() {
    static const UINT id = RegisterWindowMessageA("QuarnelMainThreadTask");
    return id;
}

void RunTask(LPARAM lParam) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
    if (task && *task) (*task)();
}

// The main thread's task window, made on the main thread (a window's messages go to
// the queue of the thread that made it).
void EnsureTaskWindow() {
    MessageState& s = State();
    if (s.taskWindow.load() || s.mainThread.load() != GetCurrentThreadId()) return;
    EnsureClass();
    s.taskWindow = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
}

// Hands one pulled message to its receiver.
void Dispatch(const MSG& m) {
    if (m.hwnd && m.message == TaskMessage() && m.message != 0 && m.hwnd == State().taskWindow.load()) {
        RunTask(m.lParam);
        return;
    }
    if (m.hwnd) {
        if (MessageWindow* target = Lookup(FromHwnd(m.hwnd))) {
            Deliver(target, m);
            return;
        }
    }
    if (m.message == WM_NULL && !m.hwnd) return; // a wake-up of a loop
    // Windows that hold controls (WS_EX_CONTROLPARENT) take the keyboard as dialogs do:
    // Tab between the controls, Enter for the default button, Esc to cancel.
    if (m.hwnd) {
        HWND top = GetAncestor(m.hwnd, GA_ROOT);
        if (top && (GetWindowLongPtrA(top, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) && IsDialogMessageA(top, const_cast<MSG*>(&m)))
            return;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
}

// Pulls and dispatches everything waiting; messages for held windows go to
// `stash` in order. A WM_QUIT pulled here is the program's end: it is recorded and
// posted again, so that the loop around this one (the system's own, of a box) ends
// as well.
void DrainQueue(std::deque<MSG>* stash) {
    MSG m;
    bool quit = false;
    WPARAM quitCode = 0;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            quit = true;
            quitCode = m.wParam;
            State().quitRequested = true;
            continue;
        }
        if (stash && m.hwnd && IsHeld(FromHwnd(m.hwnd))) {
            stash->push_back(m);
            continue;
        }
        Dispatch(m);
    }
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
}

void WakeMainThread() {
    if (HWND w = State().taskWindow.load()) PostMessageA(w, WM_NULL, 0, 0);
}

} // namespace

bool detail::RunOnMainThread(std::function<void()> task) {
    HWND window = State().taskWindow.load();
    if (!window) return false;
    auto* heap = new std::function<void()>(std::move(task));
    if (PostMessageA(window, TaskMessage(), 0, reinterpret_cast<LPARAM>(heap))) return true;
    delete heap;
    return false;
}

Application::Application(int&, char**) {
    MessageState& s = State();
    s.mainThread = GetCurrentThreadId();
    // Makes the thread's message queue now, so that posts from other threads find it.
    MSG m;
    PeekMessageA(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    EnsureTaskWindow();
    // Held while a program of ours runs, on any account of the PC: the installer
    // and the uninstaller look for it and refuse to replace files in use.
    if (!s.runningMutex) s.runningMutex = CreateMutexA(nullptr, FALSE, "Global\\QuarnelRunning");
}

Application::~Application() {
    MessageState& s = State();
    if (s.runningMutex) {
        CloseHandle(s.runningMutex);
        s.runningMutex = nullptr;
    }
}

MessageWindow::MessageWindow() {
    MessageState& s = State();
    DWORD expected = 0;
    s.mainThread.compare_exchange_strong(expected, GetCurrentThreadId());
    EnsureClass();
    EnsureTaskWindow();
    HWND hwnd = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
    handle_ = FromHwnd(hwnd);
    if (handle_ != 0) {
        std::lock_guard<std::mutex> g(s.lock);
        s.windows[handle_] = this;
    }
}

MessageWindow::~MessageWindow() {
    MessageState& s = State();
    for (auto it = s.timers.begin(); it != s.timers.end();) {
        if (it->first == handle_) {
            KillTimer(ToHwnd(handle_), it->second);
            it = s.timers.erase(it);
        } else {
            ++it;
        }
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.windows.erase(handle_);
    }
    if (handle_ != 0) DestroyWindow(ToHwnd(handle_));
}

// Windows are the system's: a window of another module (a DLL's or the program's)
// is reached as well as our own.
bool PostMessage(WindowHandle window, std::uint32_t id, std::uint32_t wParam, std::int32_t lParam) {
    if (window == 0 || !IsWindow(ToHwnd(window))) return false;
    return PostMessageA(ToHwnd(window), id, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) != 0;
}

void RemoveMessages(WindowHandle window, std::uint32_t id) {
    if (window == 0) return;
    MSG m;
    while (PeekMessageA(&m, ToHwnd(window), id, id, PM_REMOVE)) {
    }
}

bool HasQueuedMessage(WindowHandle window, std::uint32_t id) {
    if (window == 0) return false;
    MSG m;
    return PeekMessageA(&m, ToHwnd(window), id, id, PM_NOREMOVE | PM_NOYIELD) != 0;
}

void ProcessMessages() {
    if (!OnMainThread()) return;
    DrainQueue(nullptr);
}

bool SetTimer(WindowHandle window, std::uint32_t id, std::uint32_t milliseconds) {
    if (window == 0 || !IsWindow(ToHwnd(window))) return false;
    if (::SetTimer(ToHwnd(window), id, milliseconds, nullptr) == 0) return false;
    State().timers.insert({window, id});
    return true;
}

bool KillTimer(WindowHandle window, std::uint32_t id) {
    MessageState& s = State();
    if (!s.timers.erase({window, id})) return false;
    ::KillTimer(ToHwnd(window), id);
    // A tick already queued belongs to the timer that is gone.
    RemoveMessages(window, WM_TIMER);
    return true;
}

LocalLoop::LocalLoop() : loop_(nullptr) {}

LocalLoop::~LocalLoop() = default;

bool LocalLoop::Run() {
    MessageState& s = State();
    if (s.quitRequested) return true;
    running_ = true;
    stopRequested_ = false;
    s.loops.push_back(this);
    while (!stopRequested_ && !s.quitRequested) {
        MSG m;
        const BOOL got = GetMessageA(&m, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) { // WM_QUIT from a part of the system
            s.quitRequested = true;
            break;
        }
        Dispatch(m);
    }
    std::erase(s.loops, this);
    running_ = false;
    return s.quitRequested;
}

void LocalLoop::Stop() {
    if (running_) {
        stopRequested_ = true;
        WakeMainThread();
    }
}

void RequestQuit() {
    MessageState& s = State();
    s.quitRequested = true;
    if (OnMainThread())
        for (LocalLoop* l : std::vector<LocalLoop*>(s.loops))
            l->Stop();
    WakeMainThread();
}

int RunMainLoop() {
    MessageState& s = State();
    if (s.quitRequested) return 0;
    s.mainLoopRunning = true;
    LocalLoop loop;
    loop.Run();
    s.mainLoopRunning = false;
    return 0;
}

bool QuitRequested() {
    return State().quitRequested;
}

void ResetMessagesForTesting() {
    MessageState& s = State();
    for (const auto& [window, id] : s.timers)
        ::KillTimer(ToHwnd(window), id);
    s.timers.clear();
    s.quitRequested = false;
    s.held.clear();
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        if (m.hwnd && m.hwnd == s.taskWindow.load() && m.message == TaskMessage() && m.message != 0)
            delete reinterpret_cast<std::function<void()>*>(m.lParam);
}

std::uint32_t TickCount() {
    return static_cast<std::uint32_t>(GetTickCount64());
}

void SleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

void WaitDispatching(std::uint32_t milliseconds, WindowHandle held) {
    MessageState& s = State();
    if (!OnMainThread() || s.quitRequested) {
        SleepMs(milliseconds);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    s.held.push_back(held);
    std::deque<MSG> stash;
    for (;;) {
        // A quit request ends the dispatching early; the wait itself is still owed.
        if (!s.quitRequested) DrainQueue(&stash);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        if (s.quitRequested)
            Sleep(static_cast<DWORD>(left));
        else
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    }
    if (auto it = std::find(s.held.begin(), s.held.end(), held); it != s.held.end()) s.held.erase(it);
    // The held window's messages go back into the queue in the order they came,
    // together with those that came meanwhile.
    MSG m;
    while (held != 0 && PeekMessageA(&m, ToHwnd(held), 0, 0, PM_REMOVE))
        stash.push_back(m);
    for (const MSG& q : stash)
        PostMessageA(q.hwnd, q.message, q.wParam, q.lParam);
}

} // namespace platform
