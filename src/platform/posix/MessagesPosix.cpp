/*
 * Runs a window message queue on top of the Qt event loop. PostMessage stores a message in the
 * shared queue and posts a wake event to the dispatcher, which takes the first deliverable message
 * and calls its window's HandleMessage. Timers feed the same queue, and nested loops deliver
 * messages just as the main loop does. A quit request stays set until the test reset clears it, so
 * loops started after it return at once.
 */
#include "platform/Messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Queued {
    // A handle is kept instead of a pointer, so a message may outlive its window and still be
    // dropped cleanly at dispatch.
    WindowHandle window;
    Message msg;
};

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 201);

// All message-loop state of the program in one place.
struct MessageState {
    std::mutex lock;                                  // guards windows, queue, nextHandle
    std::map<WindowHandle, MessageWindow*> windows;
    std::deque<Queued> queue;
    WindowHandle nextHandle = 1;
    std::map<std::pair<WindowHandle, std::uint32_t>, QTimer*> timers; // main thread only
    std::vector<LocalLoop*> loops;                                   // main thread only
    // Nested waits on the same window add its handle more than once; each wait removes one entry.
    std::vector<WindowHandle> held; // their messages wait (WaitDispatching); guarded by lock
    bool quitRequested = false;
    bool mainLoopRunning = false;
    QObject* dispatcher = nullptr;
};

MessageState& State() {
    static MessageState s;
    return s;
}

class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != kWakeEvent) return QObject::event(e);
        DispatchOne();
        return true;
    }

    // Delivers at most one message per wake event. With the queue holding A (held), B (window
    // gone) and C (live), A stays in place, B is erased and C is delivered.
    static void DispatchOne() {
        MessageState& s = State();
        Queued q{};
        MessageWindow* target = nullptr;
        {
            std::lock_guard<std::mutex> g(s.lock);
            // The first message for a window that exists and is not held; messages
            // for windows that are gone are dropped on the way.
            for (auto it = s.queue.begin(); it != s.queue.end();) {
                if (std::find(s.held.begin(), s.held.end(), it->window) != s.held.end()) {
                    ++it;
                    continue;
                }
                auto w = s.windows.find(it->window);
                q = *it;
                it = s.queue.erase(it);
                if (w != s.windows.end()) {
                    target = w->second;
                    break;
                }
            }
        }
        // The handler may run nested loops; nothing is locked while it runs.
        if (target) target->HandleMessage(q.msg);
    }
};

// Created once and then reused. Moving the object to the application's thread makes handlers run
// there even if the first window was made on another thread.
QObject* DispatcherObject() {
    MessageState& s = State();
    if (!s.dispatcher) {
        auto* app = QCoreApplication::instance();
        s.dispatcher = new Dispatcher();
        if (app) s.dispatcher->moveToThread(app->thread());
    }
    return s.dispatcher;
}

} // namespace

Application::Application(int& argc, char** argv) {
    if (!QCoreApplication::instance()) owned_ = new QCoreApplication(argc, argv);
}

Application::~Application() {
    delete static_cast<QCoreApplication*>(owned_);
}

MessageWindow::MessageWindow() {
    MessageState& s = State();
    DispatcherObject();
    std::lock_guard<std::mutex> g(s.lock);
    handle_ = s.nextHandle++;
    // PostMessage rejects handle 0 as no window, so the counter skips it after wrapping around.
    if (s.nextHandle == 0) s.nextHandle = 1;
    s.windows[handle_] = this;
}

// Deletes the window's timers before unregistering it. Messages still queued for the handle are
// not searched for here; DispatchOne discards them when it reaches them.
MessageWindow::~MessageWindow() {
    MessageState& s = State();
    for (auto it = s.timers.begin(); it != s.timers.end();) {
        if (it->first.first == handle_) {
            delete it->second;
            it = s.timers.erase(it);
        } else {
            ++it;
        }
    }
    std::lock_guard<std::mutex> g(s.lock);
    s.windows.erase(handle_);
}

bool PostMessage(WindowHandle window, std::uint32_t id, std::uint32_t wParam, std::int32_t lParam) {
    MessageState& s = State();
    QObject* d = nullptr;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (window == 0 || !s.windows.count(window)) return false;
        s.queue.push_back({window, {id, wParam, lParam}});
        // The pointer is copied under the lock, but the event is posted after the lock is
        // released. Qt takes ownership of the event.
        d = s.dispatcher;
    }
    if (d) QCoreApplication::postEvent(d, new QEvent(kWakeEvent));
    return true;
}

void RemoveMessages(WindowHandle window, std::uint32_t id) {
    MessageState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    // Wake events already posted for these messages still arrive; one that finds nothing
    // deliverable does nothing.
    std::erase_if(s.queue, [&](const Queued& q) { return q.window == window && q.msg.id == id; });
}

