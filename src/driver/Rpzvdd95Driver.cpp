/*
 * Drives a PC Card modem for 32-bit and 16-bit callers through one shared state_. System messages
 * and 32-bit requests arrive at ControlProc, and Win32Request unpacks the parameter blocks; 16-bit
 * programs get a callback address from ApiEntry over Int 2Fh, and their calls reach Api16 with the
 * arguments in registers. Callers open the card first, which gives them the handle and fixes the
 * I/O base, then set the registers before any transfer and register for events before starting
 * interrupt delivery. Interrupt signals and 16-bit event callbacks are parked in an EventPool slot
 * and run later as System VM events, while 32-bit card events are queued as user APCs.
 */
#include "driver/Rpzvdd95Driver.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rpzvdd {

const DeviceDescriptor _The_DDB = {
    "RPZVDD95", 1, 0, 0x0400, 0, 0x80000000u, "Virtual Device Driver RPZVDD95"};

// Both direct entry points leave the client registers as they came; 16-bit programs are served
// through ApiEntry and Api16 instead.
void V86_API_Proc(ClientRegs&) {}
void PM_API_Proc(ClientRegs&) {}

namespace {

constexpr char kClientName[] = "RPZVDD";
constexpr char kVendorText[] = "Hadrel Wireless PC Card modem driver";

// Keeps only the low 32 bits of the address, so on a 64-bit host the result can tell objects apart
// in Diagnostics but cannot be turned back into a pointer.
std::uint32_t Token(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The number becomes a single character, which is all the five-byte buffer has room for: 0 gives
// COM0, 1 gives COM1 and 9 gives COM9.
void PortName(char (&name)[5], unsigned number) {
    name[0] = 'C';
    name[1] = 'O';
    name[2] = 'M';
    name[3] = static_cast<char>('0' + number);
    name[4] = '\0';
}

} // namespace

// ---------------------------------------------------------------- event pool

std::unique_ptr<EventPool> EventPool::Create(KernelServices& kernel) {
    // When the page cannot be had the result is null and pool_ stays empty, so HwInt and Forward
    // test pool_ before they queue anything.
    void* page = kernel.PageAllocate(1);
    if (!page) return nullptr;
    return std::unique_ptr<EventPool>(new (std::nothrow) EventPool(kernel, page));
}

EventPool::EventPool(KernelServices& kernel, void* page)
    : kernel_(kernel), page_(page), slots_(static_cast<Slot*>(page)), capacity_(4096 / sizeof(Slot)) {
    // The page is raw memory, so every slot is constructed in place before Take or the destructor
    // reads its inUse flag.
    for (std::size_t i = 0; i < capacity_; ++i)
        new (&slots_[i]) Slot{};
}

// Events still pending hold a pointer to a slot in this page, so they are cancelled before the
// page is freed; otherwise Run would be called with a pointer into released memory.
EventPool::~EventPool() {
    for (std::size_t i = 0; i < capacity_; ++i)
        if (slots_[i].inUse) kernel_.CancelSysVMEvent(slots_[i].eventHandle);
    kernel_.PageFree(page_);
}

EventPool::Slot* EventPool::Take() {
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (!slots_[i].inUse) {
            // Wiping the slot drops what its last use left behind. The pool pointer is then set
            // because Run is static and has no other way back to this pool.
            slots_[i] = Slot{};
            slots_[i].inUse = true;
            slots_[i].pool = this;
            return &slots_[i];
        }
    }
    return nullptr;
}

void EventPool::Give(Slot* slot) {
    // Only the flag changes; the other fields keep their values until Take hands the slot out
    // again.
    slot->inUse = false;
}

std::size_t EventPool::InUse() const {
    return static_cast<std::size_t>(
        std::count_if(slots_, slots_ + capacity_, [](const Slot& s) { return s.inUse; }));
}

// Returns false when all slots are taken or the kernel refuses the event (handle 0), and in the
// second case the slot goes straight back. After a true result the slot belongs to the pending
// event, and Run releases it.
bool EventPool::Queue(Rpzvdd95Driver* driver, Kind kind, std::uint16_t event, std::uint16_t socket,
                      std::uint16_t info, std::uint32_t callback) {
    Slot* slot = Take();
    if (!slot) return false;
    slot->driver = driver;
    slot->kind = kind;
    slot->event = event;
    slot->socket = socket;
    slot->info = info;
    slot->callback = callback;
    slot->eventHandle = kernel_.ScheduleSysVMEvent(&EventPool::Run, slot);
    if (slot->eventHandle == 0) {
        Give(slot);
        return false;
    }
    return true;
}

void EventPool::Run(void* refData) {
    auto* slot = static_cast<Slot*>(refData);
    // The slot is copied and given back before the work starts. RunEvent may run guest code that
    // leads to new events, and these can then reuse the slot without changing the copy in use
    // here.
    const Slot copy = *slot;
    slot->pool->Give(slot);
    copy.driver->RunEvent(copy);
}

// ---------------------------------------------------------------- interrupt object

bool InterruptObject::Hook() {
    // A nonzero handle means the IRQ is already virtualized, so a second call succeeds without
    // asking the kernel again. StartIrq relies on this when it is retried.
    if (handle_ != 0) return true;
    handle_ = kernel_.VirtualizeIrq(irq_, target_);
    return handle_ != 0;
}

