// A simulated Windows 95 kernel for the PC-card driver: PC Card sockets and Card Services (both
// bindings), VCOMM ports COM1-COM10, a recording VPICD, an I/O port space where card registers live,
// guest memory for client programs, system-VM events, VWIN32 and the INT 2Fh chain.
#pragma once

#include "driver/KernelServices.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace rpzvdd::sim {

// A device that answers port reads and writes in one I/O range (offset relative to the range base).
class IoHandler {
public:
    virtual ~IoHandler() = default;
    virtual std::uint8_t Read(std::uint16_t offset) = 0;
    virtual void Write(std::uint16_t offset, std::uint8_t value) = 0;
};

// A plain register file: writes store, reads return the stored byte unless a scripted answer waits.
class RegisterFile : public IoHandler {
public:
    explicit RegisterFile(std::uint16_t size = 16) : regs_(size, 0) {}
    std::uint8_t Read(std::uint16_t offset) override;
    void Write(std::uint16_t offset, std::uint8_t value) override;
    void Set(std::uint16_t offset, std::uint8_t value);
    std::uint8_t Get(std::uint16_t offset) const;
    // The next reads of `offset` answer these values in order.
    void ScriptReads(std::uint16_t offset, std::initializer_list<std::uint8_t> values);

private:
    std::vector<std::uint8_t> regs_;
    std::map<std::uint16_t, std::deque<std::uint8_t>> scripted_;
};

// One port access, an interrupt-flag change, or an interrupt taken by its handler (port = IRQ), in
// the order they happened.
struct IoAccess {
    enum Kind : std::uint8_t { In, Out, Cli, Sti, Irq };
    Kind kind;
    std::uint16_t port;
    std::uint8_t value;
    bool operator==(const IoAccess&) const = default;
};

// A card in a socket, as Card Services reports it.
struct SimCard {
    std::uint16_t manufCode = 0;
    std::uint16_t manufInfo = 0;
    std::uint32_t configBase = 0x200;
    std::uint8_t irq = 3;
    std::uint16_t ioBase = 0;
    std::uint8_t numPorts = 8;
    std::uint8_t option = 0x41;
    std::uint8_t vcc = 50, vpp1 = 0, vpp2 = 0;
    IoHandler* registers = nullptr; // attached at ioBase while the card is inserted (not owned)

    static SimCard Modem(std::uint16_t ioBase, std::uint8_t irq, std::uint16_t manufInfo = 0x0021);
    static SimCard Other(std::uint16_t ioBase = 0x300, std::uint8_t irq = 5);
    static SimCard Alternative(std::uint16_t ioBase, std::uint8_t irq);
};

struct VpicdCall {
    enum Kind : std::uint8_t {
        Virtualize,
        ForceDefault,
        GetStatus,
        Mask,
        Unmask,
        SetRequest,
        ClearRequest,
        EOI
    };
    Kind kind;
    std::uint8_t irq;
    std::uint32_t vm;
    bool operator==(const VpicdCall&) const = default;
};

struct FarCall {
    std::vector<std::uint16_t> pushed;
    std::uint16_t segment = 0, offset = 0;
    bool resumed = false;
};

struct ApcCall {
    std::uint32_t routine, parameter, thread;
    bool operator==(const ApcCall&) const = default;
};

struct ContentionCall {
    enum Kind : std::uint8_t { Acquire, Release };
    Kind kind;
    std::uint32_t handler;
    std::uint32_t value; // resource (acquire) or acquisition handle (release)
};

// Card Services status values of the simulation.
enum : std::uint16_t {
    kCsBadSocket = 0x0B,
    kCsNoCard = 0x14,
    kCsUnsupported = 0x15,
    kCsOutOfResource = 0x19,
    kCsBadArgLength = 0x1B,
    kCsBadHandle = 0x21,
    kCsNotPresent = 0xFFFF,
};

