/*
 * Simulates the kernel services that the driver calls: guest memory, interrupts, Card Services,
 * port contention, nested execution and port I/O. Cards and ports are set up from outside, the
 * driver's calls act on that state, and many of them are also recorded in logs. Work for the
 * system VM waits in a queue until RunEvents is called. Interrupts are delivered synchronously,
 * inside the call that raises, unmasks or enables them, and one that cannot be delivered yet stays
 * pending. Targets, sinks and I/O handlers are held as plain pointers and must outlive their
 * registration.
 */
#include "driver/sim/SimKernel.h"

#include "driver/DriverTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rpzvdd::sim {

// ---------------------------------------------------------------- register file

std::uint8_t RegisterFile::Read(std::uint16_t offset) {
    // Scripted values come first and are used up one per read. With 1 and 2 scripted over a stored
    // 7, successive reads give 1, 2, 7, 7. An offset outside the register array reads 0xFF.
    auto it = scripted_.find(offset);
    if (it != scripted_.end() && !it->second.empty()) {
        const std::uint8_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    return offset < regs_.size() ? regs_[offset] : 0xFF;
}

void RegisterFile::Write(std::uint16_t offset, std::uint8_t value) {
    // Scripted reads stay queued: a written value shows up in Read only after they have run out.
    if (offset < regs_.size()) regs_[offset] = value;
}

void RegisterFile::Set(std::uint16_t offset, std::uint8_t value) {
    Write(offset, value);
}

std::uint8_t RegisterFile::Get(std::uint16_t offset) const {
    // Looks at the stored value without using up a scripted read.
    return offset < regs_.size() ? regs_[offset] : 0xFF;
}

void RegisterFile::ScriptReads(std::uint16_t offset, std::initializer_list<std::uint8_t> values) {
    // Values are appended, so a second call for the same offset continues the first sequence.
    auto& q = scripted_[offset];
    q.insert(q.end(), values.begin(), values.end());
}

// ---------------------------------------------------------------- cards

SimCard SimCard::Modem(std::uint16_t ioBase, std::uint8_t irq, std::uint16_t manufInfo) {
    SimCard c;
    c.manufCode = kModemManufacturerCode;
    c.manufInfo = manufInfo;
    c.ioBase = ioBase;
    c.irq = irq;
    return c;
}

SimCard SimCard::Other(std::uint16_t ioBase, std::uint8_t irq) {
    SimCard c;
    // XOR with a nonzero constant always changes the value, so this code can never equal the
    // modem's, whatever that constant is.
    c.manufCode = static_cast<std::uint16_t>(kModemManufacturerCode ^ 0x5A5A);
    c.ioBase = ioBase;
    c.irq = irq;
    c.numPorts = 16;
    return c;
}

SimCard SimCard::Alternative(std::uint16_t ioBase, std::uint8_t irq) {
    SimCard c;
    c.manufCode = static_cast<std::uint16_t>(kModemManufacturerCode ^ 0x0F0F);
    c.configBase = kAltCardConfigBase;
    c.numPorts = kAltCardPorts;
    c.ioBase = ioBase;
    c.irq = irq;
    return c;
}

// ---------------------------------------------------------------- kernel

SimKernel::SimKernel() : currentVm(kSystemVm), endOfChain_(*this), int2f_(&endOfChain_) {
    // The usual PC addresses of COM1 to COM4. Ports are indexed by their number, so COM1 is
    // ports_[1] and takes bases[0].
    const std::uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (unsigned n = 1; n <= 4; ++n)
        SetComPort(n, true, bases[n - 1]);
    // Real-mode memory for translation buffers.
    regions_.push_back(
        Region{static_cast<GuestAddr>(kV86BufferSegment) << 4, std::vector<std::uint8_t>(0x10000)});
}

SimKernel::~SimKernel() = default;

// A card already in the socket is removed first, so replacing one raises a removal and then an
// insertion. The new card is stored and its ports attached before event 64 (0x40) goes out,
// because a client may query or use the card from its callback.
void SimKernel::InsertCard(std::uint16_t socket, const SimCard& card) {
    RemoveCard(socket);
    sockets_[socket] = card;
    if (card.registers) AttachIo(card.ioBase, card.numPorts, card.registers);
    RaiseCardEvent(64, socket, 0);
}

void SimKernel::RemoveCard(std::uint16_t socket) {
    auto it = sockets_.find(socket);
    if (it == sockets_.end()) return;
    // The flag is taken before the entry is erased. The event follows the erase, so a client that
    // asks about the socket in its callback is told there is no card.
    const bool present = it->second.has_value();
    if (present && it->second->registers) DetachIo(it->second->registers);
    sockets_.erase(it);
    if (present) RaiseCardEvent(5, socket, 0);
}

bool SimKernel::CardPresent(std::uint16_t socket) const {
    auto it = sockets_.find(socket);
    return it != sockets_.end() && it->second.has_value();
}

void SimKernel::SetComPort(unsigned n, bool exists, std::uint16_t ioBase, bool contention) {
    if (n > 10) return;
    // A port that does not exist never has contention, even when the caller asks for it.
    ports_[n] = ComPort{exists, ioBase, exists && contention};
}

void SimKernel::SetPhysMasked(std::uint8_t irq, bool masked) {
    irqs_[irq].physMasked = masked;
    if (!masked) DeliverPending();
}

bool SimKernel::PhysMasked(std::uint8_t irq) const {
    auto it = irqs_.find(irq);
    return it != irqs_.end() && it->second.physMasked;
}

bool SimKernel::IrqVirtualized(std::uint8_t irq) const {
    auto it = irqs_.find(irq);
    return it != irqs_.end() && it->second.target != nullptr;
}

// Returns what the handler returned, or false when the request had to wait. Pending is a flag and
// not a count: three requests on a masked IRQ lead to one delivery.
bool SimKernel::RaiseIrq(std::uint8_t irq) {
    IrqState& s = irqs_[irq];
    if (s.physMasked || !interruptsEnabled || delivering_) {
        s.pending = true;
        return false;
    }
    return TakeIrq(irq);
}

bool SimKernel::TakeIrq(std::uint8_t irq) {
    IrqState& s = irqs_[irq];
    // Cleared before the handler runs, so that a request raised by the handler itself is kept.
    // Without a target the request is simply dropped.
    s.pending = false;
    if (!s.target) return false;
    Record(ioLog, {IoAccess::Irq, irq, 0});
    // The handler runs with interrupts off; a request it causes waits for the next delivery.
    delivering_ = true;
    // Handles are the IRQ number plus one, so IRQ 0 still gets a nonzero handle; zero means
    // failure in VirtualizeIrq.
    const bool handled = s.target->HwInt(static_cast<std::uint32_t>(irq) + 1, currentVm);
    delivering_ = false;
    DeliverPending();
    return handled;
}

bool SimKernel::IrqPending(std::uint8_t irq) const {
    auto it = irqs_.find(irq);
    return it != irqs_.end() && it->second.pending;
}

void SimKernel::DeliverPending() {
    if (!interruptsEnabled || delivering_) return;
    for (int round = 0; round < 256; ++round) { // bounded: a handler may raise again
        // The search starts afresh in each round because the handler may have masked, unmasked or
        // raised other IRQs.
        std::optional<std::uint8_t> next;
        for (const auto& [irq, s] : irqs_)
            if (s.pending && !s.physMasked) {
                next = irq;
                break;
            }
        if (!next) return;
        TakeIrq(*next);
        // The handler may have left interrupts disabled; the remaining requests then wait for
        // EnableInterrupts.
        if (!interruptsEnabled) return;
    }
}

// Maps an event code to its bit in a client's event mask. A result of 0 means that no bit governs
// the event, and RaiseCardEvent then delivers it whatever the mask is.
std::uint16_t SimKernel::EventMaskBit(std::uint16_t event) {
    switch (event) {
    case 0x01: return 0x0010; // battery dead
    case 0x02: return 0x0020; // battery low
    case 0x03:
    case 0x06: return 0x0002; // card lock, card unlock
    case 0x04: return 0x0040; // card ready
    case 0x05:
    case 0x40: return 0x0080; // card removal, card insertion: card detect change
    case 0x07:
    case 0x08: return 0x0004; // ejection complete, ejection request
    case 0x09:
    case 0x0A: return 0x0008; // insertion complete, insertion request
    case 0x0B:
    case 0x0C: return 0x0100; // resume, suspend
    case 0x0F:
    case 0x10:
    case 0x11:
    case 0x83: return 0x0200; // resets
    case 0x14: return 0x0001; // write protect
    default: return 0;        // registration complete, client information and the rest
    }
}

std::uint16_t SimKernel::Deliver(const Client& client, std::uint16_t event, std::uint16_t socket,
                                 std::uint16_t info) {
    // A client registered with a sink is called directly. One registered through the V86 interface
    // gets the event in registers, and AX carries the event in and the result out.
    if (client.sink) return client.sink->CardEvent(event, socket, info, client.clientData);
    auto it = v86Callbacks_.find(client.v86Callback);
    if (it == v86Callbacks_.end()) return 0;
    ClientRegs regs;
    regs.ax = event & 0xFF;
    regs.cx = socket;
    regs.dx = info;
    regs.di = client.clientData;
    it->second->Callback(regs);
    return regs.ax;
}

std::uint16_t SimKernel::RaiseCardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info) {
    // With several clients the result of the last one called is returned, or 0 when none was
    // called.
    std::uint16_t result = 0;
    const std::vector<Client> clients = clients_; // a callback may deregister
    const std::uint16_t bit = EventMaskBit(event);
    for (const Client& c : clients) {
        // The loop walks a copy, so each client is looked up in the live list again: an earlier
        // callback may have removed it, and its sink may be gone.
        const bool still = std::any_of(clients_.begin(), clients_.end(),
                                       [&](const Client& x) { return x.handle == c.handle; });
        if (!still) continue;
        if (bit != 0 && (c.eventMask & bit) == 0) continue;
        result = Deliver(c, event, socket, info);
        Record(cardEventResults, result);
    }
    return result;
}

