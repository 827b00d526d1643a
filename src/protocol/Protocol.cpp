/*
 * Runs one modem conversation at a time as a state machine behind a synchronous call. Start runs
 * the handler for step 0, then keeps running the event handler's message loop until the state goes
 * negative. Notifications arriving in that loop go to the program-wide current protocol, where
 * received data runs the handler again and timer ticks let the link retry. Handlers move on with
 * GoTo or SetState, and Finish gives them one last run in the finishing state to clean up before
 * Reset stops the loop. The current protocol, operation window and event handler are shared
 * through ProtocolState.
 */
#include "protocol/Protocol.h"

#include "protocol/Link.h"
#include "protocol/ProtocolState.h"
#include "protocol/Vexa.h"

#include <chrono>

Protocol::Protocol(Vexa& device, Link& link, const std::string& directory, const std::string& fileName,
                   int kind, platform::WindowHandle owner)
    : kind_(kind), device_(device), link_(link), ownerWindow_(owner),
      imagePath_(JoinPath(directory, fileName)) {}

Protocol::~Protocol() {
    ProtocolProgramState& s = ProtocolState();
    if (state_ >= 0 && s.currentEventHandler) s.currentEventHandler->Stop();
    if (s.currentProtocol == this) s.currentProtocol = nullptr;
}

std::string Protocol::JoinPath(const std::string& directory, const std::string& fileName) {
    if (directory.empty()) return fileName;
    const char last = directory.back();
    if (last == '/' || last == '\\') return directory + fileName;
    return directory + "/" + fileName;
}

bool Protocol::IsCurrent() const {
    return ProtocolState().currentProtocol == this;
}

bool Protocol::CanStart() const {
    return state_ == kIdle && IsCurrent();
}

void Protocol::SetOperationWindow(platform::WindowHandle window) {
    ProtocolState().operationWindow = window;
}

void Protocol::Activate() {
    ProtocolState().currentProtocol = this;
}

// A driver error: the device's error level is fetched (and so cleared), which lets the driver
// tell the next one.
void Protocol::OnDriverError(int) {
    std::uint32_t level = 0;
    device_.TakeErrorLevel(level);
}

void Protocol::OnEventCode2() {
    PostEvent(events::EV_2032);
}
void Protocol::NotifyOwner2028() {
    PostEvent(events::EV_2028);
}
void Protocol::OnEventCode5() {
    PostEvent(events::EV_2030);
}
void Protocol::OnEventCode6() {
    PostEvent(events::EV_2033);
}

void Protocol::OnCardRemoved() {
    Finish(result::kCardRemoved);
    PostEvent(events::EV_CONNECTION_LOST);
}

// A retry result of 1 ends the operation as unanswered; any other leaves it waiting in the same
// state.
void Protocol::OnTimer() {
    // Only a running operation that has sent its first command has one outstanding:
    // an idle protocol, or one still in step 0, does not send an old packet again.
    if (state_ <= 0) return;
    if (link_.Retry() == 1) Finish(result::kNoAnswer);
}

// Progress and status messages go to the operation window, or to the owner when none is set;
// everything else goes to the owner alone. Reset and done are sent as ordinary progress messages
// with 0 and 100 in lParam.
void Protocol::PostEvent(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    const platform::WindowHandle opWindow = ProtocolState().operationWindow;
    const platform::WindowHandle target = opWindow ? opWindow : ownerWindow_;
    switch (message) {
    case events::EV_PROGRESS_RESET:
        if (target) platform::PostMessage(target, events::EV_PROGRESS, 0, 0);
        return;
    case events::EV_PROGRESS:
        if (target) platform::PostMessage(target, events::EV_PROGRESS, wParam, lParam);
        return;
    case events::EV_PROGRESS_DONE:
        if (target) platform::PostMessage(target, events::EV_PROGRESS, 0, 100);
        return;
    case events::EV_CONNECTION_LOST:
    case events::EV_VERIFYING:
        if (target) platform::PostMessage(target, message, 0, 0);
        return;
    case events::EV_BOOTING:
    case events::EV_PREPARING:
    case events::EV_ERASING:
    case events::EV_WRITING:
        if (target) platform::PostMessage(target, message, wParam, lParam);
        return;
    default:
        if (ownerWindow_) platform::PostMessage(ownerWindow_, message, wParam, lParam);
        return;
    }
}

void Protocol::Reset() {
    state_ = kIdle;
    if (EventHandler* eh = ProtocolState().currentEventHandler) eh->Stop();
}

// The mutex is recursive, so a handler running under the lock can call Finish on the same thread.
// Each successful take needs its own ReleaseLock.
bool Protocol::TakeLock() {
    return lock_.try_lock_for(std::chrono::milliseconds(kLockLimitMs));
}

void Protocol::ReleaseLock() {
    lock_.unlock();
}

void Protocol::RunHandler() {
    if (handler_) handler_();
}

void Protocol::Start() {
    state_ = 0;
    result_ = 0;
    platform::ProcessMessages();
    device_.FlushDevice();
    // Messages processed just above may already have ended the operation, so step 0 runs only if
    // the state is still 0.
    if (handler_ && state_ == 0) {
        if (!TakeLock()) {
            Finish(result::kNoAnswer);
        } else {
            if (state_ != kFinishing) RunHandler();
            ReleaseLock();
        }
    }
    // The state, not the return of Run, decides when the operation is over: a loop stopped early
    // is simply entered again.
    while (handler_ && state_ >= 0) {
        EventHandler* eh = ProtocolState().currentEventHandler;
        if (!eh) {
            // Nothing could ever deliver the modem's answer.
            Finish(result::kAborted);
            break;
        }
        eh->Run();
    }
}