class SimKernel : public KernelServices {
public:
    SimKernel();
    ~SimKernel() override;
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    // ---------------- configuration used by tests
    bool pcCardVxd = true; // binding 2 when true
    bool csPresent = true; // Card Services answers GetCardServicesInfo
    bool csSignatureOk = true;
    std::uint16_t csLevel = 0x0210, csRevision = 0x0300, socketCount = 2;
    std::string csVendor = "Simulated Card Services";
    bool failRegisterClient = false;
    bool failVirtualize = false;
    bool failAcquire = false;
    bool failPageAllocate = false;
    bool failScheduleEvent = false;
    std::uint32_t currentThread = 0x00C0FFEE;
    std::uint32_t currentVm;

    // Inserting a card into an empty socket raises the insertion event (64), removing one raises
    // the removal event (5), as the socket controller does; both go to every registered client.
    void InsertCard(std::uint16_t socket, const SimCard& card);
    void RemoveCard(std::uint16_t socket);
    bool CardPresent(std::uint16_t socket) const;
    // COMn (n = 0..10): whether VCOMM knows the port, its I/O base, and whether it has a contention handler.
    void SetComPort(unsigned n, bool exists, std::uint16_t ioBase, bool contention = true);
    void SetPhysMasked(std::uint8_t irq, bool masked);
    bool PhysMasked(std::uint8_t irq) const;

    // Optional observers, so that a simulated client program can react to what the driver delivers
    // (they run after the call has been recorded).
    std::function<void(std::uint32_t eventHandle)> onSetWin32Event;
    std::function<void(const ApcCall&)> onQueueUserApc;