std::uint32_t SimKernel::QueueEvent(std::function<void()> run) {
    const std::uint32_t handle = nextEvent_++;
    // Zero is skipped when the counter wraps, because ScheduleSysVMEvent returns 0 for failure.
    if (nextEvent_ == 0) nextEvent_ = 1;
    events_.push_back(Event{handle, std::move(run)});
    return handle;
}

std::size_t SimKernel::RunEvents() {
    std::size_t ran = 0;
    // Events run in the order queued, including those queued meanwhile. The limit ends the loop if
    // an event keeps queuing another.
    while (!events_.empty() && ran < 100000) {
        // Taken off the queue before it runs, since the event may queue or cancel others and so
        // change the container.
        Event e = std::move(events_.front());
        events_.pop_front();
        e.run();
        ++ran;
    }
    return ran;
}

// Passes request 1 to the holder's notification and returns its answer. A resource nobody holds
// counts as given up.
std::uint32_t SimKernel::AskToGiveUp(std::uint32_t resource) {
    auto it = held_.find(resource);
    if (it == held_.end()) return 1;
    return it->second.notify(it->second.refData, 1);
}

std::uint32_t SimKernel::HeldAcquisition(std::uint32_t resource) const {
    auto it = held_.find(resource);
    return it == held_.end() ? 0 : it->second.acquisition;
}