void InterruptObject::Unhook() {
    if (handle_ == 0) return;
    kernel_.ForceDefaultBehavior(handle_);
    // Zero marks the object as unhooked, so a repeated Unhook does nothing and a later Hook
    // virtualizes the IRQ afresh.
    handle_ = 0;
}

// ---------------------------------------------------------------- API entry

std::unique_ptr<ApiEntry> ApiEntry::Create(KernelServices& kernel, Rpzvdd95Driver& driver) {
    std::unique_ptr<ApiEntry> entry(new (std::nothrow) ApiEntry(kernel, driver));
    if (!entry) return nullptr;
    // The callback address is obtained before the vector is touched, because Int2F hands that
    // address out as soon as the entry is installed. The old vector is saved first so that calls
    // meant for others can be passed on.
    entry->callback_ = kernel.AllocPMCallback(entry.get(), entry->selector_, entry->offset_);
    if (!entry->callback_) return nullptr;
    entry->previous_ = kernel.GetPMInt2FVector();
    kernel.SetPMInt2FVector(entry.get());
    entry->hooked_ = true;
    return entry;
}

bool ApiEntry::Unhook() {
    if (!hooked_) return true;
    // The old vector may be put back only while this entry is still the head of the chain. If
    // another handler was installed later, restoring previous_ would cut that handler out, so the
    // result is false and the caller must keep this object alive.
    if (kernel_.GetPMInt2FVector() != this) return false;
    kernel_.SetPMInt2FVector(previous_);
    hooked_ = false;
    return true;
}

ApiEntry::~ApiEntry() {
    Unhook();
    if (callback_) kernel_.FreePMCallback(selector_, offset_);
}

bool ApiEntry::NameMatches(const ClientRegs& regs) {
    GuestAddr flat = 0;
    if (!kernel_.PMFarToFlat(regs.ds, regs.si, flat)) return false;
    // sizeof counts the closing NUL, so a longer name that merely starts with ours does not match.
    // Reading byte by byte and stopping at the first difference means memory beyond a short name
    // is not touched.
    for (std::uint32_t i = 0; i < sizeof kInt2FApiName; ++i) {
        std::uint8_t c = 0;
        if (!kernel_.ReadGuest(flat + i, &c, 1)) return false;
        if (c != static_cast<std::uint8_t>(kInt2FApiName[i])) return false;
    }
    return true;
}

void ApiEntry::Int2F(ClientRegs& regs) {
    // A matching query gets the callback in ES:DI and keeps AH, so AX 0x1234 would become 0x1200.
    // Any other call, and every call once the entry is retired, goes to the previous handler with
    // its registers unchanged.
    if (!retired_ && regs.ax == kInt2FVendorApi && NameMatches(regs)) {
        regs.ax &= 0xFF00; // AL = 0
        regs.es = selector_;
        regs.di = offset_;
        return;
    }
    if (previous_) previous_->Int2F(regs);
}

void ApiEntry::Callback(ClientRegs& regs) {
    // A program may still hold the address it was given earlier. After retirement such a call
    // returns with its registers unchanged and does not reach the driver.
    if (retired_) return;
    driver_.Api16(regs);
}

// ---------------------------------------------------------------- driver frame

Rpzvdd95Driver::Rpzvdd95Driver(KernelServices& kernel) : kernel_(kernel) {}

Rpzvdd95Driver::~Rpzvdd95Driver() {
    // The pool goes first because its queued events point at this driver. With pool_ empty, an
    // interrupt that still arrives is acknowledged but queues nothing.
    pool_.reset();
    interrupt_.reset();
    DestroyClientAndEntry();
}

// Creates only what is missing, so Device_Init and every DIOC_OPEN can call it. A failed
// allocation leaves the pointer null and the next open tries again.
void Rpzvdd95Driver::CreateClientAndEntry() {
    if (!client_)
        client_.reset(new (std::nothrow)
                          CardServicesClient(kernel_, *this, kCsMinimumLevel, kClientName, kVendorText));
    if (!entry_) entry_ = ApiEntry::Create(kernel_, *this);
}

void Rpzvdd95Driver::DestroyClientAndEntry() {
    if (entry_) {
        if (!entry_->Unhook()) {
            // Another handler chained behind us: stay in the chain, passing every call on.
            entry_->Retire();
            // The handler that chained later still points at this entry, so retiredEntries_ takes
            // ownership and keeps it alive. The move leaves entry_ empty, and the reset that
            // follows then frees nothing.
            retiredEntries_.push_back(std::move(entry_));
        }
        entry_.reset();
    }
    client_.reset();
    // The registration ended with the client, so StartIrq refuses until a caller registers for
    // events again.
    state_.registered = false;
}

