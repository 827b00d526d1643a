// RPZVDD95: the PC-card modem driver (control messages, device I/O control, both request bindings,
// hardware interrupts and card events).
#pragma once

#include "driver/CardServicesClient.h"
#include "driver/DriverTypes.h"
#include "driver/KernelServices.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace rpzvdd {

class Rpzvdd95Driver;

// The V86 and protected-mode API procedures of the descriptor: they do nothing.
void V86_API_Proc(ClientRegs& regs);
void PM_API_Proc(ClientRegs& regs);

// Events queued for the system VM come from one page allocated up front, so that the hardware
// interrupt handler never allocates.
class EventPool {
public:
    enum Kind : std::uint8_t { SignalWin32Event = 1, FarCallback = 2 };
    struct Slot {
        Rpzvdd95Driver* driver;
        EventPool* pool;
        std::uint32_t eventHandle;
        std::uint32_t callback;
        std::uint16_t event, socket, info;
        Kind kind;
        bool inUse;
    };

    static std::unique_ptr<EventPool> Create(KernelServices& kernel);
    ~EventPool();
    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    Slot* Take();
    void Give(Slot* slot);
    // Takes a slot and queues it for the system VM; false when the pool is exhausted.
    bool Queue(Rpzvdd95Driver* driver, Kind kind, std::uint16_t event = 0, std::uint16_t socket = 0,
               std::uint16_t info = 0, std::uint32_t callback = 0);
    std::size_t Capacity() const { return capacity_; }
    std::size_t InUse() const;

private:
    EventPool(KernelServices& kernel, void* page);
    static void Run(void* refData);

    KernelServices& kernel_;
    void* page_;
    Slot* slots_;
    std::size_t capacity_;
};

// The card's IRQ, virtualised through VPICD while delivery runs.
class InterruptObject {
public:
    InterruptObject(KernelServices& kernel, std::uint8_t irq, HwIntTarget* target)
        : kernel_(kernel), irq_(irq), target_(target) {}
    ~InterruptObject() { Unhook(); }
    InterruptObject(const InterruptObject&) = delete;
    InterruptObject& operator=(const InterruptObject&) = delete;

    bool Hook();
    void Unhook();
    std::uint8_t Irq() const { return irq_; }
    std::uint32_t Handle() const { return handle_; }

private:
    KernelServices& kernel_;
    std::uint8_t irq_;
    HwIntTarget* target_;
    std::uint32_t handle_ = 0;
};

// The 16-bit protected-mode entry and the INT 2Fh hook that hands it out.
class ApiEntry : public Int2FHandler, public RegsCallbackTarget {
public:
    static std::unique_ptr<ApiEntry> Create(KernelServices& kernel, Rpzvdd95Driver& driver);
    ~ApiEntry() override;
    ApiEntry(const ApiEntry&) = delete;
    ApiEntry& operator=(const ApiEntry&) = delete;

    // Removes the INT 2Fh hook when the vector still points here; returns false when another
    // handler was hooked after this one (the entry must then stay in place and pass calls on).
    bool Unhook();
    void Retire() { retired_ = true; }
    void Int2F(ClientRegs& regs) override;
    void Callback(ClientRegs& regs) override;
    std::uint16_t Selector() const { return selector_; }
    std::uint16_t Offset() const { return offset_; }

private:
    ApiEntry(KernelServices& kernel, Rpzvdd95Driver& driver) : kernel_(kernel), driver_(driver) {}
    bool NameMatches(const ClientRegs& regs);

    KernelServices& kernel_;
    Rpzvdd95Driver& driver_;
    Int2FHandler* previous_ = nullptr;
    std::uint16_t selector_ = 0, offset_ = 0;
    bool callback_ = false, hooked_ = false, retired_ = false;
};

// Global state of the driver (one instance).
struct DriverState {
    std::uint16_t cardHandle = 0;
    std::uint8_t cardSocket = 0;
    std::uint16_t attachCount = 0;
    std::uint8_t comPort = 0;
    std::uint16_t cardIoBase = 0;
    std::uint16_t indexPort = 0, controlPort = 0;
    std::uint8_t controlMask = 0;
    bool registersConfigured = false;
    bool registered = false;
    bool started = false;
    bool irqWasMasked = false;
    std::uint32_t completeStatus = 0;
    std::uint32_t contentionHandler = 0, portResource = 0, acquisition = 0;
    std::uint32_t farCallback = 0;
    std::uint32_t apcRoutine = 0, apcThread = 0;
    std::uint32_t win32Event = 0;
    std::uint32_t openCount = 0, interruptCount = 0, readCount = 0, writeCount = 0;
};

