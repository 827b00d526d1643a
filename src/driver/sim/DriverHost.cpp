/*
 * Binds one client session to a driver running on a simulated kernel. The constructor loads the
 * driver and reserves guest memory: a window for the client's buffers, plus a separate argument
 * block and status word. Execute checks a request, copies it into that memory, sends it through
 * the driver's control procedure and collects the results. Kernel signals and APCs reach the
 * client through the sink that Attach stores. Attach must come before Execute, and Detach undoes
 * what the session left in the driver.
 */
#include "driver/sim/DriverHost.h"

#include "driver/DriverTypes.h"

namespace rpzvdd::sim {

namespace {

// Little-endian. A count that lies beyond the end of the block reads as 0, so only the pointer
// itself is then checked.
std::uint32_t BlockU16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return at + 2 <= b.size() ? static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// The caller must have checked that four bytes exist at this offset. The top byte is widened
// before its shift, so a value of 0x80 or more does not reach the sign bit of an int.
std::uint32_t BlockU32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// True when every buffer the request's block points at lies inside the client's window, so that
// a client reaches no guest memory but its own. A pointer the block is too short to hold is not
// read by the driver either (it refuses the block first).
bool BlockPointersIn(const DriverRequest& r, GuestAddr base, std::uint32_t size) {
    struct Pointer {
        std::size_t at;       // offset of the 32-bit pointer in the block
        int countAt;          // offset of its 16-bit byte count, or -1
        std::uint32_t length; // its fixed length when it has no count
    };
    // Each entry gives the pointer's offset, its count's offset and its fixed length. For
    // FN_WRITE_PORT the pointer occupies bytes 3 to 6 and the count bytes 7 and 8.
    std::vector<Pointer> pointers;
    switch (r.code) {
    case FN_CS_INFO: pointers = {{0, 4, 0}, {6, -1, 2}}; break;
    case FN_OPEN_CARD: pointers = {{0, -1, kCardRecordSize}, {4, -1, 2}, {8, -1, 2}}; break;
    case FN_WRITE_PORT:
    case FN_READ_PORT: pointers = {{3, 7, 0}}; break;
    case FN_WRITE_INDEXED:
    case FN_READ_INDEXED: pointers = {{5, 3, 0}}; break;
    default: break;
    }
    // The sums use 64 bits because they could wrap in 32: address 0xFFFFFFF0 with length 0x20
    // would end at 0x10 and seem to lie low in memory.
    const std::uint64_t end = static_cast<std::uint64_t>(base) + size;
    for (const Pointer& p : pointers) {
        if (p.at + 4 > r.block.size()) continue;
        const std::uint64_t address = BlockU32(r.block, p.at);
        const std::uint32_t length = p.countAt >= 0 ? BlockU16(r.block, static_cast<std::size_t>(p.countAt)) : p.length;
        if (address < base || address + length > end) return false;
    }
    return true;
}

} // namespace

DriverHost::DriverHost(SimKernel& kernel)
    : kernel_(kernel), driver_(std::make_unique<Rpzvdd95Driver>(kernel)) {
    driver_->ControlProc(Sys_Dynamic_Device_Init);
    window_ = kernel_.GuestAlloc(kChannelWindowSize);
    block_ = kernel_.GuestAlloc(kMaxBlock);
    status_ = kernel_.GuestAlloc(2);
    // Both hooks capture this object, while the kernel is only referenced, so the destructor has
    // to clear them.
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
    // The hello already carries the window's address and size here, but the running session and
    // its sink stay untouched.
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
    // Events still queued run while the sink is set; only afterwards is the session marked as
    // ended.
    Pump();
    attached_ = false;
    sink_ = nullptr;
}

bool DriverHost::Execute(const DriverRequest& request, DriverReply& reply) {
    if (!attached_) return false;
    if (request.code < FN_CS_INFO || request.code > FN_READ_INDEXED) return false;
    if (!RequestInBounds(request, kChannelWindowSize)) return false;
    if (!BlockPointersIn(request, window_, kChannelWindowSize)) return false;
    if (beforeRequest) beforeRequest();
    kernel_.WriteGuest(window_ + request.inOffset, request.in.data(), static_cast<std::uint32_t>(request.in.size()));
    kernel_.WriteGuest(block_, request.block.data(), static_cast<std::uint32_t>(request.block.size()));
    // The status is preset so that a request which the driver ends without writing one reports
    // 0xFFFF, not the status of the request before.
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
    // Events caused by the request reach the sink before the caller gets the finished reply.
    Pump();
    return true;
}

void DriverHost::Pump() {
    kernel_.RunEvents();
}

} // namespace rpzvdd::sim
