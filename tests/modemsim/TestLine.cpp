/*
 * Talks to a terminal device through one descriptor, opened in the constructor and closed in the
 * destructor. The descriptor is non-blocking, so waiting is done in poll, and both read methods
 * measure it against a steady-clock deadline. Packet needs no open line: it wraps a frame with a
 * length and two XOR checks, and its result can be handed to Write.
 */
#include "TestLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace modemsim_test {

namespace {
speed_t Speed(int baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    default:
        return B9600;
    }
}
} // namespace

TestLine::TestLine(const std::string& device, int baud) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) SetBaud(baud);
}

TestLine::~TestLine() {
    if (fd_ >= 0) ::close(fd_);
}

void TestLine::SetBaud(int baud) {
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, Speed(baud));
    ::cfsetospeed(&t, Speed(baud));
    ::tcsetattr(fd_, TCSANOW, &t);
    // The modem samples the line setting every few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

void TestLine::Write(const Bytes& bytes) {
    // A non-blocking write may take only part of the bytes, so done marks where the next one
    // resumes.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

Bytes TestLine::Read(std::size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[1024];
        // The cap at n leaves any later bytes queued for the next call.
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
        if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
}

Bytes TestLine::ReadFor(std::chrono::milliseconds time) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // A poll that times out or is interrupted goes round again, and the deadline check above
        // ends the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[1024];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
}

void TestLine::Purge() {
    ::tcflush(fd_, TCIOFLUSH);
}

Bytes Packet(const Bytes& frame) {
    // Seven bytes surround the frame: four of header, the header's check, the frame's check and
    // the carriage return. For "AB" the length is 9, the header check is 0x5E ^ 0 ^ 0 ^ 9 = 0x57
    // and the frame check is 0x41 ^ 0x42 = 0x03.
    const std::size_t length = frame.size() + 7;
    Bytes p{'^', 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    p.push_back(static_cast<std::uint8_t>(p[0] ^ p[1] ^ p[2] ^ p[3]));
    std::uint8_t x = 0;
    for (auto c : frame) {
        p.push_back(c);
        x ^= c;
    }
    p.push_back(x);
    p.push_back('\r');
    return p;
}

Bytes Packet(const std::string& frame) {
    return Packet(Bytes(frame.begin(), frame.end()));
}

} // namespace modemsim_test