void SimKernel::CallInt2F(ClientRegs& regs) {
    int2f_->Int2F(regs);
}

bool SimKernel::CallPMEntry(std::uint16_t selector, std::uint16_t offset, ClientRegs& regs) {
    // Selector and offset form one key: 0x00A7 and 0x0008 give 0x00A70008. AllocPMCallback and
    // FreePMCallback build it the same way.
    auto it = pmCallbacks_.find((static_cast<std::uint32_t>(selector) << 16) | offset);
    if (it == pmCallbacks_.end()) return false;
    it->second->Callback(regs);
    return true;
}

// ---------------------------------------------------------------- guest memory

GuestAddr SimKernel::GuestAlloc(std::uint32_t size) {
    // The memory starts out zeroed. Address space is used in whole pages plus the gap, so even a
    // 2-byte region moves the next base on by 0x2000.
    const GuestAddr base = nextGuest_;
    regions_.push_back(Region{base, std::vector<std::uint8_t>(size)});
    // Leave an unmapped gap after every region so overruns are caught.
    nextGuest_ += ((size + 0xFFF) & ~0xFFFu) + 0x1000;
    return base;
}

std::uint16_t SimKernel::MakeSelector(GuestAddr base, std::uint32_t limit) {
    const std::uint16_t sel = nextSelector_;
    // Protected-mode selectors step by 8, since their low three bits hold the table and privilege
    // level.
    nextSelector_ = static_cast<std::uint16_t>(nextSelector_ + 8);
    selectors_[sel] = Selector{base, limit};
    return sel;
}