// Device_Init returns 0 even when the pool or client could not be created. The lack shows up
// later, for example as ST_NO_CARD_SERVICES from CsInfo and OpenCard. Messages without a case of
// their own also return 0.
std::uint32_t Rpzvdd95Driver::ControlProc(std::uint32_t message, DIOCParams* params) {
    switch (message) {
    case Device_Init:
        if (!pool_) pool_ = EventPool::Create(kernel_);
        state_.farCallback = 0;
        state_.apcRoutine = 0;
        state_.apcThread = 0;
        CreateClientAndEntry();
        return 0;
    case Sys_Dynamic_Device_Init:
        state_.openCount = state_.interruptCount = state_.readCount = state_.writeCount = 0;
        state_.apcRoutine = state_.apcThread = state_.farCallback = 0;
        interrupt_.reset();
        // A dynamic load starts without a client or Int 2Fh entry; the first DIOC_OPEN creates
        // both.
        DestroyClientAndEntry();
        state_.acquisition = 0;
        return 0;
    case System_Exit:
        DestroyClientAndEntry();
        return 0;
    case Sys_Dynamic_Device_Exit: {
        DestroyClientAndEntry();
        std::uint16_t status = 0;
        // This must run while interrupt_ still exists, because masking and unhooking go through
        // it. The status is ignored: ST_FAILED only says that delivery was not running.
        StopDelivery(status);
        interrupt_.reset();
        return 0;
    }
    case W32_DeviceIoControl:
        return params ? DeviceIoControl(*params) : DIOC_FAILED;
    default:
        return 0;
    }
}

std::uint32_t Rpzvdd95Driver::DeviceIoControl(const DIOCParams& params) {
    const std::uint32_t code = params.ioControlCode;
    if (code == DIOC_OPEN) {
        ++state_.openCount;
        if (!pool_) pool_ = EventPool::Create(kernel_);
        CreateClientAndEntry();
        return 0;
    }
    if (code == DIOC_CLOSEHANDLE) {
        // Closing a device handle only lowers the count. An open card, its event registration and
        // running interrupt delivery stay as they are.
        --state_.openCount;
        return 0;
    }
    // These codes must stay contiguous, since Win32Request uses the distance from FN_CS_INFO as an
    // index into kMinBlock. Returning 0 says only that the code was recognised; the outcome of the
    // request is the status word in the first two output bytes, which a caller with a smaller
    // output buffer does not get.
    if (code >= FN_CS_INFO && code <= FN_READ_INDEXED) {
        const std::uint16_t status = Win32Request(params);
        if (params.outSize >= 2) {
            std::uint8_t word[2];
            PutU16(word, status);
            kernel_.WriteGuest(params.outBuffer, word, 2);
        }
        return 0;
    }
    if (code == FN_DIAGNOSTICS) {
        const std::uint16_t status = Diagnostics(params);
        if (params.outSize >= 2) {
            std::uint8_t word[2];
            PutU16(word, status);
            kernel_.WriteGuest(params.outBuffer, word, 2);
        }
        return 0;
    }
    if (code == FN_RESERVED_1 || code == FN_RESERVED_2) return 0;
    return DIOC_FAILED;
}

std::uint16_t Rpzvdd95Driver::Diagnostics(const DIOCParams& params) {
    if (params.inSize < kDiagnosticsMinInput) return ST_SHORT_BLOCK;
    if (!kernel_.GuestRangeValid(params.inBuffer, kDiagnosticsMinInput)) return ST_FAILED;
    // Each pair is a byte offset and the value stored there. The values go back into the caller's
    // input buffer, while the output buffer receives just the status. Offsets 52 and 56 keep what
    // the caller had there. The last value ends at byte 76, so kDiagnosticsMinInput has to be at
    // least that for the range check to cover every write.
    const std::uint32_t values[][2] = {
        {0, Token(client_.get())},   {4, Token(entry_.get())},      {8, state_.farCallback},
        {12, Token(&state_)},        {16, Token(interrupt_.get())}, {20, 0},
        {24, state_.completeStatus}, {28, state_.acquisition},      {32, state_.contentionHandler},
        {36, state_.portResource},   {40, state_.apcRoutine},       {44, state_.apcThread},
        {48, state_.win32Event},     {60, state_.openCount},        {64, state_.interruptCount},
        {68, state_.readCount},      {72, state_.writeCount},
    };
    for (const auto& v : values) {
        std::uint8_t bytes[4];
        PutU32(bytes, v[1]);
        kernel_.WriteGuest(params.inBuffer + v[0], bytes, 4);
    }
    return ST_OK;
}

// ---------------------------------------------------------------- Win32 binding

