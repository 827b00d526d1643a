#pragma once
// The protocol engine: every conversation with a modem is a state machine that
// advances when the modem answers. An operation runs synchronously: Start runs a
// local message loop until the state machine has ended. Data and heartbeat
// notifications reach the current protocol through the EventHandler's window.
#include "platform/Messages.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class Vexa;
class Link;

// Result codes of an operation.
namespace result {
constexpr int kSuccess = 0;
constexpr int kNoAnswer = 1;
constexpr int kFileError = 2;
constexpr int kProtocolError = 3;
constexpr int kCardRemoved = 5;
constexpr int kOutOfMemory = 6;
constexpr int kCardBusy = 7;
constexpr int kLinkTooWeak = 9;
constexpr int kAborted = -1;
} // namespace result

// Messages posted to the owner and operation windows.
namespace events {
constexpr std::uint32_t EV_PROGRESS_RESET = 2025;
constexpr std::uint32_t EV_PROGRESS = 2026;
constexpr std::uint32_t EV_PROGRESS_DONE = 2027;
constexpr std::uint32_t EV_2028 = 2028;
constexpr std::uint32_t EV_DATA_IGNORED = 2029;
constexpr std::uint32_t EV_2030 = 2030;
constexpr std::uint32_t EV_2032 = 2032;
constexpr std::uint32_t EV_2033 = 2033;
constexpr std::uint32_t EV_CONNECTION_LOST = 2034;
constexpr std::uint32_t EV_BOOTING = 2035;
constexpr std::uint32_t EV_PREPARING = 2036;
constexpr std::uint32_t EV_ERASING = 2037;
constexpr std::uint32_t EV_WRITING = 2038;
constexpr std::uint32_t EV_VERIFYING = 2039;
} // namespace events

class Protocol {
public:
    enum Kind { kBootProtocol = 0, kServiceProtocol = 1, kFlashRequest = 2 };
    static constexpr int kIdle = -2;
    static constexpr int kFinishing = -1;
    static constexpr int kLockLimitMs = 3000;

    Protocol(Vexa& device, Link& link, const std::string& directory, const std::string& fileName, int kind,
             platform::WindowHandle owner);
    virtual ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    virtual void Activate();
    virtual void OnDriverError(int code);
    virtual void OnEventCode2();
    virtual void NotifyOwner2028();
    virtual void OnEventCode5();
    virtual void OnDataReceived();
    virtual void OnEventCode6();
    virtual void OnCardRemoved();
    virtual void OnTimer();
    virtual void PostEvent(std::uint32_t message, std::uint32_t wParam = 0, std::int32_t lParam = 0);
    virtual void Reset();
    virtual void Start();
    virtual void GoTo(int step);
    virtual void SetState(int step);

    void Finish(int code);
    void Progress(int value);
    void SetProgressLow(int value) { progressLow_ = value; }
    void SetProgressHigh(int value) { progressHigh_ = value; }
    void RebaseProgress(int newHigh);
    void SetOwnerWindow(platform::WindowHandle window) { ownerWindow_ = window; }

    int Kind() const { return kind_; }
    int State() const { return state_; }
    int Result() const { return result_; }
    bool IsCurrent() const;
    const std::string& ImagePath() const { return imagePath_; }
    Vexa& Device() { return device_; }
    Link& GetLink() { return link_; }
    platform::WindowHandle OwnerWindow() const { return ownerWindow_; }
    int ProgressLow() const { return progressLow_; }
    int ProgressHigh() const { return progressHigh_; }
    int ProgressCurrent() const { return progressCurrent_; }

    // Joins a directory and a file name into a path.
    static std::string JoinPath(const std::string& directory, const std::string& fileName);

protected:
    using Handler = std::function<void()>;

    // The common start of every operation: refused (false) unless idle and current.
    bool CanStart() const;
    void SetHandler(Handler h) { handler_ = std::move(h); }
    bool HasHandler() const { return static_cast<bool>(handler_); }
    // Operation window for progress and status messages (program-wide).
    static void SetOperationWindow(platform::WindowHandle window);
    // Moves received bytes to where the link reads them; the serial protocols fill
    // the ring.
    virtual void FillReceiveBuffer() {}
    void RunHandler();
    // The states every operation's handler ends in: its own last state and the finishing
    // state clean up (closing the progress bar where the operation shows one) and go idle,
    // the idle state does nothing, and any other state ends the operation as aborted.
    void EndOperation(int lastState, bool closeProgress);
    bool TakeLock();
    void ReleaseLock();

    int kind_;
    std::recursive_timed_mutex lock_;
    Handler handler_;
    int state_ = kIdle;
    int result_ = 0;
    Vexa& device_;
    Link& link_;
    platform::WindowHandle ownerWindow_;
    int progressLow_ = 0;
    int progressHigh_ = 0;
    int progressCurrent_ = 0;
    std::string imagePath_;
};

// The hidden window that routes the transport's notifications to the current
// protocol, and the local message loop that Start runs.
class EventHandler : public platform::MessageWindow {
public:
    EventHandler();
    ~EventHandler() override;

    // Runs the local loop until Stop; when the application is asked to quit, the
    // running operation ends with -1 and the quit is passed on.
    void Run();
    void Stop();
    bool Running() const { return running_; }
    platform::WindowHandle Window() const { return Handle(); }

    void HandleMessage(const platform::Message& msg) override;

private:
    bool running_ = false;
    platform::LocalLoop* loop_ = nullptr;
};