SimKernel::Region* SimKernel::FindRegion(GuestAddr address, std::uint32_t length) {
    for (Region& r : regions_) {
        const std::uint64_t start = r.base, end = start + r.bytes.size();
        // The range must fit in a single region; two regions are never joined. The 64-bit sum
        // keeps a range near the top of the address space from wrapping.
        if (address >= start && static_cast<std::uint64_t>(address) + length <= end) return &r;
    }
    return nullptr;
}

bool SimKernel::GuestRangeValid(GuestAddr address, std::uint32_t length) {
    // An empty range is valid at any address, mapped or not, just as ReadGuest and WriteGuest
    // succeed for length 0.
    return length == 0 || FindRegion(address, length) != nullptr;
}

bool SimKernel::ReadGuest(GuestAddr address, void* data, std::uint32_t length) {
    if (length == 0) return true;
    Region* r = FindRegion(address, length);
    // A range that is not fully mapped copies nothing, so the caller's buffer keeps its old
    // contents.
    if (!r) return false;
    std::memcpy(data, r->bytes.data() + (address - r->base), length);
    return true;
}

bool SimKernel::WriteGuest(GuestAddr address, const void* data, std::uint32_t length) {
    if (length == 0) return true;
    Region* r = FindRegion(address, length);
    if (!r) return false;
    std::memcpy(r->bytes.data() + (address - r->base), data, length);
    return true;
}

bool SimKernel::PMFarToFlat(std::uint16_t selector, std::uint16_t offset, GuestAddr& flat) {
    auto it = selectors_.find(selector);
    // The limit is the last valid offset and not a size: with limit 0xFF, offset 0xFF passes and
    // 0x100 fails. Only the start is checked here, not the length of what follows.
    if (it == selectors_.end() || offset > it->second.limit) return false;
    flat = it->second.base + offset;
    return true;
}

