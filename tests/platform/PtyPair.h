#pragma once
// A pseudo-terminal pair for port tests: the program opens the slave as its COM
// port, the test plays the far end on the master.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

class PtyPair {
public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0) return;
        slave_ = name;
        // Keep the slave side alive between the program's opens so that bytes
        // written by the far end are not lost while the port is closed.
        hold_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        struct termios t {};
        if (hold_ >= 0 && ::tcgetattr(hold_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(hold_, TCSANOW, &t);
        }
    }
    ~PtyPair() {
        CloseMaster();
        if (hold_ >= 0) ::close(hold_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ >= 0 && hold_ >= 0 && !slave_.empty(); }
    const std::string& SlavePath() const { return slave_; }
    int Master() const { return master_; }
    // The far end goes away (as a modem cable pulled or a USB adapter removed).
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // Lets go of the test's own hold on the slave.
    void DropHold() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
    }

    bool Send(const std::vector<std::uint8_t>& bytes) {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` bytes came or the time-out passed.
    std::vector<std::uint8_t> Receive(std::size_t count, int timeoutMs = 3000) {
        std::vector<std::uint8_t> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) break;
            struct pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            std::uint8_t buf[256];
            ssize_t n =
                ::read(master_, buf, sizeof buf < count - out.size() ? sizeof buf : count - out.size());
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // The line settings of the slave as the far end sees them.
    speed_t SlaveSpeed() const {
        struct termios t {};
        if (::tcgetattr(master_, &t) != 0) return 0;
        return ::cfgetospeed(&t);
    }

private:
    int master_ = -1;
    int hold_ = -1;
    std::string slave_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};
