// RPZVDD95: what the driver asks of the Windows 95 kernel and its standard virtual devices.
//
// The driver logic is written once against this interface. Addresses that belong to a client
// program (parameter blocks, buffers, far pointers) are guest addresses: 32-bit flat values of the
// calling process or VM. The driver never dereferences them; it asks the kernel to read or write
// guest memory, and every such access is bounds-checked by the kernel and may fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rpzvdd {

using GuestAddr = std::uint32_t;

// The register set of a client (16-bit program or V86 code) as the driver sees it.
struct ClientRegs {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    std::uint16_t ds = 0, es = 0;
    bool carry = false;

    std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
    std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    std::uint8_t bl() const { return static_cast<std::uint8_t>(bx & 0xFF); }
    std::uint8_t bh() const { return static_cast<std::uint8_t>(bx >> 8); }
    std::uint8_t cl() const { return static_cast<std::uint8_t>(cx & 0xFF); }
    std::uint8_t ch() const { return static_cast<std::uint8_t>(cx >> 8); }
};

// A routine the kernel runs later in the system VM's event context.
using EventProc = void (*)(void* refData);

// Receives the hardware interrupts of a virtualised IRQ. Returns true when the interrupt was
// handled (carry clear).
class HwIntTarget {
public:
    virtual ~HwIntTarget() = default;
    virtual bool HwInt(std::uint32_t irqHandle, std::uint32_t vm) = 0;
};

// Receives Card Services events through the 32-bit (VxD) binding.
class CardEventSink {
public:
    virtual ~CardEventSink() = default;
    virtual std::uint16_t CardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info,
                                    std::uint16_t clientData) = 0;
};

// A V86 or protected-mode callback: the kernel calls it with the client's registers.
class RegsCallbackTarget {
public:
    virtual ~RegsCallbackTarget() = default;
    virtual void Callback(ClientRegs& regs) = 0;
};

// One handler on the protected-mode INT 2Fh chain.
class Int2FHandler {
public:
    virtual ~Int2FHandler() = default;
    virtual void Int2F(ClientRegs& regs) = 0;
};

// VCOMM contention notification: answers a request to give up a resource (0 = refuse).
using ContentionNotify = std::uint32_t (*)(void* refData, std::uint32_t request);

class KernelServices {
public:
    virtual ~KernelServices() = default;

    // --- Memory for the driver's own pools (one page = 4096 bytes); null on failure.
    virtual void* PageAllocate(std::uint32_t pages) = 0;
    virtual void PageFree(void* pages) = 0;

    // --- Events for the system VM. Returns an event handle, 0 on failure.
    virtual std::uint32_t ScheduleSysVMEvent(EventProc proc, void* refData) = 0;
    virtual void CancelSysVMEvent(std::uint32_t eventHandle) = 0;
    virtual std::uint32_t SystemVM() = 0;
    virtual std::uint32_t CurrentVM() = 0;

    // --- Nested execution in the current VM (used from event context).
    virtual void BeginNestedExec() = 0;
    virtual void PushWord(std::uint16_t value) = 0;
    virtual void SimulateFarCall(std::uint16_t segment, std::uint16_t offset) = 0;
    virtual void ResumeExec() = 0;
    virtual void EndNestedExec() = 0;

    // --- V86 translation buffers and software interrupts in nested V86 mode.
    // AllocV86Buffer copies `length` bytes in; FreeV86Buffer copies them back out and frees.
    virtual bool AllocV86Buffer(const std::uint8_t* data, std::uint16_t length, std::uint16_t& segment,
                                std::uint16_t& offset) = 0;
    virtual void FreeV86Buffer(std::uint16_t segment, std::uint16_t offset, std::uint8_t* data,
                               std::uint16_t length) = 0;
    virtual void BeginNestedV86Exec() = 0;
    virtual void ExecV86Int(std::uint8_t vector, ClientRegs& regs) = 0;
    virtual bool AllocV86Callback(RegsCallbackTarget* target, std::uint16_t& segment,
                                  std::uint16_t& offset) = 0;
    virtual void FreeV86Callback(std::uint16_t segment, std::uint16_t offset) = 0;

