#pragma once
// A minimal host end of the simulated line for the simulator's own tests: opens the
// pty's slave side raw at a baud rate, writes, and reads with a time-out.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace modemsim_test {

using Bytes = std::vector<std::uint8_t>;

class TestLine {
public:
    explicit TestLine(const std::string& device, int baud = 19200);
    ~TestLine();
    bool IsOpen() const { return fd_ >= 0; }
    // Sets the line's baud rate and gives the modem time to notice it.
    void SetBaud(int baud);
    void Write(const Bytes& bytes);
    // Reads until n bytes have arrived or the time-out passes.
    Bytes Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Reads whatever arrives within the time.
    Bytes ReadFor(std::chrono::milliseconds time);
    void Purge();

private:
    int fd_ = -1;
};

// A service-link packet for a frame text, and the frame of a packet.
Bytes Packet(const std::string& frame);
Bytes Packet(const Bytes& frame);

} // namespace modemsim_test
