// The kernel side of the PC-card library's channel: the simulated kernel with the driver loaded,
// serving one client program at a time. The client gets a window of guest memory for its buffers;
// its requests are checked against that window before they reach the driver, and what the driver
// delivers to it (interrupt signals, card events) goes to the client's event sink.
#pragma once

#include "driver/RequestChannel.h"
#include "driver/Rpzvdd95Driver.h"
#include "driver/sim/SimKernel.h"

#include <functional>
#include <memory>

namespace rpzvdd::sim {

class DriverHost {
public:
    using EventSink = std::function<void(ChannelEvent kind, std::uint32_t parameter)>;

    explicit DriverHost(SimKernel& kernel);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Opens the driver for a client. False when another client is attached (the card is busy).
    bool Attach(EventSink sink, ChannelHello& hello);
    // Ends the client's session: interrupt delivery stopped, its registration dropped, the driver
    // handle closed; the window is cleared for the next client.
    void Detach();
    bool Attached() const { return attached_; }

    // Runs one request of the attached client. False (and nothing done) when no client is
    // attached, the code is not a card request, or the request or a buffer its block points at
    // does not fit the window.
    bool Execute(const DriverRequest& request, DriverReply& reply);
    // Runs what the kernel has queued for the system VM (event signals, callbacks).
    void Pump();
    // Runs before each request: what else reached the card meanwhile (bytes written on its COM
    // port) is taken in first, so the card sees it in the order the program did it.
    std::function<void()> beforeRequest;

    SimKernel& Kernel() { return kernel_; }
    Rpzvdd95Driver& Driver() { return *driver_; }
    GuestAddr WindowBase() const { return window_; }

private:
    SimKernel& kernel_;
    std::unique_ptr<Rpzvdd95Driver> driver_;
    GuestAddr window_ = 0, block_ = 0, status_ = 0;
    bool attached_ = false;
    EventSink sink_;
};

} // namespace rpzvdd::sim