    // --- Protected-mode callbacks and the protected-mode INT 2Fh vector.
    virtual bool AllocPMCallback(RegsCallbackTarget* target, std::uint16_t& selector,
                                 std::uint16_t& offset) = 0;
    virtual void FreePMCallback(std::uint16_t selector, std::uint16_t offset) = 0;
    virtual Int2FHandler* GetPMInt2FVector() = 0;
    virtual void SetPMInt2FVector(Int2FHandler* handler) = 0;

    // --- Guest memory of the calling process or VM (bounds-checked; false when not mapped).
    virtual bool GuestRangeValid(GuestAddr address, std::uint32_t length) = 0;
    virtual bool ReadGuest(GuestAddr address, void* data, std::uint32_t length) = 0;
    virtual bool WriteGuest(GuestAddr address, const void* data, std::uint32_t length) = 0;
    // Converts a protected-mode far pointer of the calling VM to a flat address.
    virtual bool PMFarToFlat(std::uint16_t selector, std::uint16_t offset, GuestAddr& flat) = 0;

    // --- VPICD. VirtualizeIrq returns an IRQ handle, 0 on failure.
    virtual std::uint32_t VirtualizeIrq(std::uint8_t irq, HwIntTarget* target) = 0;
    virtual void ForceDefaultBehavior(std::uint32_t irqHandle) = 0;
    virtual std::uint32_t GetCompleteStatus(std::uint32_t irqHandle, std::uint32_t vm) = 0;
    virtual void PhysicallyMask(std::uint32_t irqHandle) = 0;
    virtual void PhysicallyUnmask(std::uint32_t irqHandle) = 0;
    virtual void SetIntRequest(std::uint32_t irqHandle, std::uint32_t vm) = 0;
    virtual void ClearIntRequest(std::uint32_t irqHandle, std::uint32_t vm) = 0;
    virtual void PhysEOI(std::uint32_t irqHandle) = 0;

    // --- VCOMM. Resources and contention handlers are opaque, 0 = none.
    virtual std::uint32_t MapNameToResource(const char* portName) = 0;
    // The I/O base that VCOMM records for a port resource.
    virtual bool ResourceIoBase(std::uint32_t resource, std::uint16_t& ioBase) = 0;
    virtual std::uint32_t GetContentionHandler(const char* portName) = 0;
    // Contention handler function 1 (acquire); returns the acquisition handle, 0 on failure.
    virtual std::uint32_t ContentionAcquire(std::uint32_t handler, std::uint32_t resource,
                                            ContentionNotify notify, void* refData) = 0;
    // Contention handler function 3 (release).
    virtual bool ContentionRelease(std::uint32_t handler, std::uint32_t acquisition) = 0;

    // --- VWIN32.
    virtual void SetWin32Event(std::uint32_t eventHandle) = 0;
    virtual void CloseVxDHandle(std::uint32_t eventHandle) = 0;
    virtual bool QueueUserApc(std::uint32_t routine, std::uint32_t parameter, std::uint32_t thread) = 0;
    virtual std::uint32_t CurrentThread() = 0;

    // --- The PC-card virtual device and its Card Services service (32-bit binding).
    // True when the PC-card virtual device answers its version query.
    virtual bool PcCardVersion(std::uint16_t& version) = 0;
    // Calls Card Services function `function`; `callback` is the pointer argument of RegisterClient.
    // Returns the Card Services status (0 = success).
    virtual std::uint16_t CardServices(std::uint8_t function, std::uint16_t& handle, CardEventSink* callback,
                                       std::uint8_t* packet, std::uint16_t length) = 0;

    // --- Byte port I/O and the interrupt flag.
    virtual std::uint8_t InByte(std::uint16_t port) = 0;
    virtual void OutByte(std::uint16_t port, std::uint8_t value) = 0;
    virtual void DisableInterrupts() = 0;
    virtual void EnableInterrupts() = 0;
};

} // namespace rpzvdd