    // ---------------- stimuli
    // Raises the IRQ; true when a handler took it at once. While the line is physically masked or
    // interrupts are disabled the request is held (edge-latched, once) and taken when both allow
    // it again; a line nobody handles drops the request.
    bool RaiseIrq(std::uint8_t irq);
    bool IrqPending(std::uint8_t irq) const;
    // Delivers a card event to every registered client whose event mask admits it; returns the
    // last client's result.
    std::uint16_t RaiseCardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info);
    // The event-mask bit that admits a Card Services event; 0 for events that are always delivered.
    static std::uint16_t EventMaskBit(std::uint16_t event);
    // Runs queued system-VM events (bounded); returns how many ran.
    std::size_t RunEvents();
    std::size_t PendingEvents() const { return events_.size(); }
    // Asks the holder of a port resource to give it up; returns its answer.
    std::uint32_t AskToGiveUp(std::uint32_t resource);
    // Calls the protected-mode INT 2Fh chain, and a protected-mode callback address.
    void CallInt2F(ClientRegs& regs);
    bool CallPMEntry(std::uint16_t selector, std::uint16_t offset, ClientRegs& regs);

    // ---------------- guest memory for client programs
    GuestAddr GuestAlloc(std::uint32_t size);
    std::uint16_t MakeSelector(GuestAddr base, std::uint32_t limit);
    void Poke(GuestAddr address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> Peek(GuestAddr address, std::uint32_t length);
    void PokeU16(GuestAddr address, std::uint16_t value);
    void PokeU32(GuestAddr address, std::uint32_t value);
    std::uint16_t PeekU16(GuestAddr address);
    std::uint32_t PeekU32(GuestAddr address);

    // ---------------- I/O space
    void AttachIo(std::uint16_t base, std::uint16_t count, IoHandler* handler);
    void DetachIo(IoHandler* handler);

    // ---------------- records
    // Each record keeps at most kRecordLimit entries: when it is full, its older half goes, so that
    // a long run (the simulator program serving a client for hours) keeps its memory bounded while
    // the latest entries stay for a test to read.
    static constexpr std::size_t kRecordLimit = 1 << 16;
    template <typename T> static void Record(std::vector<T>& log, std::type_identity_t<T> item) {
        if (log.size() >= kRecordLimit)
            log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(kRecordLimit / 2));
        log.push_back(std::move(item));
    }
    std::vector<IoAccess> ioLog;
    std::vector<VpicdCall> vpicdLog;
    std::vector<ContentionCall> contentionLog;
    std::vector<std::uint32_t> setEvents, closedHandles;
    std::vector<ApcCall> apcs;
    std::vector<FarCall> farCalls;
    std::vector<ClientRegs> int2fPassedOn; // calls that reached the end of the INT 2Fh chain
    std::vector<std::uint16_t> cardEventResults;
    std::size_t int1ACalls = 0, csCalls = 0;
    bool interruptsEnabled = true;
    int nestingDepth = 0;
    std::size_t pagesOutstanding = 0;

    std::uint32_t HeldAcquisition(std::uint32_t resource) const;
    std::uint32_t ResourceOf(unsigned comNumber) const { return comNumber <= 10 ? 0x100 + comNumber : 0; }
    std::size_t RegisteredClients() const { return clients_.size(); }
    bool IrqVirtualized(std::uint8_t irq) const;

    // ---------------- KernelServices
    void* PageAllocate(std::uint32_t pages) override;
    void PageFree(void* pages) override;
    std::uint32_t ScheduleSysVMEvent(EventProc proc, void* refData) override;
    void CancelSysVMEvent(std::uint32_t eventHandle) override;
    std::uint32_t SystemVM() override { return kSystemVm; }
    std::uint32_t CurrentVM() override { return currentVm; }
    void BeginNestedExec() override;
    void PushWord(std::uint16_t value) override;
    void SimulateFarCall(std::uint16_t segment, std::uint16_t offset) override;
    void ResumeExec() override;
    void EndNestedExec() override;
    bool AllocV86Buffer(const std::uint8_t* data, std::uint16_t length, std::uint16_t& segment,
                        std::uint16_t& offset) override;
    void FreeV86Buffer(std::uint16_t segment, std::uint16_t offset, std::uint8_t* data,
                       std::uint16_t length) override;
    void BeginNestedV86Exec() override;
    void ExecV86Int(std::uint8_t vector, ClientRegs& regs) override;
    bool AllocV86Callback(RegsCallbackTarget* target, std::uint16_t& segment, std::uint16_t& offset) override;
    void FreeV86Callback(std::uint16_t segment, std::uint16_t offset) override;
    bool AllocPMCallback(RegsCallbackTarget* target, std::uint16_t& selector, std::uint16_t& offset) override;
    void FreePMCallback(std::uint16_t selector, std::uint16_t offset) override;
    Int2FHandler* GetPMInt2FVector() override { return int2f_; }
    void SetPMInt2FVector(Int2FHandler* handler) override { int2f_ = handler; }
    bool GuestRangeValid(GuestAddr address, std::uint32_t length) override;
    bool ReadGuest(GuestAddr address, void* data, std::uint32_t length) override;
    bool WriteGuest(GuestAddr address, const void* data, std::uint32_t length) override;
    bool PMFarToFlat(std::uint16_t selector, std::uint16_t offset, GuestAddr& flat) override;
    std::uint32_t VirtualizeIrq(std::uint8_t irq, HwIntTarget* target) override;
    void ForceDefaultBehavior(std::uint32_t irqHandle) override;
    std::uint32_t GetCompleteStatus(std::uint32_t irqHandle, std::uint32_t vm) override;
    void PhysicallyMask(std::uint32_t irqHandle) override;
    void PhysicallyUnmask(std::uint32_t irqHandle) override;
    void SetIntRequest(std::uint32_t irqHandle, std::uint32_t vm) override;
    void ClearIntRequest(std::uint32_t irqHandle, std::uint32_t vm) override;
    void PhysEOI(std::uint32_t irqHandle) override;
    std::uint32_t MapNameToResource(const char* portName) override;
    bool ResourceIoBase(std::uint32_t resource, std::uint16_t& ioBase) override;
    std::uint32_t GetContentionHandler(const char* portName) override;
    std::uint32_t ContentionAcquire(std::uint32_t handler, std::uint32_t resource, ContentionNotify notify,
                                    void* refData) override;
    bool ContentionRelease(std::uint32_t handler, std::uint32_t acquisition) override;
    void SetWin32Event(std::uint32_t eventHandle) override;
    void CloseVxDHandle(std::uint32_t eventHandle) override { closedHandles.push_back(eventHandle); }
    bool QueueUserApc(std::uint32_t routine, std::uint32_t parameter, std::uint32_t thread) override;
    std::uint32_t CurrentThread() override { return currentThread; }
    bool PcCardVersion(std::uint16_t& version) override;
    std::uint16_t CardServices(std::uint8_t function, std::uint16_t& handle, CardEventSink* callback,
                               std::uint8_t* packet, std::uint16_t length) override;
    std::uint8_t InByte(std::uint16_t port) override;
    void OutByte(std::uint16_t port, std::uint8_t value) override;
    void DisableInterrupts() override;
    void EnableInterrupts() override;

    static constexpr std::uint32_t kSystemVm = 0x00010000;
    static constexpr std::uint16_t kV86BufferSegment = 0x9000;