std::uint16_t Rpzvdd95Driver::Win32Request(const DIOCParams& params) {
    const std::uint16_t code = static_cast<std::uint16_t>(params.ioControlCode);
    // Register requests count themselves before any check.
    if (code == FN_WRITE_PORT || code == FN_WRITE_INDEXED) ++state_.writeCount;
    if (code == FN_READ_PORT || code == FN_READ_INDEXED) ++state_.readCount;

    const std::uint32_t min = kMinBlock[code - FN_CS_INFO];
    // Exactly min bytes are copied, however long the caller's block is, so no kMinBlock entry may
    // exceed 16. Fields are packed without alignment: FN_WRITE_INDEXED has its handle at 0, first
    // index at 2, count at 3, data pointer at 5 and mode at 9, ten bytes in all.
    std::uint8_t b[16] = {};
    if (params.inSize < min) return ST_SHORT_BLOCK;
    // The block must really be there in the caller's memory.
    if (!kernel_.ReadGuest(params.inBuffer, b, min)) return ST_SHORT_BLOCK;

    switch (code) {
    case FN_CS_INFO: {
        const GuestAddr levelPtr = GetU32(b + 6);
        // Checked before the call because the level is written back whatever the status; it is 0
        // when CsInfo fails.
        if (!kernel_.GuestRangeValid(levelPtr, 2)) return ST_FAILED;
        std::uint16_t level = 0;
        const std::uint16_t status = CsInfo(GetU32(b + 0), GetU16(b + 4), level);
        std::uint8_t word[2];
        PutU16(word, level);
        kernel_.WriteGuest(levelPtr, word, 2);
        return status;
    }
    case FN_OPEN_CARD: {
        const GuestAddr record = GetU32(b + 0), handlePtr = GetU32(b + 4), resultPtr = GetU32(b + 8);
        std::uint8_t word[2];
        // All three pointers are checked before OpenCard runs, so a bad one leaves the driver
        // state untouched. The handle is read first because it is both input and output.
        if (!kernel_.GuestRangeValid(record, kCardRecordSize) || !kernel_.GuestRangeValid(resultPtr, 2) ||
            !kernel_.ReadGuest(handlePtr, word, 2) || !kernel_.GuestRangeValid(handlePtr, 2))
            return ST_FAILED;
        std::uint16_t handle = GetU16(word), result = 0;
        const std::uint16_t status = OpenCard(record, handle, result, GetU16(b + 12));
        // Both words are returned on failure too: result is then 0 and the handle is the one the
        // caller passed in.
        PutU16(word, result);
        kernel_.WriteGuest(resultPtr, word, 2);
        PutU16(word, handle);
        kernel_.WriteGuest(handlePtr, word, 2);
        return status;
    }
    case FN_REGISTER_EVENTS:
        return RegisterEvents32(GetU16(b + 0), GetU16(b + 2), GetU32(b + 4));
    case FN_CLOSE_CARD:
        return CloseCard(GetU16(b + 0));
    case FN_START_IRQ:
        return StartIrq(GetU16(b + 0), GetU32(b + 6));
    case FN_STOP_IRQ:
        return StopIrq(GetU16(b + 0));
    case FN_SET_REGISTERS:
        return SetRegisters(GetU16(b + 0), b[2], b[3], b[4]);
    case FN_WRITE_PORT:
        return WritePort(GetU16(b + 0), b[2], GetU32(b + 3), GetU16(b + 7));
    case FN_READ_PORT:
        return ReadPort(GetU16(b + 0), b[2], GetU32(b + 3), GetU16(b + 7));
    case FN_WRITE_INDEXED:
        return WriteIndexed(GetU16(b + 0), b[2], GetU16(b + 3), GetU32(b + 5), b[9]);
    case FN_READ_INDEXED:
        return ReadIndexed(GetU16(b + 0), b[2], GetU16(b + 3), GetU32(b + 5));
    default:
        return ST_FAILED;
    }
}

// ---------------------------------------------------------------- 16-bit binding

void Rpzvdd95Driver::Api16(ClientRegs& r) {
    // Bit 15 is forced on, so a program may pass the function number with or without it: 0x0001
    // and 0x8001 select the same case.
    const std::uint16_t code = static_cast<std::uint16_t>(r.ax | 0x8000);
    auto flat = [&](GuestAddr& out) { return kernel_.PMFarToFlat(r.es, r.di, out); };
    GuestAddr addr = 0;
    switch (code) {
    case FN_CS_INFO: {
        std::uint16_t level = 0;
        if (!flat(addr)) {
            r.ax = ST_FAILED;
            return;
        }
        r.ax = CsInfo(addr, r.cx, level);
        r.bx = level;
        return;
    }
    case FN_OPEN_CARD: {
        if (!flat(addr) || !kernel_.GuestRangeValid(addr, kCardRecordSize)) {
            r.ax = ST_FAILED;
            return;
        }
        std::uint16_t handle = r.dx, result = 0;
        r.ax = OpenCard(addr, handle, result, r.bx);
        r.bx = result;
        r.dx = handle;
        return;
    }
    case FN_REGISTER_EVENTS:
        // The callback stays in selector:offset form because RunEvent later splits it for a far
        // call. ES 0x0137 and DI 0x0010 are kept as 0x01370010.
        r.ax = RegisterEvents16(r.dx, r.bx, (static_cast<std::uint32_t>(r.es) << 16) | r.di);
        return;
    case FN_CLOSE_CARD:
        r.ax = CloseCard(r.dx);
        return;
    case FN_START_IRQ:
    case FN_STOP_IRQ:
        r.ax = 0; // interrupt delivery is for 32-bit clients only
        return;
    case FN_SET_REGISTERS:
        r.ax = SetRegisters(r.dx, r.bl(), r.cl(), r.ch());
        return;
    case FN_WRITE_PORT:
    case FN_READ_PORT:
    case FN_WRITE_INDEXED:
    case FN_READ_INDEXED: {
        if (code == FN_WRITE_PORT || code == FN_WRITE_INDEXED)
            ++state_.writeCount;
        else
            ++state_.readCount;
        if (!flat(addr)) {
            // Handle and configuration errors take precedence over a bad pointer, the same order
            // TransferCheck uses. A wrong handle together with an untranslatable ES:DI therefore
            // reports ST_BAD_HANDLE, not ST_FAILED.
            const std::uint16_t check = AccessCheck(r.dx);
            r.ax = check != ST_OK ? check : static_cast<std::uint16_t>(ST_FAILED);
            return;
        }
        if (code == FN_WRITE_PORT) r.ax = WritePort(r.dx, r.bl(), addr, r.cx);
        if (code == FN_READ_PORT) r.ax = ReadPort(r.dx, r.bl(), addr, r.cx);
        if (code == FN_WRITE_INDEXED) r.ax = WriteIndexed(r.dx, r.bl(), r.cx, addr, r.bh());
        if (code == FN_READ_INDEXED) r.ax = ReadIndexed(r.dx, r.bl(), r.cx, addr);
        return;
    }
    case FN_PRESENT:
        r.ax = 1;
        return;
    default:
        // An unknown function comes back in AX as its own number with bit 15 set.
        r.ax = code;
        return;
    }
}

