#pragma once
// A channel to a driver running in this process on the simulated kernel, for tests: requests run
// at once in the calling thread, and so do the events they cause.
#include "driver/sim/DriverHost.h"
#include "rpzdrv32/PcCardChannel.h"

namespace rpzdrv32 {

class InProcessChannel : public PcCardChannel {
public:
    explicit InProcessChannel(rpzvdd::sim::DriverHost& host) : host_(host) {}
    ~InProcessChannel() override { Detach(); }

    AttachResult Attach(EventSink sink, std::uint32_t& windowBase) override;
    void Detach() override;
    bool Execute(const rpzvdd::DriverRequest& request, rpzvdd::DriverReply& reply) override;

private:
    rpzvdd::sim::DriverHost& host_;
    bool attached_ = false;
};

// Makes PIAOpen use channels to `host` (until SetChannelFactory is called again).
void UseInProcessDriver(rpzvdd::sim::DriverHost& host);

} // namespace rpzdrv32