private:
    struct Region {
        GuestAddr base;
        std::vector<std::uint8_t> bytes;
    };
    struct Selector {
        GuestAddr base;
        std::uint32_t limit;
    };
    struct Client {
        std::uint16_t handle;
        CardEventSink* sink;       // binding 2
        std::uint32_t v86Callback; // binding 1 (segment:offset), 0 = none
        std::uint16_t clientData;
        std::uint16_t eventMask;
    };
    struct ComPort {
        bool exists = false;
        std::uint16_t ioBase = 0;
        bool contention = false;
    };
    struct Holder {
        std::uint32_t acquisition;
        ContentionNotify notify;
        void* refData;
    };
    struct IrqState {
        HwIntTarget* target = nullptr;
        bool physMasked = false;
        bool pending = false;
    };
    struct IoRange {
        std::uint16_t base, count;
        IoHandler* handler;
    };
    struct Event {
        std::uint32_t handle;
        std::function<void()> run;
    };
    class EndOfChain : public Int2FHandler {
    public:
        explicit EndOfChain(SimKernel& k) : k_(k) {}
        void Int2F(ClientRegs& regs) override { k_.int2fPassedOn.push_back(regs); }

    private:
        SimKernel& k_;
    };

    Region* FindRegion(GuestAddr address, std::uint32_t length);
    std::uint16_t CsCall(std::uint8_t function, std::uint16_t& handle, CardEventSink* sink,
                         std::uint32_t v86Cb, std::vector<std::uint8_t>& packet);
    std::uint16_t Deliver(const Client& client, std::uint16_t event, std::uint16_t socket,
                          std::uint16_t info);
    std::uint32_t QueueEvent(std::function<void()> run);
    int PortIndex(const char* portName) const;
    std::uint8_t IrqOf(std::uint32_t irqHandle) const { return static_cast<std::uint8_t>(irqHandle - 1); }
    // Takes every held interrupt that is now allowed.
    void DeliverPending();
    bool TakeIrq(std::uint8_t irq);
    bool delivering_ = false;

    std::vector<Region> regions_;
    GuestAddr nextGuest_ = 0x00400000;
    std::map<std::uint16_t, Selector> selectors_;
    std::uint16_t nextSelector_ = 0x0107;
    std::map<std::uint16_t, std::optional<SimCard>> sockets_;
    std::vector<Client> clients_;
    std::uint16_t nextClientHandle_ = 1;
    std::array<ComPort, 11> ports_{};
    std::map<std::uint32_t, Holder> held_;
    std::uint32_t nextAcquisition_ = 0x5000;
    std::map<std::uint8_t, IrqState> irqs_;
    std::vector<IoRange> io_;
    std::deque<Event> events_;
    std::uint32_t nextEvent_ = 1;
    std::map<std::uint32_t, RegsCallbackTarget*> v86Callbacks_, pmCallbacks_;
    std::uint16_t nextV86Cb_ = 0x0100, nextPMCb_ = 0x0010;
    std::uint16_t v86Top_ = 0; // translation buffers: a stack in segment kV86BufferSegment
    EndOfChain endOfChain_;
    Int2FHandler* int2f_;
    std::optional<FarCall> currentCall_;
};

} // namespace rpzvdd::sim