// Step 0 means the next state, so GoTo(0) in state 2 enters 3. The handler runs at once, nested
// inside the caller; a finishing or idle operation is left alone.
void Protocol::GoTo(int step) {
    if (state_ < 0) return;
    state_ = step == 0 ? state_ + 1 : step;
    RunHandler();
}

// Unlike GoTo, this does not run the handler; the new state takes effect at its next run, usually
// when data arrives.
void Protocol::SetState(int step) {
    if (state_ != kFinishing) state_ = step;
}

// The result is stored even when the operation is already finishing or idle, so a later call
// replaces the code without a second cleanup run. If the lock can't be had, the operation goes
// idle without the handler's cleanup.
void Protocol::Finish(int code) {
    result_ = code;
    if (!handler_ || state_ < 0) return;
    if (!TakeLock()) {
        Reset();
        return;
    }
    state_ = kFinishing;
    RunHandler();
    // Every handler resets itself when it has cleaned up; make sure the loop ends.
    if (state_ == kFinishing) Reset();
    ReleaseLock();
}

void Protocol::EndOperation(int lastState, bool closeProgress) {
    if (state_ == lastState || state_ == kFinishing) {
        if (closeProgress) PostEvent(events::EV_PROGRESS_DONE);
        Reset();
    } else if (state_ != kIdle) {
        // Finish runs the handler again in the finishing state, which brings it back here to the
        // branch above.
        Finish(result::kAborted);
    }
}

void Protocol::Progress(int value) {
    int percent;
    if (value >= progressHigh_) {
        progressCurrent_ = progressHigh_;
        percent = 100;
    } else if (value > progressLow_) {
        progressCurrent_ = value;
        // Reached only when low < value < high, so the divisor is positive. With 0 to 300, a value
        // of 100 gives 33.
        percent = static_cast<int>(static_cast<long long>(value - progressLow_) * 100 /
                                   (static_cast<long long>(progressHigh_) - progressLow_));
    } else {
        progressCurrent_ = progressLow_;
        percent = 0;
    }
    PostEvent(events::EV_PROGRESS, 0, percent);
}

// Changes the range while keeping the percentage shown, by moving the low end below zero. At 100
// of 0 to 200, p is 50; a new high of 1000 gives low 1000 * 51 / -49 = -1040, and value 0 then
// shows 104000 / 2040 = 50 percent. From 99 percent on, the low end is just 0.
void Protocol::RebaseProgress(int newHigh) {
    const long long span = static_cast<long long>(progressHigh_) - progressLow_;
    const long long p = span > 0 ? (static_cast<long long>(progressCurrent_) - progressLow_) * 100 / span : 0;
    progressHigh_ = newHigh;
    if (p + 1 < 100) {
        progressLow_ = static_cast<int>(static_cast<long long>(newHigh) * (p + 1) / (p - 99));
        progressCurrent_ = 0;
    } else {
        progressLow_ = 0;
    }
}

EventHandler::EventHandler() {
    ProtocolState().currentEventHandler = this;
}

EventHandler::~EventHandler() {
    Stop();
    ProtocolProgramState& s = ProtocolState();
    if (s.currentEventHandler == this) s.currentEventHandler = nullptr;
}

void EventHandler::Run() {
    platform::LocalLoop loop;
    // Runs can nest: the outer loop is put back afterwards, and Stop always acts on the innermost
    // one.
    platform::LocalLoop* outer = loop_;
    loop_ = &loop;
    running_ = true;
    const bool quit = loop.Run();
    loop_ = outer;
    running_ = outer != nullptr;
    if (quit) {
        if (Protocol* p = ProtocolState().currentProtocol) p->Finish(result::kAborted);
        platform::RequestQuit();
    }
}

void EventHandler::Stop() {
    running_ = false;
    if (loop_) loop_->Stop();
}

void EventHandler::HandleMessage(const platform::Message& msg) {
    Protocol* p = ProtocolState().currentProtocol;
    if (!p) return;
    try {
        if (msg.id == platform::WM_COMMNOTIFY) {
            // A nonzero wParam sends the notification through the queue once more with wParam 0,
            // and only that second pass acts on it.
            if (msg.wParam != 0) {
                platform::PostMessage(Handle(), platform::WM_COMMNOTIFY, 0, msg.lParam);
                return;
            }
            switch (msg.lParam) {
            case 1:
                p->OnDriverError(1);
                break;
            case 2:
                p->OnEventCode2();
                break;
            case 4:
                p->OnDataReceived();
                break;
            case 5:
                p->OnEventCode5();
                break;
            case 6:
                p->OnEventCode6();
                break;
            case 7:
                p->OnCardRemoved();
                break;
            case 10:
                p->PostEvent(10, 0, 10);
                break;
            case 12:
                p->OnTimer();
                break;
            default:
                break;
            }
        } else if (msg.id == platform::WM_TIMER) {
            p->OnTimer();
        }
    } catch (...) {
        // An operation that throws is over, and so is the program.
        if (Protocol* cur = ProtocolState().currentProtocol) cur->Finish(result::kAborted);
        Stop();
        platform::RequestQuit();
    }
}

void Protocol::OnDataReceived() {
    // In step 0 no command is outstanding yet, so data is reported to the owner instead of
    // advancing the handler.
    if (state_ == 0 || state_ == kFinishing || !handler_) {
        PostEvent(events::EV_DATA_IGNORED);
        return;
    }
    FillReceiveBuffer();
    if (!TakeLock()) {
        Finish(result::kNoAnswer);
        return;
    }
    if (state_ != kFinishing) RunHandler();
    ReleaseLock();
}
