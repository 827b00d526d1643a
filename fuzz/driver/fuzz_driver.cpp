// Drives random sequences of requests, interrupts, card events and control messages against the
// driver on the simulated kernel. Checks that nothing crashes and that the driver's invariants hold
// after every step: interrupts enabled again, nested execution balanced, event pool bounded.
#include "driver/Rpzvdd95Driver.h"
#include "driver/sim/SimKernel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace rpzvdd;

namespace {

// Hands out the fuzz input piece by piece. Reads past the end give 0 instead of failing, so a step
// that runs out of bytes still completes, and the loop in the test then stops on Empty.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
    std::uint32_t U32() {
        return static_cast<std::uint32_t>(U16()) | (static_cast<std::uint32_t>(U16()) << 16);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Aborts in every build, where an assert would vanish under NDEBUG.
void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    sim::SimKernel k;
    sim::RegisterFile regs(8);

    // One byte fixes the whole starting scene. For example 0x25 sets pcCardVxd, csLevel 0x0210,
    // one socket and csPresent, and puts the modem in socket 1. Bit 5 counts twice: it picks the
    // modem's socket and also the init message sent below.
    const std::uint8_t setup = in.U8();
    k.pcCardVxd = (setup & 1) != 0;
    k.csLevel = (setup & 2) ? 0x0200 : 0x0210;
    k.socketCount = static_cast<std::uint16_t>((setup >> 2) & 3);
    k.csPresent = (setup & 0x10) == 0;
    sim::SimCard modem = sim::SimCard::Modem(0x2F8, 3, in.U8());
    // The card only points at regs, and the insertion step below uses the same card again, so regs
    // must last as long as the loop.
    modem.registers = &regs;
    k.InsertCard(static_cast<std::uint16_t>((setup >> 5) & 1), modem);
    if (setup & 0x40) k.InsertCard(0, sim::SimCard::Other());
    if (setup & 0x80) k.InsertCard(2, sim::SimCard::Alternative(0x3E8, 4));

    const GuestAddr block = k.GuestAlloc(32);
    const GuestAddr out = k.GuestAlloc(4);
    const GuestAddr buf = k.GuestAlloc(300);
    const GuestAddr small = k.GuestAlloc(2);
    const GuestAddr diag = k.GuestAlloc(1000);
    const std::uint16_t sel = k.MakeSelector(buf, 299);
    // Mostly edge cases: 20 bytes before the end of buf, a 2-byte block, the last byte of out,
    // null, an address 16 bytes below the 32-bit wrap, and 10 bytes before the end of diag.
    // Selector bytes from 8 up give buf + p, at most buf + 255 and so inside its 300 bytes.
    const GuestAddr pointers[8] = {buf, buf + 280, small, block, out + 3, 0, 0xFFFFFFF0u, diag + 990};
    auto pointer = [&] {
        const std::uint8_t p = in.U8();
        return p < 8 ? pointers[p] : buf + p;
    };

    auto drv = std::make_unique<Rpzvdd95Driver>(k);
    drv->ControlProc((setup & 0x20) ? Device_Init : Sys_Dynamic_Device_Init);

    // Each step takes at least its op byte, and the cap of 200 bounds the time a long input can
    // use.
    for (int step = 0; step < 200 && !in.Empty(); ++step) {
        // The remainder picks the action while the high bits of the same byte serve as flags: 5
        // and 137 both reach case 5, but only 137 has bit 7 set.
        const std::uint8_t op = in.U8();
        switch (op % 12) {
        case 0:
        case 1:
        case 2: { // a Win32 request with a structured block
            std::uint32_t code = FN_CS_INFO + in.U8() % 16;
            // Draws beyond the last indexed request are put to use: odd ones become the
            // diagnostics request, even ones an arbitrary 32-bit code.
            if (code > FN_READ_INDEXED) code = (code & 1) ? FN_DIAGNOSTICS : in.U32();
            std::uint8_t b[32] = {};
            // From 0 to 32, so b cannot overflow. The block is written whole, but inSize reports
            // only len, so a request may claim fewer bytes than its pointers take up.
            const std::uint8_t len = in.U8() % 33;
            for (std::uint8_t i = 0; i < len; ++i)
                b[i] = in.U8();
            // Put meaningful pointers where the blocks carry them.
            switch (code) {
            case FN_CS_INFO:
                PutU32(b, pointer());
                PutU32(b + 6, pointer());
                break;
            case FN_OPEN_CARD:
                PutU32(b, pointer());
                PutU32(b + 4, pointer());
                PutU32(b + 8, pointer());
                break;
            case FN_WRITE_PORT:
            case FN_READ_PORT:
                PutU32(b + 3, pointer());
                break;
            case FN_WRITE_INDEXED:
            case FN_READ_INDEXED:
                PutU32(b + 5, pointer());
                break;
            default:
                break;
            }
            k.WriteGuest(block, b, sizeof b);
            DIOCParams p;
            p.ioControlCode = code;
            p.inBuffer = code == FN_DIAGNOSTICS ? diag : block;
            // The full size of diag or one byte less.
            p.inSize = code == FN_DIAGNOSTICS ? 1000u - (in.U8() & 1) : len;
            p.outBuffer = (op & 0x80) ? out : pointer();
            p.outSize = in.U8() % 4;
            drv->ControlProc(W32_DeviceIoControl, &p);
            break;
        }
        case 3: { // the 16-bit entry
            ClientRegs r;
            r.ax = static_cast<std::uint16_t>(in.U8() % 12);
            // 0 to 10 pass as they are; 11 stands for any 16-bit value.
            if (r.ax == 11) r.ax = in.U16();
            r.bx = in.U16();
            r.cx = static_cast<std::uint16_t>(in.U16() % 400);
            r.dx = static_cast<std::uint16_t>(in.U8() % 3);
            r.es = (op & 0x40) ? sel : in.U16();
            // di reaches 319 and cx 399, both beyond the selector's last offset of 299, so ranges
            // that cross the limit occur as well as valid ones.
            r.di = static_cast<std::uint16_t>(in.U16() % 320);
            drv->Api16(r);
            break;
        }
        case 4:
            k.RaiseIrq(static_cast<std::uint8_t>(in.U8() % 8));
            break;
        case 5: {
            const std::uint16_t event = (op & 0x80) ? 5 : in.U8();
            k.RaiseCardEvent(event, in.U8(), in.U16());
            break;
        }
        case 6:
            k.RunEvents();
            break;
        case 7: { // the INT 2Fh chain
            const char name[] = "RPZ VxD Protected Mode API R1A";
            std::uint8_t copy[sizeof name];
            for (std::size_t i = 0; i < sizeof name; ++i)
                copy[i] = static_cast<std::uint8_t>(name[i]);
            // Damages at most one byte; sizeof counts the terminating zero, so that can be hit
            // too.
            if (op & 0x80) copy[in.U8() % sizeof name] = in.U8();
            k.WriteGuest(buf, copy, sizeof copy);
            ClientRegs r;
            r.ax = (op & 0x40) ? kInt2FVendorApi : in.U16();
            r.ds = sel;
            r.si = static_cast<std::uint16_t>(in.U16() % 310);
            k.CallInt2F(r);
            // Only a zero low byte with a nonzero high byte goes on to call es:di as an entry
            // point.
            if (r.al() == 0 && r.ax != 0 && (op & 0x20)) {
                ClientRegs call;
                call.ax = in.U16();
                call.dx = 1;
                call.es = sel;
                k.CallPMEntry(r.es, r.di, call);
            }
            break;
        }
        case 8: { // control messages
            // Messages come in any order and may repeat, and the loop keeps sending requests after
            // an exit message.
            static const std::uint32_t messages[] = {Device_Init, Sys_Dynamic_Device_Init, System_Exit,
                                                     Sys_Dynamic_Device_Exit, 0x0002};
            drv->ControlProc(messages[in.U8() % 5]);
            break;
        }
        case 9: { // open or close the driver handle
            DIOCParams p;
            p.ioControlCode = (op & 0x80) ? DIOC_CLOSEHANDLE : DIOC_OPEN;
            drv->DeviceIoControl(p);
            break;
        }
        case 10: { // fault injection
            // Every switch is set anew from f and stays until this case comes up again; 0x21 makes
            // only client registration fail and selects thread 0x1111, and 0 clears all the
            // faults.
            const std::uint8_t f = in.U8();
            k.failRegisterClient = f & 1;
            k.failVirtualize = f & 2;
            k.failAcquire = f & 4;
            k.failPageAllocate = f & 8;
            k.failScheduleEvent = f & 16;
            k.currentThread = (f & 32) ? 0x1111 : 0x2222;
            k.SetPhysMasked(3, f & 64);
            break;
        }
        case 11: // card removal and insertion
            // Nothing tracks which sockets are filled, so an empty one may be emptied and a full
            // one filled again.
            if (op & 0x80)
                k.RemoveCard(in.U8() % 3);
            else
                k.InsertCard(in.U8() % 3, modem);
            break;
        }
        Check(k.interruptsEnabled);
        Check(k.nestingDepth == 0);
        if (drv->Pool()) Check(drv->Pool()->InUse() <= drv->Pool()->Capacity());
        Check(k.PendingEvents() < 100000);
    }
    // The driver goes while the kernel still exists, so the page count below shows what its
    // destructor left allocated, even when no exit message was ever sent.
    drv.reset();
    Check(k.pagesOutstanding == 0);
    return 0;
}