void SimKernel::Poke(GuestAddr address, const std::vector<std::uint8_t>& bytes) {
    WriteGuest(address, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::vector<std::uint8_t> SimKernel::Peek(GuestAddr address, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    // An empty result marks an unreadable range, as it would otherwise look like zeroed memory.
    if (!ReadGuest(address, out.data(), length)) out.clear();
    return out;
}

void SimKernel::PokeU16(GuestAddr address, std::uint16_t value) {
    std::uint8_t b[2];
    PutU16(b, value);
    WriteGuest(address, b, 2);
}

void SimKernel::PokeU32(GuestAddr address, std::uint32_t value) {
    std::uint8_t b[4];
    PutU32(b, value);
    WriteGuest(address, b, 4);
}

std::uint16_t SimKernel::PeekU16(GuestAddr address) {
    // Zeroed first because the result of ReadGuest is ignored: an unmapped address therefore reads
    // as 0.
    std::uint8_t b[2] = {};
    ReadGuest(address, b, 2);
    return GetU16(b);
}

std::uint32_t SimKernel::PeekU32(GuestAddr address) {
    std::uint8_t b[4] = {};
    ReadGuest(address, b, 4);
    return GetU32(b);
}

// ---------------------------------------------------------------- memory, events, nested execution

void* SimKernel::PageAllocate(std::uint32_t pages) {
    if (failPageAllocate || pages == 0) return nullptr;
    void* p = ::operator new(static_cast<std::size_t>(pages) * 4096, std::nothrow);
    // Counts allocations, not pages: a block of three pages adds one, and PageFree takes one away.
    // The contents are left uninitialised.
    if (p) ++pagesOutstanding;
    return p;
}

void SimKernel::PageFree(void* pages) {
    if (!pages) return;
    ::operator delete(pages);
    --pagesOutstanding;
}

std::uint32_t SimKernel::ScheduleSysVMEvent(EventProc proc, void* refData) {
    if (failScheduleEvent) return 0;
    return QueueEvent([proc, refData] { proc(refData); });
}

void SimKernel::CancelSysVMEvent(std::uint32_t eventHandle) {
    // An unknown handle changes nothing. An event that is already running has left the queue and
    // cannot be cancelled.
    events_.erase(std::remove_if(events_.begin(), events_.end(),
                                 [&](const Event& e) { return e.handle == eventHandle; }),
                  events_.end());
}

void SimKernel::BeginNestedExec() {
    ++nestingDepth;
    // Opens a record that PushWord, SimulateFarCall and ResumeExec fill in; outside such a record
    // they do nothing. EndNestedExec logs it, so the far call is recorded here and not executed.
    currentCall_ = FarCall{};
}

void SimKernel::PushWord(std::uint16_t value) {
    if (currentCall_) currentCall_->pushed.push_back(value);
}

void SimKernel::SimulateFarCall(std::uint16_t segment, std::uint16_t offset) {
    if (!currentCall_) return;
    currentCall_->segment = segment;
    currentCall_->offset = offset;
}

void SimKernel::ResumeExec() {
    if (currentCall_) currentCall_->resumed = true;
}

void SimKernel::EndNestedExec() {
    --nestingDepth;
    if (currentCall_) {
        Record(farCalls, *currentCall_);
        currentCall_.reset();
    }
}

// ---------------------------------------------------------------- V86 side

bool SimKernel::AllocV86Buffer(const std::uint8_t* data, std::uint16_t length, std::uint16_t& segment,
                               std::uint16_t& offset) {
    // The buffers form a stack in one 64 KB segment. The sum is made in 32 bits, so top 0xFFF0
    // plus length 0x20 gives 0x10010 and is refused instead of wrapping.
    if (static_cast<std::uint32_t>(v86Top_) + length > 0xFFFF) return false;
    segment = kV86BufferSegment;
    offset = v86Top_;
    WriteGuest((static_cast<GuestAddr>(segment) << 4) + offset, data, length);
    v86Top_ = static_cast<std::uint16_t>(v86Top_ + length);
    return true;
}

void SimKernel::FreeV86Buffer(std::uint16_t segment, std::uint16_t offset, std::uint8_t* data,
                              std::uint16_t length) {
    // Copies the contents back to the caller before releasing the space. Setting the top to this
    // offset also releases every buffer allocated later, so buffers must be freed in reverse
    // order.
    ReadGuest((static_cast<GuestAddr>(segment) << 4) + offset, data, length);
    v86Top_ = offset;
}

void SimKernel::BeginNestedV86Exec() {
    // Only the depth changes; unlike BeginNestedExec, this opens no far-call record.
    ++nestingDepth;
}

void SimKernel::ExecV86Int(std::uint8_t vector, ClientRegs& regs) {
    // Just one service is simulated: INT 1Ah with the Card Services function in AH. Anything else
    // returns with carry set, the sign of failure.
    if (vector != 0x1A || regs.ah() != kCsV86Function) {
        regs.carry = true;
        return;
    }
    ++int1ACalls;
    // ES:BX is a real-mode address, segment times 16 plus offset: 0x2000:0x0010 gives 0x20010. CX
    // holds the packet length.
    const GuestAddr packetAddr = (static_cast<GuestAddr>(regs.es) << 4) + regs.bx;
    std::vector<std::uint8_t> packet(regs.cx);
    if (!ReadGuest(packetAddr, packet.data(), regs.cx)) {
        regs.ax = kCsBadArgLength;
        regs.carry = true;
        return;
    }
    std::uint16_t handle = regs.dx;
    // DI is the segment and SI the offset, giving the same key under which AllocV86Callback stores
    // its target.
    const std::uint32_t callback = (static_cast<std::uint32_t>(regs.di) << 16) | regs.si;
    const std::uint16_t status = CsCall(regs.al(), handle, nullptr, callback, packet);
    // The packet goes back to guest memory even when the call failed; status and carry tell the
    // caller which it was.
    WriteGuest(packetAddr, packet.data(), regs.cx);
    regs.ax = status;
    regs.dx = handle;
    regs.carry = status != CS_SUCCESS;
}

bool SimKernel::AllocV86Callback(RegsCallbackTarget* target, std::uint16_t& segment, std::uint16_t& offset) {
    segment = 0xF000;
    // Each callback gets its own offset, four apart, in a fixed segment. The address is only a
    // lookup key for Deliver, as no code is placed there.
    offset = nextV86Cb_;
    nextV86Cb_ = static_cast<std::uint16_t>(nextV86Cb_ + 4);
    v86Callbacks_[(static_cast<std::uint32_t>(segment) << 16) | offset] = target;
    return true;
}

void SimKernel::FreeV86Callback(std::uint16_t segment, std::uint16_t offset) {
    v86Callbacks_.erase((static_cast<std::uint32_t>(segment) << 16) | offset);
}

bool SimKernel::AllocPMCallback(RegsCallbackTarget* target, std::uint16_t& selector, std::uint16_t& offset) {
    selector = 0x00A7;
    offset = nextPMCb_;
    nextPMCb_ = static_cast<std::uint16_t>(nextPMCb_ + 8);
    pmCallbacks_[(static_cast<std::uint32_t>(selector) << 16) | offset] = target;
    return true;
}

void SimKernel::FreePMCallback(std::uint16_t selector, std::uint16_t offset) {
    pmCallbacks_.erase((static_cast<std::uint32_t>(selector) << 16) | offset);
}

// ---------------------------------------------------------------- Card Services

bool SimKernel::PcCardVersion(std::uint16_t& version) {
    if (!pcCardVxd) return false;
    version = 0x0300;
    return true;
}

std::uint16_t SimKernel::CardServices(std::uint8_t function, std::uint16_t& handle, CardEventSink* callback,
                                      std::uint8_t* packet, std::uint16_t length) {
    // This switch closes only the direct route. Calls through ExecV86Int go straight to CsCall and
    // still work.
    if (!pcCardVxd) return kCsUnsupported;
    // Works on a copy whose size carries the packet length, which CsCall uses for its own checks.
    std::vector<std::uint8_t> p(packet, packet + length);
    const std::uint16_t status = CsCall(function, handle, callback, 0, p);
    std::copy(p.begin(), p.end(), packet);
    return status;
}

// Serves both the direct and the V86 route; a client has a sink from the first or a callback
// address from the second. The handle goes in and comes out, and RegisterClient sets it.
std::uint16_t SimKernel::CsCall(std::uint8_t function, std::uint16_t& handle, CardEventSink* sink,
                                std::uint32_t v86Cb, std::vector<std::uint8_t>& p) {
    ++csCalls;
    if (!csPresent) return kCsNotPresent;
    switch (function) {
    case CS_GetCardServicesInfo: {
        if (p.size() < 14) return kCsBadArgLength;
        // The vendor string follows the 14-byte header and is cut to the room left: a 20-byte
        // packet takes at most six characters of it.
        const std::uint16_t vlen =
            static_cast<std::uint16_t>(std::min<std::size_t>(csVendor.size(), p.size() - 14));
        PutU16(&p[csinfo::kInfoLen], static_cast<std::uint16_t>(14 + vlen));
        // With csSignatureOk off the signature reads XS instead of CS, so a caller's signature
        // check can be exercised.
        p[csinfo::kSignature] = csSignatureOk ? 'C' : 'X';
        p[csinfo::kSignature + 1] = 'S';
        PutU16(&p[csinfo::kCount], socketCount);
        PutU16(&p[csinfo::kRevision], csRevision);
        PutU16(&p[csinfo::kLevel], csLevel);
        PutU16(&p[csinfo::kVStrOff], 14);
        PutU16(&p[csinfo::kVStrLen], vlen);
        std::memcpy(&p[14], csVendor.data(), vlen);
        return CS_SUCCESS;
    }
    case CS_GetConfigurationInfo: {
        if (p.size() < cfginfo::kSize) return kCsBadArgLength;
        const std::uint16_t socket = GetU16(&p[cfginfo::kSocket]);
        // At level 0x0200 one more socket number is accepted. With two sockets, numbers 0 to 2
        // pass there and 0 to 1 at other levels.
        if (socket >= socketCount + (csLevel == 0x0200 ? 1 : 0)) return kCsBadSocket;
        auto it = sockets_.find(socket);
        // Covers both a socket without an entry and an entry whose card is empty.
        if (it == sockets_.end() || !it->second) return kCsNoCard;
        const SimCard& c = *it->second;
        p[cfginfo::kVcc] = c.vcc;
        p[cfginfo::kVpp1] = c.vpp1;
        p[cfginfo::kVpp2] = c.vpp2;
        p[cfginfo::kIntType] = 2;
        PutU32(&p[cfginfo::kConfigBase], c.configBase);
        p[cfginfo::kOption] = c.option;
        p[cfginfo::kPresent] = 0x01;
        PutU16(&p[cfginfo::kManufCode], c.manufCode);
        PutU16(&p[cfginfo::kManufInfo], c.manufInfo);
        p[cfginfo::kAssignedIrq] = c.irq;
        PutU16(&p[cfginfo::kBasePort1], c.ioBase);
        p[cfginfo::kNumPorts1] = c.numPorts;
        return CS_SUCCESS;
    }
    case CS_RegisterClient: {
        if (p.size() < regclient::kSize) return kCsBadArgLength;
        if (failRegisterClient) return kCsOutOfResource;
        Client c{nextClientHandle_++, sink, v86Cb, GetU16(&p[regclient::kClientData]),
                 GetU16(&p[regclient::kEventMask])};
        // Handle 0 is not given out after the 16-bit counter wraps.
        if (nextClientHandle_ == 0) nextClientHandle_ = 1;
        clients_.push_back(c);
        handle = c.handle;
        // Registration completes later, from the system VM.
        const std::uint16_t h = c.handle;
        // Captures the handle and not the client, which may have deregistered before the event
        // runs; it is then skipped. The loop stops right after the delivery, as the callback may
        // change the list being walked.
        QueueEvent([this, h] {
            for (const Client& x : clients_)
                if (x.handle == h) {
                    Record(cardEventResults, Deliver(x, 130, 0, 0));
                    break;
                }
        });
        return CS_SUCCESS;
    }
    case CS_DeregisterClient: {
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Client& c) { return c.handle == handle; });
        if (it == clients_.end()) return kCsBadHandle;
        clients_.erase(it);
        return CS_SUCCESS;
    }
    default:
        return kCsUnsupported;
    }
}

