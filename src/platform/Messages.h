#pragma once
// Window messages, timers and local message loops: the program's one main-thread
// message loop, shared by the desktop windows and the protocol engine.
//
// A MessageWindow gets a 32-bit handle (0 = none) and receives Messages in its
// handler on the main thread. PostMessage works from any thread; a message for a
// handle that no longer exists is dropped. Needs the Application object (or, on
// Linux, a QCoreApplication or QApplication) to exist before the first window is
// created.
#include <cstdint>

namespace platform {

using WindowHandle = std::uint32_t;

// The application's message loop: one object on the main thread for the life of
// the program, made before the first MessageWindow. Where a windowed front end has
// already made its toolkit's application object, this one uses it.
class Application {
public:
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    void* owned_ = nullptr;
};

// The message numbers the system uses.
constexpr std::uint32_t WM_COMMNOTIFY = 0x0044;
constexpr std::uint32_t WM_TIMER = 275;

struct Message {
    std::uint32_t id = 0;
    std::uint32_t wParam = 0;
    std::int32_t lParam = 0;
};

class MessageWindow {
public:
    MessageWindow();
    virtual ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    WindowHandle Handle() const { return handle_; }
    // Called on the main thread for every message posted to this window.
    virtual void HandleMessage(const Message& msg) = 0;

private:
    WindowHandle handle_;
};

// Queues a message for the window; any thread. False when the handle is unknown.
bool PostMessage(WindowHandle window, std::uint32_t id, std::uint32_t wParam, std::int32_t lParam);
// Drops every queued message with this id for this window.
void RemoveMessages(WindowHandle window, std::uint32_t id);
// True when a message for the window with this id is queued.
bool HasQueuedMessage(WindowHandle window, std::uint32_t id);
// Dispatches what is waiting (messages, timers, GUI events) and returns. Main thread.
void ProcessMessages();

// Window timers: every interval a WM_TIMER with wParam = id is posted to the window.
// Setting an existing id restarts it with the new interval. Main thread.
bool SetTimer(WindowHandle window, std::uint32_t id, std::uint32_t milliseconds);
bool KillTimer(WindowHandle window, std::uint32_t id);

// A nested message loop. Run() dispatches messages until Stop() is called or the
// application is asked to quit; it answers true when it ended because of a quit
// request, so that the caller can pass the quit on.
class LocalLoop {
public:
    LocalLoop();
    ~LocalLoop();
    LocalLoop(const LocalLoop&) = delete;
    LocalLoop& operator=(const LocalLoop&) = delete;

    bool Run();
    void Stop();
    bool Running() const { return running_; }

private:
    void* loop_;
    bool running_ = false;
    bool stopRequested_ = false;
};

// The application is asked to quit: every running LocalLoop ends and reports it,
// and the main loop ends.
void RequestQuit();
bool QuitRequested();
// The program's main loop, until a quit request.
int RunMainLoop();
// For tests: forget a quit request, drop all queued messages and timers.
void ResetMessagesForTesting();

// Milliseconds since an arbitrary start, wrapping at 2^32.
std::uint32_t TickCount();
void SleepMs(std::uint32_t milliseconds);
// A fixed pause of the main thread during which the program's windows go on getting
// their messages (painting, progress), except the held window, whose messages wait
// in order until the pause is over: the protocol engine holds its own window so
// that its state handler is not entered again while it pauses. On another thread,
// or without an application, the same as SleepMs. A quit request shortens nothing:
// the rest of the pause is slept and the request stays for the caller's loop.
void WaitDispatching(std::uint32_t milliseconds, WindowHandle held);

} // namespace platform
