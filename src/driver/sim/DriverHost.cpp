#include "driver/sim/DriverHost.h"

#include "driver/DriverTypes.h"

namespace rpzvdd::sim {

DriverHost::DriverHost(SimKernel& kernel)
    : kernel_(kernel), driver_(std::make_unique<Rpzvdd95Driver>(kernel)) {
    driver_->ControlProc(Sys_Dynamic_Device_Init);
    window_ = kernel_.GuestAlloc(kChannelWindowSize);
    block_ = kernel_.GuestAlloc(kMaxBlock);
    status_ = kernel_.GuestAlloc(2);
    kernel_.onSetWin32Event = [this](std::uint32_t) {
        if (attached_ && sink_) sink_(ChannelEvent::Interrupt, 0);
    };
    kernel_.onQueueUserApc = [this](const ApcCall& apc) {
        if (attached_ && sink_) sink_(ChannelEvent::CardEvent, apc.parameter);
    };
}

DriverHost::~DriverHost() {
    Detach();
    kernel_.onSetWin32Event = nullptr;
    kernel_.onQueueUserApc = nullptr;
    driver_->ControlProc(Sys_Dynamic_Device_Exit);
}

bool DriverHost::Attach(EventSink sink, ChannelHello& hello) {
    hello.windowBase = window_;
    hello.windowSize = kChannelWindowSize;
    if (attached_) {
        hello.result = 1;
        return false;
    }
    DIOCParams p;
    p.ioControlCode = DIOC_OPEN;
    driver_->ControlProc(W32_DeviceIoControl, &p);
    kernel_.Poke(window_, std::vector<std::uint8_t>(kChannelWindowSize, 0));
    sink_ = std::move(sink);
    attached_ = true;
    hello.result = 0;
    return true;
}

void DriverHost::Detach() {
    if (!attached_) return;
    const DriverState& s = driver_->State();
    // Whatever the client left behind goes: delivery, registrations, the driver handle.
    if (s.started) driver_->StopIrq(s.cardHandle);
    if (s.registered || s.attachCount > 0) driver_->CloseCard(0);
    DIOCParams p;
    p.ioControlCode = DIOC_CLOSEHANDLE;
    driver_->ControlProc(W32_DeviceIoControl, &p);
    Pump();
    attached_ = false;
    sink_ = nullptr;
}

bool DriverHost::Execute(const DriverRequest& request, DriverReply& reply) {
    if (!attached_) return false;
    if (request.code < FN_CS_INFO || request.code > FN_READ_INDEXED) return false;
    if (!RequestInBounds(request, kChannelWindowSize)) return false;
    if (beforeRequest) beforeRequest();
    kernel_.WriteGuest(window_ + request.inOffset, request.in.data(), static_cast<std::uint32_t>(request.in.size()));
    kernel_.WriteGuest(block_, request.block.data(), static_cast<std::uint32_t>(request.block.size()));
    kernel_.PokeU16(status_, 0xFFFF);
    DIOCParams p;
    p.ioControlCode = request.code;
    p.inBuffer = block_;
    p.inSize = static_cast<std::uint32_t>(request.block.size());
    p.outBuffer = status_;
    p.outSize = 2;
    reply.completion = driver_->ControlProc(W32_DeviceIoControl, &p);
    reply.status = kernel_.PeekU16(status_);
    reply.out.assign(request.outLength, 0);
    kernel_.ReadGuest(window_ + request.outOffset, reply.out.data(), request.outLength);
    Pump();
    return true;
}

void DriverHost::Pump() {
    kernel_.RunEvents();
}

} // namespace rpzvdd::sim