// ---------------------------------------------------------------- VPICD

std::uint32_t SimKernel::VirtualizeIrq(std::uint8_t irq, HwIntTarget* target) {
    Record(vpicdLog, {VpicdCall::Virtualize, irq, 0});
    IrqState& s = irqs_[irq];
    // An IRQ has one target at a time, so a second request fails until ForceDefaultBehavior
    // releases it. The attempt is logged either way.
    if (failVirtualize || s.target) return 0;
    s.target = target;
    return static_cast<std::uint32_t>(irq) + 1;
}

void SimKernel::ForceDefaultBehavior(std::uint32_t irqHandle) {
    Record(vpicdLog, {VpicdCall::ForceDefault, IrqOf(irqHandle), 0});
    // Only the target goes; the mask and a pending request stay as they were.
    irqs_[IrqOf(irqHandle)].target = nullptr;
}

std::uint32_t SimKernel::GetCompleteStatus(std::uint32_t irqHandle, std::uint32_t vm) {
    Record(vpicdLog, {VpicdCall::GetStatus, IrqOf(irqHandle), vm});
    // Reports the physical mask alone, which lets the driver put the mask back as it found it.
    return PhysMasked(IrqOf(irqHandle)) ? kVpicdPhysMasked : 0;
}

void SimKernel::PhysicallyMask(std::uint32_t irqHandle) {
    Record(vpicdLog, {VpicdCall::Mask, IrqOf(irqHandle), 0});
    irqs_[IrqOf(irqHandle)].physMasked = true;
}