class Rpzvdd95Driver : public CardEventHandler, public HwIntTarget {
public:
    explicit Rpzvdd95Driver(KernelServices& kernel);
    ~Rpzvdd95Driver() override;
    Rpzvdd95Driver(const Rpzvdd95Driver&) = delete;
    Rpzvdd95Driver& operator=(const Rpzvdd95Driver&) = delete;

    // The control procedure: 0 = success.
    std::uint32_t ControlProc(std::uint32_t message, DIOCParams* params = nullptr);
    // Device I/O control: 0 = completed, DIOC_FAILED = failure.
    std::uint32_t DeviceIoControl(const DIOCParams& params);
    // The 16-bit protected-mode entry (registers in and out).
    void Api16(ClientRegs& regs);

    const DriverState& State() const { return state_; }
    const CardServicesClient* Client() const { return client_.get(); }
    const ApiEntry* Entry() const { return entry_.get(); }
    const EventPool* Pool() const { return pool_.get(); }
    const InterruptObject* Interrupt() const { return interrupt_.get(); }

    // Hardware interrupt of the card's IRQ.
    bool HwInt(std::uint32_t irqHandle, std::uint32_t vm) override;
    // Card Services events that passed the client check.
    std::uint16_t OnCardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info) override;
    // Runs a queued event in the system VM.
    void RunEvent(const EventPool::Slot& slot);

    // Requests with their arguments decoded (used by both bindings).
    std::uint16_t CsInfo(GuestAddr buffer, std::uint16_t size, std::uint16_t& level);
    std::uint16_t OpenCard(GuestAddr record, std::uint16_t& handle, std::uint16_t& result,
                           std::uint16_t socket);
    std::uint16_t RegisterEvents32(std::uint16_t handle, std::uint16_t eventMask, std::uint32_t apcRoutine);
    std::uint16_t RegisterEvents16(std::uint16_t handle, std::uint16_t eventMask, std::uint32_t farCallback);
    std::uint16_t CloseCard(std::uint16_t handle);
    std::uint16_t StartIrq(std::uint16_t handle, std::uint32_t win32Event);
    std::uint16_t StopIrq(std::uint16_t handle);
    std::uint16_t SetRegisters(std::uint16_t handle, std::uint8_t indexOffset, std::uint8_t controlOffset,
                               std::uint8_t mask);
    std::uint16_t WritePort(std::uint16_t handle, std::uint8_t reg, GuestAddr data, std::uint16_t count);
    std::uint16_t ReadPort(std::uint16_t handle, std::uint8_t reg, GuestAddr buffer, std::uint16_t count);
    std::uint16_t WriteIndexed(std::uint16_t handle, std::uint8_t first, std::uint16_t count, GuestAddr data,
                               std::uint8_t mode);
    std::uint16_t ReadIndexed(std::uint16_t handle, std::uint8_t first, std::uint16_t count,
                              GuestAddr buffer);

private:
    void CreateClientAndEntry();
    void DestroyClientAndEntry();
    void StopDelivery(std::uint16_t& status);
    void Forward(std::uint16_t event, std::uint16_t socket, std::uint16_t info);
    std::uint16_t Win32Request(const DIOCParams& params);
    std::uint16_t Diagnostics(const DIOCParams& params);
    std::uint16_t AccessCheck(std::uint16_t handle) const;
    // AccessCheck, then the guest buffer of a transfer of count bytes checked too.
    std::uint16_t TransferCheck(std::uint16_t handle, GuestAddr guest, std::uint16_t count) const;
    // Interrupts off and the card's indexed registers switched in; returns the control
    // register as it was, for EndIndexed to put back (and interrupts on again).
    std::uint8_t BeginIndexed();
    void EndIndexed(std::uint8_t savedControl);
    static std::uint32_t ContentionNotification(void* refData, std::uint32_t request);

    KernelServices& kernel_;
    DriverState state_;
    std::unique_ptr<CardServicesClient> client_;
    std::unique_ptr<ApiEntry> entry_;
    std::vector<std::unique_ptr<ApiEntry>> retiredEntries_;
    std::unique_ptr<EventPool> pool_;
    std::unique_ptr<InterruptObject> interrupt_;
};

} // namespace rpzvdd
