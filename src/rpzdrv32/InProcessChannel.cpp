/*
 * Passes a channel's attach, detach and requests straight to a driver host in the same process;
 * attached_ lets requests and detaches through only while this channel holds the host.
 */
#include "rpzdrv32/InProcessChannel.h"

namespace rpzdrv32 {

PcCardChannel::AttachResult InProcessChannel::Attach(EventSink sink, std::uint32_t& windowBase) {
    Detach();
    rpzvdd::ChannelHello hello;
    if (!host_.Attach(std::move(sink), hello)) return AttachResult::Busy;
    attached_ = true;
    windowBase = hello.windowBase;
    return AttachResult::Attached;
}

void InProcessChannel::Detach() {
    if (!attached_) return;
    attached_ = false;
    host_.Detach();
}

bool InProcessChannel::Execute(const rpzvdd::DriverRequest& request, rpzvdd::DriverReply& reply) {
    return attached_ && host_.Execute(request, reply);
}

void UseInProcessDriver(rpzvdd::sim::DriverHost& host) {
    // The factory keeps a reference, so the host must outlive its use.
    SetChannelFactory([&host] { return std::make_unique<InProcessChannel>(host); });
}

} // namespace rpzdrv32