void SimKernel::PhysicallyUnmask(std::uint32_t irqHandle) {
    Record(vpicdLog, {VpicdCall::Unmask, IrqOf(irqHandle), 0});
    irqs_[IrqOf(irqHandle)].physMasked = false;
    // A request that arrived while the line was masked is delivered here, before the call returns.
    DeliverPending();
}

void SimKernel::SetIntRequest(std::uint32_t irqHandle, std::uint32_t vm) {
    // Logged only: no interrupt is reflected into the VM.
    Record(vpicdLog, {VpicdCall::SetRequest, IrqOf(irqHandle), vm});
}

void SimKernel::ClearIntRequest(std::uint32_t irqHandle, std::uint32_t vm) {
    Record(vpicdLog, {VpicdCall::ClearRequest, IrqOf(irqHandle), vm});
}

void SimKernel::PhysEOI(std::uint32_t irqHandle) {
    // Logged only. The next delivery waits for the handler to return, not for this call.
    Record(vpicdLog, {VpicdCall::EOI, IrqOf(irqHandle), 0});
}

// ---------------------------------------------------------------- VCOMM

int SimKernel::PortIndex(const char* name) const {
    // Exactly one character may follow COM, so COM3 gives 3 and a longer name gives -1. name[3] is
    // tested before name[4], so a short name is not read past its end.
    if (!name || std::strncmp(name, "COM", 3) != 0 || name[3] == '\0' || name[4] != '\0') return -1;
    const int n = name[3] - '0';
    return n >= 0 && n <= 10 ? n : -1;
}

std::uint32_t SimKernel::MapNameToResource(const char* portName) {
    const int n = PortIndex(portName);
    return n >= 0 && ports_[n].exists ? ResourceOf(static_cast<unsigned>(n)) : 0;
}

