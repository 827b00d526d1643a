#pragma once
// A BinPeer on the master side of a pseudo-terminal, served by a thread; the slave
// side is what the library opens (QUARNEL_COMn points at it). The baud rate the
// library sets on the slave is read back on the master: bytes sent while the two
// ends disagree arrive garbled, as on a real line.
#include "binprotocol/peer/BinPeer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace bptest {

class PtyPeer {
public:
    explicit PtyPeer(int portNumber) : port_(portNumber) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (!name) return;
        slavePath_ = name;
        // Held open so the master never sees a hang-up between the library's sessions.
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        termios t{};
        if (slave_ >= 0 && ::tcgetattr(slave_, &t) == 0) {
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B9600);
            ::cfsetospeed(&t, B9600);
            ::tcsetattr(slave_, TCSANOW, &t);
        }
        ::setenv(("QUARNEL_COM" + std::to_string(port_)).c_str(), name, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PtyPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::unsetenv(("QUARNEL_COM" + std::to_string(port_)).c_str());
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool Ready() const { return slave_ >= 0; }

    // Runs f on the peer with the serving thread held off.
    void With(const std::function<void(binprotocol::BinPeer&)>& f) {
        std::lock_guard<std::mutex> g(lock_);
        f(peer_);
    }

    std::atomic<bool> silent{false};
    std::atomic<int> dropChunks{0};     // received chunks thrown away
    std::atomic<int> corruptReplies{0}; // replies damaged on the way back

private:
    std::uint32_t HostRate() {
        termios t{};
        if (::tcgetattr(master_, &t) != 0) return 0;
        switch (::cfgetospeed(&t)) {
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 1;
        }
    }
    static void Garble(std::vector<std::uint8_t>& b) {
        for (auto& x : b)
            x = static_cast<std::uint8_t>((x * 5) ^ 0xF0);
    }

    void Serve() {
        auto last = std::chrono::steady_clock::now();
        std::uint8_t buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            const int r = ::poll(&p, 1, 10);
            std::lock_guard<std::mutex> g(lock_);
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                peer_.Elapse(static_cast<std::uint32_t>(ms));
                last = now;
            }
            if (r <= 0 || !(p.revents & POLLIN)) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            if (silent) continue;
            if (dropChunks > 0) {
                --dropChunks;
                continue;
            }
            std::vector<std::uint8_t> in(buf, buf + n);
            const std::uint32_t peerRate = peer_.Rate();
            if (HostRate() != peerRate) Garble(in);
            binprotocol::PeerOutput out = peer_.Feed(in);
            if (out.bytes.empty()) continue;
            if (corruptReplies > 0) {
                --corruptReplies;
                out.bytes[out.bytes.size() / 2] ^= 0x10;
            }
            if (HostRate() != peerRate) Garble(out.bytes);
            std::size_t off = 0;
            while (off < out.bytes.size()) {
                const ssize_t w = ::write(master_, out.bytes.data() + off, out.bytes.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
        }
    }

    int port_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::mutex lock_;
    binprotocol::BinPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace bptest