bool HasQueuedMessage(WindowHandle window, std::uint32_t id) {
    MessageState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    for (const auto& q : s.queue)
        if (q.window == window && q.msg.id == id) return true;
    return false;
}

void ProcessMessages() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool SetTimer(WindowHandle window, std::uint32_t id, std::uint32_t milliseconds) {
    MessageState& s = State();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.windows.count(window)) return false;
    }
    auto key = std::make_pair(window, id);
    // A new key gives a null entry, which is filled below. For an existing key the same timer is
    // restarted with the new interval, so timeouts are not connected twice.
    QTimer*& t = s.timers[key];
    if (!t) {
        t = new QTimer();
        // A timeout only queues WM_TIMER with the id in wParam, so it waits its turn behind
        // earlier messages and is held back like them. The timer repeats until KillTimer or the
        // window's destruction.
        QObject::connect(t, &QTimer::timeout, [window, id] { PostMessage(window, WM_TIMER, id, 0); });
    }
    t->start(static_cast<int>(milliseconds));
    return true;
}

bool KillTimer(WindowHandle window, std::uint32_t id) {
    MessageState& s = State();
    auto it = s.timers.find({window, id});
    if (it == s.timers.end()) return false;
    delete it->second;
    s.timers.erase(it);
    return true;
}

LocalLoop::LocalLoop() : loop_(new QEventLoop()) {}

LocalLoop::~LocalLoop() { delete static_cast<QEventLoop*>(loop_); }

// Blocks until Stop is called and returns true if quit was requested, either before the loop began
// or while it ran.
bool LocalLoop::Run() {
    MessageState& s = State();
    if (s.quitRequested) return true;
    running_ = true;
    stopRequested_ = false;
    s.loops.push_back(this);
    static_cast<QEventLoop*>(loop_)->exec();
    std::erase(s.loops, this);
    running_ = false;
    return s.quitRequested;
}

void LocalLoop::Stop() {
    if (running_) {
        stopRequested_ = true;
        static_cast<QEventLoop*>(loop_)->exit(0);
    }
}

void RequestQuit() {
    MessageState& s = State();
    s.quitRequested = true;
    // Every nested loop is told to exit at once; the outer ones return as the inner ones unwind.
    for (LocalLoop* l : std::vector<LocalLoop*>(s.loops)) l->Stop();
    if (s.mainLoopRunning && QCoreApplication::instance()) QCoreApplication::exit(0);
}

int RunMainLoop() {
    MessageState& s = State();
    if (s.quitRequested) return 0;
    s.mainLoopRunning = true;
    int rc = QCoreApplication::exec();
    s.mainLoopRunning = false;
    return rc;
}

bool QuitRequested() { return State().quitRequested; }

void ResetMessagesForTesting() {
    MessageState& s = State();
    for (auto& [k, t] : s.timers) delete t;
    s.timers.clear();
    s.quitRequested = false;
    std::lock_guard<std::mutex> g(s.lock);
    s.queue.clear();
}

std::uint32_t TickCount() {
    using namespace std::chrono;
    // The first call fixes the zero point. The 32-bit result wraps to 0 after 2^32 ms, about 49.7
    // days.
    static const auto start = steady_clock::now();
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

void SleepMs(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits the given time while other windows keep getting their messages; those for the held window
// stay queued in order until the wait is over.
void WaitDispatching(std::uint32_t milliseconds, WindowHandle held) {
    auto* app = QCoreApplication::instance();
    // Without an application, on another thread or once quit is requested, there is no loop to run
    // here, so the wait is a plain sleep.
    if (!app || QThread::currentThread() != app->thread() || State().quitRequested) {
        SleepMs(milliseconds);
        return;
    }
    MessageState& s = State();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.held.push_back(held);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    LocalLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&loop] { loop.Stop(); });
    timer.start(static_cast<int>(milliseconds));
    loop.Run();
    // A quit request ends the loop early; the wait itself is still owed.
    const auto left = end - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
    std::size_t waiting = 0;
    QObject* d = nullptr;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Only one entry is removed, so an outer wait on the same window keeps holding it.
        if (auto it = std::find(s.held.begin(), s.held.end(), held); it != s.held.end()) s.held.erase(it);
        for (const auto& q : s.queue)
            waiting += q.window == held ? 1 : 0;
        d = s.dispatcher;
    }
    // Their wake-ups went by while they were held.
    for (std::size_t i = 0; d && i < waiting; ++i)
        QCoreApplication::postEvent(d, new QEvent(kWakeEvent));
}

} // namespace platform