bool SimKernel::ResourceIoBase(std::uint32_t resource, std::uint16_t& ioBase) {
    // Resources run from 0x100 to 0x10A, the port number plus 0x100: 0x103 stands for port 3. The
    // range test must come before the array access.
    if (resource < 0x100 || resource > 0x10A || !ports_[resource - 0x100].exists) return false;
    ioBase = ports_[resource - 0x100].ioBase;
    return true;
}

std::uint32_t SimKernel::GetContentionHandler(const char* portName) {
    const int n = PortIndex(portName);
    // Handlers have their own range from 0x200, so ContentionAcquire can reject a resource number
    // passed in a handler's place.
    return n >= 0 && ports_[n].contention ? 0x200 + static_cast<std::uint32_t>(n) : 0;
}

std::uint32_t SimKernel::ContentionAcquire(std::uint32_t handler, std::uint32_t resource,
                                           ContentionNotify notify, void* refData) {
    Record(contentionLog, {ContentionCall::Acquire, handler, resource});
    // A resource has one holder at a time; another acquisition fails until the first is released.
    if (failAcquire || handler < 0x200 || handler > 0x20A || held_.count(resource)) return 0;
    const std::uint32_t acquisition = nextAcquisition_++;
    // The notification and its argument are kept for AskToGiveUp, so refData must stay valid until
    // the release.
    held_[resource] = Holder{acquisition, notify, refData};
    return acquisition;
}

bool SimKernel::ContentionRelease(std::uint32_t handler, std::uint32_t acquisition) {
    Record(contentionLog, {ContentionCall::Release, handler, acquisition});
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        // The search goes by acquisition number, not by resource. The loop returns straight after
        // the erase, because the iterator is no longer valid.
        if (it->second.acquisition == acquisition) {
            held_.erase(it);
            return true;
        }
    }
    return false;
}

void SimKernel::SetWin32Event(std::uint32_t eventHandle) {
    Record(setEvents, eventHandle);
    if (onSetWin32Event) onSetWin32Event(eventHandle);
}

bool SimKernel::QueueUserApc(std::uint32_t routine, std::uint32_t parameter, std::uint32_t thread) {
    Record(apcs, {routine, parameter, thread});
    // The hook receives the entry just recorded, so the recording has to come first.
    if (onQueueUserApc) onQueueUserApc(apcs.back());
    return true;
}

// ---------------------------------------------------------------- I/O space

void SimKernel::AttachIo(std::uint16_t base, std::uint16_t count, IoHandler* handler) {
    io_.push_back(IoRange{base, count, handler});
}

void SimKernel::DetachIo(IoHandler* handler) {
    // Removes every range that uses this handler, not just one.
    io_.erase(std::remove_if(io_.begin(), io_.end(), [&](const IoRange& r) { return r.handler == handler; }),
              io_.end());
}

std::uint8_t SimKernel::InByte(std::uint16_t port) {
    std::uint8_t v = 0xFF; // nothing answers: the bus floats high
    for (const IoRange& r : io_) {
        // The first matching range answers and gets an offset from its base: port 0x3FA in a range
        // at 0x3F8 is offset 2.
        if (port >= r.base && port - r.base < r.count) {
            v = r.handler->Read(static_cast<std::uint16_t>(port - r.base));
            break;
        }
    }
    Record(ioLog, {IoAccess::In, port, v});
    return v;
}

void SimKernel::OutByte(std::uint16_t port, std::uint8_t value) {
    // Logged before the handler sees the value, so that anything the write sets off, such as an
    // interrupt, follows it in the log.
    Record(ioLog, {IoAccess::Out, port, value});
    for (const IoRange& r : io_) {
        if (port >= r.base && port - r.base < r.count) {
            r.handler->Write(static_cast<std::uint16_t>(port - r.base), value);
            break;
        }
    }
}

void SimKernel::DisableInterrupts() {
    Record(ioLog, {IoAccess::Cli, 0, 0});
    interruptsEnabled = false;
}

void SimKernel::EnableInterrupts() {
    Record(ioLog, {IoAccess::Sti, 0, 0});
    // Set before delivery, since DeliverPending does nothing while it is false. It is a plain
    // flag, so one enable ends any number of disables.
    interruptsEnabled = true;
    DeliverPending();
}

} // namespace rpzvdd::sim
