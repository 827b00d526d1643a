#pragma once
// One running copy of the program per user. The first start holds the instance
// and a second start asks it to bring its window to the front. On Linux the
// instance is a lock on a file in the user's private runtime folder with a local
// socket beside it; on Windows a named mutex of the session and a message-only
// window named after the instance.
#include <functional>
#include <string>

class QSocketNotifier;

namespace platform {

class SingleInstance {
public:
    // `name` names the instance, e.g. "QuarnelInstance".
    explicit SingleInstance(std::string name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this is the first start; it then holds the instance until destroyed.
    // False when another copy holds it (or the runtime folder is not safe to use).
    bool Acquire();
    bool Held() const { return lockFd_ >= 0 || mutex_ != nullptr; }
    // After Acquire() failed: the folder that was not safe for the instance files (empty
    // when another copy holds the instance).
    const std::string& UnsafeFolder() const { return unsafeFolder_; }
    // Second start: asks the running copy to come to the front. True when told.
    bool SignalRunning() const;
    // First start: `activate` runs on the main thread each time a later start
    // signals. Needs the application object (QCoreApplication) to exist.
    void SetActivateHandler(std::function<void()> activate);

    // The user's private folder for the instance files: $XDG_RUNTIME_DIR/quarnel,
    // else <temp>/quarnel-<uid>; created with mode 0700 and used only when it is a
    // real folder of this user that nobody else can enter. Empty when unsafe.
    // On Windows the folder Quarnel in the user's local application data.
    static std::string RuntimeDir();
    // The folder RuntimeDir() falls back on: <temp>/quarnel-<uid>.
    static std::string FallbackRuntimeDir();

private:
    void Accept();

    std::string name_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string socketPath_;
    std::string unsafeFolder_;
    QSocketNotifier* notifier_ = nullptr;
    [[maybe_unused]] void* mutex_ = nullptr;  // Windows: the named mutex
    [[maybe_unused]] void* window_ = nullptr; // Windows: the window later starts signal
    std::function<void()> activate_;
};

// Instance names become file or system object names: true for a name of 1 to 64
// letters, digits, '_' and '-' only.
bool IsSafeInstanceName(const std::string& name);

// Creates (mode 0700) or checks a private folder of this user: a folder, not a
// link, owned by the user, with no access for others. False when unsafe.
bool EnsurePrivateDir(const std::string& path);

} // namespace platform
