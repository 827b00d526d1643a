#pragma once
// How the PC-card library reaches the driver: a channel carries the driver's 32-bit requests to
// the place the driver runs and brings its events back. The program uses a local socket to the
// process hosting the driver; tests put an in-process channel in its place.
#include "driver/RequestChannel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rpzdrv32 {

class PcCardChannel {
public:
    enum class AttachResult { Attached, Busy, Unreachable };
    // Called for each driver event; may run on another thread than the requests, so it must only
    // record and post.
    using EventSink = std::function<void(rpzvdd::ChannelEvent kind, std::uint32_t parameter)>;

    virtual ~PcCardChannel() = default;
    // Opens the driver; windowBase receives the guest address of the client's buffer window.
    virtual AttachResult Attach(EventSink sink, std::uint32_t& windowBase) = 0;
    virtual void Detach() = 0;
    // False when the channel is broken (the driver is gone).
    virtual bool Execute(const rpzvdd::DriverRequest& request, rpzvdd::DriverReply& reply) = 0;
};

using ChannelFactory = std::function<std::unique_ptr<PcCardChannel>()>;

// The factory PIAOpen uses; an empty one restores the socket channel.
void SetChannelFactory(ChannelFactory factory);
std::unique_ptr<PcCardChannel> MakeChannel();

// Where the driver's socket is: QUARNEL_PCCARD, else the settings value "PC-Card" under the
// ports key, else "pccard/socket" in the user's private runtime folder (empty when none is safe).
std::string SocketPath();

// The socket channel.
std::unique_ptr<PcCardChannel> MakeSocketChannel(const std::string& path);

} // namespace rpzdrv32