// ---------------------------------------------------------------- card requests

std::uint16_t Rpzvdd95Driver::CsInfo(GuestAddr buffer, std::uint16_t size, std::uint16_t& level) {
    // Size 0 asks for the level alone; the buffer address is then neither checked nor written.
    if (size > 0 && !kernel_.GuestRangeValid(buffer, size)) return ST_FAILED;
    if (!client_ || !client_->Present()) {
        level = 0;
        if (size > 0) {
            const std::uint8_t nul = 0;
            kernel_.WriteGuest(buffer, &nul, 1);
        }
        return ST_NO_CARD_SERVICES;
    }
    if (size > 0) {
        // strncpy-like copy of at most size - 1 bytes of the vendor field, then a NUL in the last byte.
        const std::uint32_t n = std::min<std::uint32_t>(size - 1u, csinfo::kVendorField);
        const char* vendor = client_->VendorString();
        const std::uint32_t len = static_cast<std::uint32_t>(strnlen(vendor, csinfo::kVendorField));
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t c = i < len ? static_cast<std::uint8_t>(vendor[i]) : 0;
            kernel_.WriteGuest(buffer + i, &c, 1);
        }
        const std::uint8_t nul = 0;
        kernel_.WriteGuest(buffer + size - 1u, &nul, 1);
    }
    level = client_->Level();
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::OpenCard(GuestAddr recordAddr, std::uint16_t& handle, std::uint16_t& result,
                                       std::uint16_t socket) {
    result = 0;
    // Handle 0 asks for a new open; any other value must be the handle already in use.
    if (handle != 0 && handle != state_.cardHandle) return ST_BAD_HANDLE;
    const bool present = client_ && client_->Present();
    // Without Card Services there is no socket range to check and no card to find.
    if (!present) return ST_NO_CARD_SERVICES;
    // 0xFFFF names no particular socket, so it skips both the range check and the rule that
    // reopening with a handle must name the socket that handle was opened on.
    if (socket != 0xFFFF) {
        const bool inRange = client_ && socket >= client_->FirstSocket() && socket <= client_->LastSocket();
        if (!inRange) return ST_BAD_SOCKET;
        if (handle != 0 && handle == state_.cardHandle && socket != state_.cardSocket) return ST_BAD_SOCKET;
    }

    CardRecord record{};
    const bool found = client_->FindCard(socket, record);
    // Written before the search result is tested, so the caller's record is overwritten even when
    // no card is found.
    kernel_.WriteGuest(recordAddr, record.data(), kCardRecordSize);
    if (!found) return ST_NO_CARD;

    const std::uint8_t irq = record[4];
    // An interrupt object is tied to one IRQ. It is replaced when the card reports another one and
    // kept otherwise, so reopening the same card does not disturb a hook in place. If the
    // allocation fails, StartIrq reports it later.
    if (interrupt_ && interrupt_->Irq() != irq) interrupt_.reset();
    if (!interrupt_) interrupt_.reset(new (std::nothrow) InterruptObject(kernel_, irq, this));

    // The base is stored as 32 bits in bytes 5 to 8 of the record, but I/O ports are 16 bits wide,
    // so only the low half is used.
    const std::uint16_t ioBase = static_cast<std::uint16_t>(GetU32(record.data() + 5));
    char name[5];
    std::uint8_t port = 0;
    state_.portResource = 0;
    // Looks for the COM name whose resource has the card's I/O base. If the card sits at 0x2F8 and
    // COM2 maps there, the loop stops at i = 2 with "COM2" still in name for the check below.
    // Without a match, port and portResource stay 0.
    for (unsigned i = 1; i <= 10; ++i) {
        PortName(name, i);
        const std::uint32_t resource = kernel_.MapNameToResource(name);
        std::uint16_t base = 0;
        if (resource != 0 && kernel_.ResourceIoBase(resource, base) && base == ioBase) {
            port = static_cast<std::uint8_t>(i);
            state_.portResource = resource;
            break;
        }
    }
    state_.comPort = port;
    if (port != 0 && kernel_.GetContentionHandler(name) == 0) return ST_FAILED;

    record[9] = port;
    // The record went out before the port was known, so its port byte is sent again.
    kernel_.WriteGuest(recordAddr + 9, &record[9], 1);
    // The name is rebuilt from the result, because a search without a match leaves the last name
    // tried; port 0 looks up COM0.
    PortName(name, port);
    state_.contentionHandler = kernel_.GetContentionHandler(name);
    if (state_.contentionHandler == 0) return ST_FAILED;

    // Set only after the last check has passed, so a failed open keeps the earlier base, socket
    // and handle.
    state_.cardIoBase = ioBase;
    state_.cardSocket = record[10];
    state_.cardHandle = 1;
    handle = 1;
    result = 2;
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::RegisterEvents32(std::uint16_t handle, std::uint16_t eventMask,
                                               std::uint32_t apcRoutine) {
    if (handle != state_.cardHandle) return ST_BAD_HANDLE;
    if (!client_ || !client_->Present()) return ST_NO_CARD_SERVICES;
    // Counted before the duplicate test, so a repeat that returns ST_APC_REGISTERED also needs its
    // own CloseCard: after two calls the count is 2 and only the second close deregisters.
    ++state_.attachCount;
    const std::uint32_t thread = kernel_.CurrentThread();
    if (thread == state_.apcThread && apcRoutine == state_.apcRoutine) return ST_APC_REGISTERED;
    if (state_.registered && client_) client_->DeregisterClient();
    // The target is stored before RegisterClient so that a card event delivered during
    // registration already finds it in Forward.
    state_.apcRoutine = apcRoutine;
    state_.apcThread = thread;
    if (!client_ || !client_->RegisterClient(eventMask)) {
        state_.apcRoutine = 0;
        state_.registered = false;
        return ST_REGISTER_FAILED;
    }
    state_.registered = true;
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::RegisterEvents16(std::uint16_t handle, std::uint16_t eventMask,
                                               std::uint32_t farCallback) {
    if (handle != state_.cardHandle) return ST_BAD_HANDLE;
    if (!client_ || !client_->Present()) return ST_NO_CARD_SERVICES;
    ++state_.attachCount;
    // A repeat of the same callback counts as an attach but keeps the existing registration and
    // its event mask. Unlike the 32-bit binding, it reports plain ST_OK.
    if (farCallback == state_.farCallback) return ST_OK;
    if (state_.registered && client_) client_->DeregisterClient();
    state_.farCallback = farCallback;
    if (!client_ || !client_->RegisterClient(eventMask)) {
        state_.farCallback = 0;
        state_.registered = false;
        return ST_REGISTER_FAILED;
    }
    state_.registered = true;
    return ST_OK;
}

// A real handle undoes one attach, and the registration ends when the count reaches 0. Handle 0
// ends it at once whatever the count. Interrupt delivery is not touched here.
std::uint16_t Rpzvdd95Driver::CloseCard(std::uint16_t handle) {
    if (handle != 0 && handle != state_.cardHandle) return ST_BAD_HANDLE;
    if (state_.attachCount == 0 && handle != 0) return ST_FAILED;
    if (state_.attachCount > 0) --state_.attachCount;
    if ((state_.registered && state_.attachCount == 0) || handle == 0) {
        if (client_) client_->DeregisterClient();
        state_.registered = false;
        state_.attachCount = 0;
        state_.farCallback = 0;
        state_.apcRoutine = 0;
    }
    return ST_OK;
}

std::uint32_t Rpzvdd95Driver::ContentionNotification(void*, std::uint32_t) {
    return 0;
}

std::uint16_t Rpzvdd95Driver::StartIrq(std::uint16_t handle, std::uint32_t win32Event) {
    if (handle != state_.cardHandle) return ST_BAD_HANDLE;
    if (state_.started) return ST_ALREADY_STARTED;
    if (!state_.registered) return ST_FAILED;
    // The port is acquired only when the card matched a COM name. If hooking fails afterwards the
    // acquisition is kept, so a retry does not acquire twice; StopDelivery releases it even if
    // delivery never started.
    if (state_.comPort != 0 && state_.acquisition == 0) {
        state_.acquisition = kernel_.ContentionAcquire(state_.contentionHandler, state_.portResource,
                                                       &Rpzvdd95Driver::ContentionNotification, this);
        if (state_.acquisition == 0) return ST_FAILED;
    }
    if (!interrupt_ || !interrupt_->Hook()) return ST_FAILED;
    state_.completeStatus = kernel_.GetCompleteStatus(interrupt_->Handle(), kernel_.SystemVM());
    // The line is unmasked only if it was masked, and that is remembered so StopDelivery can put
    // it back as it was found.
    if (state_.completeStatus & kVpicdPhysMasked) {
        kernel_.PhysicallyUnmask(interrupt_->Handle());
        state_.irqWasMasked = true;
    }
    // From here the driver owns the event handle and StopDelivery closes it. After any earlier
    // failure return, nothing has been stored and it is still the caller's.
    state_.win32Event = win32Event;
    state_.started = true;
    return ST_OK;
}

void Rpzvdd95Driver::StopDelivery(std::uint16_t& status) {
    if (state_.started) {
        // Masking needs the IRQ handle, which Unhook sets to 0, so it has to come first.
        if (state_.irqWasMasked && interrupt_ && interrupt_->Handle() != 0)
            kernel_.PhysicallyMask(interrupt_->Handle());
        state_.irqWasMasked = false;
        if (interrupt_) interrupt_->Unhook();
        if (state_.win32Event != 0) kernel_.CloseVxDHandle(state_.win32Event);
        state_.win32Event = 0;
        state_.started = false;
        status = ST_OK;
    } else {
        status = ST_FAILED;
    }
    // Outside the started test on purpose: a start that failed after acquiring the port leaves an
    // acquisition that must still be released, even though the status is ST_FAILED.
    if (state_.acquisition != 0) {
        kernel_.ContentionRelease(state_.contentionHandler, state_.acquisition);
        state_.acquisition = 0;
    }
}

std::uint16_t Rpzvdd95Driver::StopIrq(std::uint16_t handle) {
    if (handle != state_.cardHandle) return ST_BAD_HANDLE;
    std::uint16_t status = ST_OK;
    StopDelivery(status);
    return status;
}

// ---------------------------------------------------------------- register access

std::uint16_t Rpzvdd95Driver::AccessCheck(std::uint16_t handle) const {
    if (handle != state_.cardHandle) return ST_BAD_HANDLE;
    if (!state_.registersConfigured) return ST_NOT_CONFIGURED;
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::TransferCheck(std::uint16_t handle, GuestAddr guest,
                                            std::uint16_t count) const {
    if (const std::uint16_t check = AccessCheck(handle); check != ST_OK) return check;
    // The whole guest range is checked before any port is touched, which is why the transfer loops
    // do not look at the results of ReadGuest and WriteGuest.
    if (!kernel_.GuestRangeValid(guest, count)) return ST_FAILED;
    return ST_OK;
}

// Opens access to the indexed registers by setting the controlMask bits: control 0x03 with mask
// 0x80 is written as 0x83, and 0x03 is returned. Interrupts stay off so that nothing gets between
// an index write and its data access. Each call must be paired with EndIndexed, given the returned
// value.
std::uint8_t Rpzvdd95Driver::BeginIndexed() {
    kernel_.DisableInterrupts();
    const std::uint8_t c = kernel_.InByte(state_.controlPort);
    kernel_.OutByte(state_.controlPort, static_cast<std::uint8_t>(c | state_.controlMask));
    return c;
}

void Rpzvdd95Driver::EndIndexed(std::uint8_t savedControl) {
    // The control register is restored before interrupts come back on, so an interrupt handler
    // does not see the indexed registers selected.
    kernel_.OutByte(state_.controlPort, savedControl);
    kernel_.EnableInterrupts();
}

std::uint16_t Rpzvdd95Driver::SetRegisters(std::uint16_t handle, std::uint8_t indexOffset,
                                           std::uint8_t controlOffset, std::uint8_t mask) {
    if (handle != state_.cardHandle) return ST_BAD_HANDLE;
    // The ports are computed once from the current base: base 0x2F8 with offset 7 gives 0x2FF.
    // OpenCard does not recompute them, so after opening a card at another base this request must
    // be made again.
    state_.indexPort = static_cast<std::uint16_t>(state_.cardIoBase + indexOffset);
    state_.controlPort = static_cast<std::uint16_t>(state_.cardIoBase + controlOffset);
    state_.controlMask = mask;
    state_.registersConfigured = true;
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::WritePort(std::uint16_t handle, std::uint8_t reg, GuestAddr data,
                                        std::uint16_t count) {
    if (const std::uint16_t check = TransferCheck(handle, data, count); check != ST_OK) return check;
    const std::uint16_t base = state_.cardIoBase;
    // Writes to register 0 are preceded by a probe of base + 7 with the control bits set. Both
    // bits of 0x22 must be set in the value read: 0xA2 passes, 0x20 does not. The extra write and
    // read at the base come after EndIndexed, so they reach the register seen with the normal
    // control value.
    if (reg == 0) {
        const std::uint8_t c = BeginIndexed();
        kernel_.OutByte(static_cast<std::uint16_t>(base + 7), 0x80);
        const std::uint8_t v = kernel_.InByte(static_cast<std::uint16_t>(base + 7));
        EndIndexed(c);
        if ((v & 0x22) == 0x22) {
            kernel_.OutByte(base, 0x00);
            kernel_.InByte(base);
        }
    }
    const std::uint16_t port = static_cast<std::uint16_t>(base + reg);
    // All bytes go to the same port in order; count repeats the register and does not step through
    // neighbouring ones.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t d = 0;
        kernel_.ReadGuest(data + i, &d, 1);
        kernel_.OutByte(port, d);
    }
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::ReadPort(std::uint16_t handle, std::uint8_t reg, GuestAddr buffer,
                                       std::uint16_t count) {
    if (const std::uint16_t check = TransferCheck(handle, buffer, count); check != ST_OK) return check;
    const std::uint16_t port = static_cast<std::uint16_t>(state_.cardIoBase + reg);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t d = kernel_.InByte(port);
        kernel_.WriteGuest(buffer + i, &d, 1);
    }
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::WriteIndexed(std::uint16_t handle, std::uint8_t first, std::uint16_t count,
                                           GuestAddr data, std::uint8_t mode) {
    if (const std::uint16_t check = TransferCheck(handle, data, count); check != ST_OK) return check;
    const std::uint16_t index = state_.indexPort;
    const std::uint8_t c = BeginIndexed();
    for (std::uint32_t n = 0; n < count; ++n) {
        // The index wraps at 8 bits: first 0xFE with count 4 reaches 0xFE, 0xFF, 0x00 and 0x01.
        const std::uint8_t i = static_cast<std::uint8_t>(first + n);
        kernel_.OutByte(index, i);
        std::uint8_t d = 0;
        kernel_.ReadGuest(data + n, &d, 1);
        // Mode 3 sets bits, mode 1 clears bits and any other mode stores the byte as given. With
        // 0xF0 in the register and data 0x3C, the results are 0xFC, 0xC0 and 0x3C. Index and data
        // share one port, so after the read the index must be written again before the new value.
        if (mode == 3) {
            d = static_cast<std::uint8_t>(d | kernel_.InByte(index));
            kernel_.OutByte(index, i);
        } else if (mode == 1) {
            d = static_cast<std::uint8_t>(kernel_.InByte(index) & ~d);
            kernel_.OutByte(index, i);
        }
        kernel_.OutByte(index, d);
    }
    EndIndexed(c);
    return ST_OK;
}

std::uint16_t Rpzvdd95Driver::ReadIndexed(std::uint16_t handle, std::uint8_t first, std::uint16_t count,
                                          GuestAddr buffer) {
    if (const std::uint16_t check = TransferCheck(handle, buffer, count); check != ST_OK) return check;
    const std::uint16_t index = state_.indexPort;
    const std::uint8_t c = BeginIndexed();
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::uint8_t i = static_cast<std::uint8_t>(first + n);
        // The register is selected anew for each byte, because the index and the data pass through
        // the same port in turn. Interrupts stay off for the whole run, so a large count delays
        // them.
        kernel_.OutByte(index, i);
        const std::uint8_t d = kernel_.InByte(index);
        kernel_.WriteGuest(buffer + n, &d, 1);
    }
    EndIndexed(c);
    return ST_OK;
}

// ---------------------------------------------------------------- interrupts and card events

bool Rpzvdd95Driver::HwInt(std::uint32_t irqHandle, std::uint32_t vm) {
    kernel_.SetIntRequest(irqHandle, vm);
    ++state_.interruptCount;
    // The Win32 event is not set at interrupt time but from a System VM event. If the pool is
    // missing or full the signal is dropped, yet the interrupt is still counted and acknowledged.
    if (pool_) pool_->Queue(this, EventPool::SignalWin32Event);
    kernel_.ClearIntRequest(irqHandle, vm);
    kernel_.PhysEOI(irqHandle);
    return true;
}

void Rpzvdd95Driver::RunEvent(const EventPool::Slot& slot) {
    switch (slot.kind) {
    case EventPool::SignalWin32Event:
        // The handle is read when the event runs, not when it was queued, so a signal left over
        // from before StopDelivery finds 0 and does nothing.
        if (state_.win32Event != 0) kernel_.SetWin32Event(state_.win32Event);
        break;
    case EventPool::FarCallback:
        // The far call needs a nested execution block around it, and the words are pushed event,
        // socket, info, leaving info nearest the return address. The address comes from the slot,
        // so it is the callback that was set when the event was queued.
        kernel_.BeginNestedExec();
        kernel_.PushWord(slot.event);
        kernel_.PushWord(slot.socket);
        kernel_.PushWord(slot.info);
        kernel_.SimulateFarCall(static_cast<std::uint16_t>(slot.callback >> 16),
                                static_cast<std::uint16_t>(slot.callback & 0xFFFF));
        kernel_.ResumeExec();
        kernel_.EndNestedExec();
        break;
    }
}

void Rpzvdd95Driver::Forward(std::uint16_t event, std::uint16_t socket, std::uint16_t info) {
    if (state_.farCallback != 0 && pool_)
        pool_->Queue(this, EventPool::FarCallback, event, socket, info, state_.farCallback);
    if (state_.apcRoutine != 0 && state_.apcThread != 0) {
        // Event, socket and info are packed into one APC parameter: event 5, socket 1 and info 2
        // give 0x00020105. Event and socket must each stay below 256, or their bits run into the
        // next field.
        const std::uint32_t param = static_cast<std::uint32_t>(event) |
                                    (static_cast<std::uint32_t>(socket) << 8) |
                                    (static_cast<std::uint32_t>(info) << 16);
        kernel_.QueueUserApc(state_.apcRoutine, param, state_.apcThread);
    }
}

std::uint16_t Rpzvdd95Driver::OnCardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info) {
    switch (event) {
    case 5: {
        std::uint16_t status = 0;
        // Delivery is stopped before the event is forwarded, so by the time clients hear of it the
        // IRQ is unhooked, the Win32 event closed and the port released.
        StopDelivery(status);
        Forward(event, socket, info);
        return 0;
    }
    case 64:
    case 130:
        Forward(event, socket, info);
        return 0;
    default:
        // These events are accepted without being passed on. Numbers outside the handled sets,
        // such as 0, 19, 24 or 131, are answered with 21.
        if ((event >= 1 && event <= 18) || (event >= 20 && event <= 23) || event == 128 || event == 129)
            return 0;
        return 21;
    }
}

} // namespace rpzvdd
