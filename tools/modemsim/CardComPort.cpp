#include "CardComPort.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace modemsim {

CardComPort::~CardComPort() {
    card_.SetComPortOpen(false);
    card_.toComPort = nullptr;
    if (master_ >= 0) ::close(master_);
}

bool CardComPort::Open(std::string& error) {
    if (master_ >= 0) return true;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot create the card's COM port: ") + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return false;
    }
    // Opened and closed once, raw: from then on the far end reports a hang-up exactly while no
    // program has the port open.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        ::close(master_);
        master_ = -1;
        return false;
    }
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    path_ = name;
    card_.toComPort = [this](const std::uint8_t* d, std::size_t n) { Send(d, n); };
    return true;
}

void CardComPort::Serve(bool cardPresent) {
    if (master_ < 0) return;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return;
    const bool open = (p.revents & POLLHUP) == 0;
    card_.SetComPortOpen(open && cardPresent);
    if (!open || (p.revents & POLLIN) == 0) return;
    // Bounded per turn: the modem's side keeps up with a line, not with a flood.
    std::uint8_t buf[4096];
    for (int turn = 0; turn < 16; ++turn) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        if (cardPresent) card_.FromComPort(buf, static_cast<std::size_t>(n));
    }
}

void CardComPort::Send(const std::uint8_t* data, std::size_t n) {
    // A port nobody drains loses what does not fit, as a real line would.
    while (n > 0) {
        const ssize_t w = ::write(master_, data, n);
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace modemsim
