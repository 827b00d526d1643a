// Driver frame: descriptor, control messages, open/close, diagnostics, unknown codes, both bindings'
// entry points and malformed requests.
#include "DriverFixture.h"

#include <cstring>

namespace rpzvdd::test {
namespace {

TEST(DriverDescriptor, HoldsTheDeviceValues) {
    EXPECT_STREQ(_The_DDB.name, "RPZVDD95");
    EXPECT_EQ(_The_DDB.versionMajor, 1);
    EXPECT_EQ(_The_DDB.versionMinor, 0);
    EXPECT_EQ(_The_DDB.sdkVersion, 0x0400);
    EXPECT_EQ(_The_DDB.deviceId, 0);
    EXPECT_EQ(_The_DDB.initOrder, 0x80000000u);
    EXPECT_STREQ(_The_DDB.description, "Virtual Device Driver RPZVDD95");
}

TEST_F(DriverTest, TwoOpensAndOneCloseLeaveOneOpenAndTheCardUntouched) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    EXPECT_EQ(Ioctl(DIOC_OPEN, {}), 0u);
    // SetUp already opened the driver once, so one more open and one close leave a count of 1. A
    // close that is not the last keeps the card, the registration and the attach count.
    EXPECT_EQ(Ioctl(DIOC_CLOSEHANDLE, {}), 0u);
    EXPECT_EQ(drv->State().openCount, 1u);
    EXPECT_EQ(drv->State().cardHandle, 1);
    EXPECT_TRUE(drv->State().registered);
    EXPECT_EQ(k.RegisteredClients(), 1u);
    EXPECT_EQ(drv->State().attachCount, 1);
}

TEST_F(DriverTest, DiagnosticsNeedAThousandByteInputBuffer) {
    // One byte below the required 1000. The control call itself succeeds with 0 and the refusal is
    // in the status word; the filler must survive because the snapshot would be written into the
    // input buffer.
    std::vector<std::uint8_t> filler(999, 0xAB);
    EXPECT_EQ(Ioctl(FN_DIAGNOSTICS, Block{filler}), 0u);
    EXPECT_EQ(k.PeekU16(out), ST_SHORT_BLOCK);
    EXPECT_EQ(k.Peek(in, 999), filler);
}

// The snapshot replaces the start of the input buffer with 32-bit fields at fixed offsets. Filling
// the buffer with 0xAB first exposes the places that are left alone: offsets 52 and 56, and the
// bytes from 76 on.
TEST_F(DriverTest, DiagnosticsSnapshotLayout) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    ASSERT_EQ(StartIrq(), ST_OK);
    ASSERT_TRUE(k.RaiseIrq(kIrq));
    // One refused read and one refused write are still counted.
    Request(FN_READ_PORT, Block().u16(1).u8(0).u32(buf).u16(1));
    Request(FN_WRITE_PORT, Block().u16(1).u8(0).u32(buf).u16(1));
    Request(FN_WRITE_PORT, Block().u16(1).u8(0).u32(buf).u16(1));

    std::vector<std::uint8_t> filler(1000, 0xAB);
    EXPECT_EQ(Ioctl(FN_DIAGNOSTICS, Block{filler}), 0u);
    EXPECT_EQ(k.PeekU16(out), ST_OK);
    const DriverState& s = drv->State();
    EXPECT_NE(k.PeekU32(in + 0), 0u);  // client
    EXPECT_NE(k.PeekU32(in + 4), 0u);  // API entry
    EXPECT_EQ(k.PeekU32(in + 8), 0u);  // no far callback
    EXPECT_NE(k.PeekU32(in + 16), 0u); // interrupt object
    EXPECT_EQ(k.PeekU32(in + 20), 0u);
    EXPECT_EQ(k.PeekU32(in + 24), s.completeStatus);
    EXPECT_EQ(k.PeekU32(in + 28), s.acquisition);
    EXPECT_NE(s.acquisition, 0u);
    EXPECT_EQ(k.PeekU32(in + 32), s.contentionHandler);
    // The fixture's base 0x2F8 belongs to COM2, so the resource recorded here is the one of port
    // 2.
    EXPECT_EQ(k.PeekU32(in + 36), k.ResourceOf(2));
    EXPECT_EQ(k.PeekU32(in + 40), kApc);
    EXPECT_EQ(k.PeekU32(in + 44), k.currentThread);
    EXPECT_EQ(k.PeekU32(in + 48), kWin32Event);
    EXPECT_EQ(k.PeekU32(in + 52), 0xABABABABu); // not written
    EXPECT_EQ(k.PeekU32(in + 56), 0xABABABABu);
    EXPECT_EQ(k.PeekU32(in + 60), 1u); // open count
    EXPECT_EQ(k.PeekU32(in + 64), 1u); // interrupts
    EXPECT_EQ(k.PeekU32(in + 68), 1u); // reads
    EXPECT_EQ(k.PeekU32(in + 72), 2u); // writes
    EXPECT_EQ(k.Peek(in + 76, 4), (std::vector<std::uint8_t>{0xAB, 0xAB, 0xAB, 0xAB}));
}

TEST_F(DriverTest, CodesOutsideTheTablesFailWithoutTouchingTheOutput) {
    // Unknown codes fail the control call itself, unlike a refused request, which returns 0 and
    // puts its reason in the status word. The 0xEEEE that Ioctl stores beforehand shows that no
    // status was written.
    for (std::uint32_t code : {0x8010u, 0x800Bu, 0x8100u, 0x8201u, 0x1234u, 0x7FFFu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Ioctl(code, Block().pad(16)), DIOC_FAILED);
        EXPECT_EQ(k.PeekU16(out), 0xEEEE);
    }
    // These two codes succeed but have no status to report, so the output keeps its filler as
    // well.
    for (std::uint32_t code : {0x8FFEu, 0x8FFFu}) {
        EXPECT_EQ(Ioctl(code, Block().pad(16)), 0u);
        EXPECT_EQ(k.PeekU16(out), 0xEEEE);
    }
}

TEST_F(DriverTest, ShortParameterBlocksGiveStatusTen) {
    // Each size is the sum of the fields in the block. FN_OPEN_CARD has three 4-byte addresses, a
    // 2-byte socket and 2 bytes of padding, which makes 16; FN_SET_REGISTERS has 2 + 1 + 1 + 1 =
    // 5.
    const std::pair<std::uint16_t, std::size_t> minimum[] = {
        {FN_CS_INFO, 10},   {FN_OPEN_CARD, 16},     {FN_REGISTER_EVENTS, 8}, {FN_CLOSE_CARD, 2},
        {FN_START_IRQ, 14}, {FN_STOP_IRQ, 2},       {FN_SET_REGISTERS, 5},   {FN_WRITE_PORT, 9},
        {FN_READ_PORT, 9},  {FN_WRITE_INDEXED, 10}, {FN_READ_INDEXED, 9},
    };
    for (auto [code, min] : minimum) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Request(code, Block().pad(min - 1)), ST_SHORT_BLOCK);
    }
    EXPECT_EQ(drv->State().cardHandle, 0);
    EXPECT_EQ(drv->State().attachCount, 0);
    // Reads and writes are counted before the block size is checked. The plain and the indexed
    // request of each kind were both refused, yet each counter stands at 2.
    EXPECT_EQ(drv->State().readCount, 2u);
    EXPECT_EQ(drv->State().writeCount, 2u);
}

TEST_F(DriverTest, MalformedBuffersAreRefusedSafely) {
    // An input size larger than the memory really mapped there counts as a short block.
    DIOCParams p;
    p.ioControlCode = FN_OPEN_CARD;
    p.inBuffer = out + 12; // 4 mapped bytes left
    p.inSize = 16;
    p.outBuffer = word2;
    p.outSize = 2;
    // Calls the driver directly because Ioctl would copy a block to the fixture's own input buffer
    // and set a matching size.
    EXPECT_EQ(drv->DeviceIoControl(p), 0u);
    EXPECT_EQ(k.PeekU16(word2), ST_SHORT_BLOCK);

    // Pointers in the block that lead nowhere: status 1, nothing done.
    EXPECT_EQ(Request(FN_OPEN_CARD, Block().u32(0xDEAD0000).u32(word1).u32(word2).u16(0xFFFF).pad(2)),
              ST_FAILED);
    EXPECT_EQ(Request(FN_OPEN_CARD, Block().u32(rec).u32(0x10).u32(word2).u16(0xFFFF).pad(2)), ST_FAILED);
    EXPECT_EQ(Request(FN_CS_INFO, Block().u32(buf).u16(8).u32(0x7FFFFFFF)), ST_FAILED);
    // The bad addresses were found before the search, so no card was left open by a request whose
    // results could not be delivered.
    EXPECT_EQ(drv->State().cardHandle, 0);

    // An output buffer below two bytes gets no status word.
    k.PokeU16(out, 0xEEEE);
    // The request still succeeds as a control call; with room for one byte only, the status word
    // is dropped and not cut.
    EXPECT_EQ(Ioctl(FN_CLOSE_CARD, Block().u16(0), 1), 0u);
    EXPECT_EQ(k.PeekU16(out), 0xEEEE);
    // Nor does one that is not mapped.
    p.ioControlCode = FN_CLOSE_CARD;
    p.inBuffer = in;
    p.inSize = 2;
    p.outBuffer = 0xFFFFFFFF;
    EXPECT_EQ(drv->DeviceIoControl(p), 0u);
}

TEST_F(DriverTest, StaticLoadCreatesClientAndEntryAndExitRemovesThem) {
    // The fixture's driver has to go first, so that the saved vector is the end of the chain
    // without any hook of the driver.
    drv.reset();
    Int2FHandler* endOfChain = k.GetPMInt2FVector();
    drv = std::make_unique<Rpzvdd95Driver>(k);
    EXPECT_EQ(drv->ControlProc(Device_Init), 0u);
    ASSERT_NE(drv->Client(), nullptr);
    ASSERT_NE(drv->Entry(), nullptr);
    ASSERT_NE(drv->Pool(), nullptr);
    EXPECT_GT(drv->Pool()->Capacity(), 16u);
    EXPECT_EQ(k.GetPMInt2FVector(), drv->Entry());
    EXPECT_EQ(drv->Client()->Binding(), 2);
    EXPECT_EQ(std::string(drv->Client()->ClientName()), "RPZVDD");

    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    // The exit comes while a registration is still active, so it has to deregister from Card
    // Services itself. The vector can go back to its earlier value because the driver's entry is
    // still first in the chain.
    EXPECT_EQ(drv->ControlProc(System_Exit), 0u);
    EXPECT_EQ(drv->Client(), nullptr);
    EXPECT_EQ(drv->Entry(), nullptr);
    EXPECT_EQ(k.GetPMInt2FVector(), endOfChain);
    EXPECT_EQ(k.RegisteredClients(), 0u);
    // Unknown messages succeed by default.
    EXPECT_EQ(drv->ControlProc(0x0002), 0u);
}

TEST_F(DriverTest, DynamicExitAlsoStopsDelivery) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    ASSERT_EQ(StartIrq(), ST_OK);
    // Delivery is still running here. The exit must do what StopIrq would have done: unhook the
    // IRQ, release the port and close the event handle.
    EXPECT_EQ(drv->ControlProc(Sys_Dynamic_Device_Exit), 0u);
    EXPECT_FALSE(drv->State().started);
    EXPECT_FALSE(k.IrqVirtualized(kIrq));
    EXPECT_EQ(k.HeldAcquisition(k.ResourceOf(2)), 0u);
    EXPECT_EQ(k.closedHandles, std::vector<std::uint32_t>{kWin32Event});
    EXPECT_EQ(drv->Interrupt(), nullptr);
    EXPECT_EQ(k.RegisteredClients(), 0u);
}

// When another handler has hooked in after the driver, it keeps a pointer to the driver's entry,
// so the entry cannot be taken out of the chain. It has to stay callable after the exit and only
// pass calls on.
TEST_F(DriverTest, ExitLeavesTheInt2FChainIntactWhenHookedOver) {
    struct Later : Int2FHandler {
        Int2FHandler* previous = nullptr;
        void Int2F(ClientRegs& r) override { previous->Int2F(r); }
    } later;
    later.previous = k.GetPMInt2FVector();
    k.SetPMInt2FVector(&later);
    EXPECT_EQ(drv->ControlProc(System_Exit), 0u);
    // The chain still works and no longer hands out the entry.
    const GuestAddr name = k.GuestAlloc(64);
    k.Poke(name, std::vector<std::uint8_t>(kInt2FApiName, kInt2FApiName + sizeof kInt2FApiName));
    ClientRegs r;
    r.ax = kInt2FVendorApi;
    r.ds = k.MakeSelector(name, 63);
    k.CallInt2F(r);
    // An answered call would have AL set to 0. The unchanged AX, together with the one call that
    // reached the end of the chain, shows that the entry merely forwarded it.
    EXPECT_EQ(r.ax, kInt2FVendorApi);
    EXPECT_EQ(k.int2fPassedOn.size(), 1u);
    // The handler is a local object and the simulated kernel outlives it, so the vector must stop
    // pointing at it before the test ends.
    k.SetPMInt2FVector(later.previous);
}

class Int2FTest : public DriverTest {
protected:
    // Puts the name with its NUL into fresh guest memory, points DS:SI at it through a selector
    // with limit 63, the last of 64 bytes, and returns the registers as the chain left them.
    ClientRegs Call(const char* name, std::uint16_t ax = kInt2FVendorApi) {
        const GuestAddr at = k.GuestAlloc(64);
        k.Poke(at, std::vector<std::uint8_t>(name, name + std::strlen(name) + 1));
        ClientRegs r;
        r.ax = ax;
        r.bx = 0x1111;
        r.ds = k.MakeSelector(at, 63);
        r.si = 0;
        k.CallInt2F(r);
        return r;
    }
};

TEST_F(Int2FTest, TheExactNameReturnsTheEntryPoint) {
    const ClientRegs r = Call("RPZ VxD Protected Mode API R1A");
    // Success is AL = 0 with AH unchanged, and ES:DI then holds the address of the protected mode
    // entry.
    EXPECT_EQ(r.al(), 0);
    EXPECT_EQ(r.ah(), 0x16);
    EXPECT_EQ(r.es, drv->Entry()->Selector());
    EXPECT_EQ(r.di, drv->Entry()->Offset());
    EXPECT_TRUE(k.int2fPassedOn.empty());

    // The entry answers the presence request through bit 15 forcing.
    ClientRegs q;
    // 0x0100 becomes 0x8100 once bit 15 is set, and that request answers 1.
    q.ax = 0x0100;
    ASSERT_TRUE(k.CallPMEntry(r.es, r.di, q));
    EXPECT_EQ(q.ax, 1);
}

TEST_F(Int2FTest, OtherCallsArePassedOnUnchanged) {
    // Wrong case, one character missing, one too many and an empty name: the comparison must cover
    // the exact text and its end.
    const char* names[] = {"rpz vxd protected mode api r1a", "RPZ VxD Protected Mode API R1",
                           "RPZ VxD Protected Mode API R1AX", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        k.int2fPassedOn.clear();
        const ClientRegs r = Call(name);
        ASSERT_EQ(k.int2fPassedOn.size(), 1u);
        EXPECT_EQ(k.int2fPassedOn[0].ax, kInt2FVendorApi);
        EXPECT_EQ(r.ax, kInt2FVendorApi);
        EXPECT_EQ(r.es, 0);
        EXPECT_EQ(r.di, 0);
    }
    k.int2fPassedOn.clear();
    // The right name with a different function in AX is not for this entry either.
    Call("RPZ VxD Protected Mode API R1A", 0x1600);
    EXPECT_EQ(k.int2fPassedOn.size(), 1u);
    // A name pointer through a selector that does not exist is passed on too.
    ClientRegs r;
    r.ax = kInt2FVendorApi;
    // No selector 0x7777 was made, so the name cannot be read, and the call must go down the chain
    // instead of faulting.
    r.ds = 0x7777;
    k.CallInt2F(r);
    EXPECT_EQ(k.int2fPassedOn.size(), 2u);
}

TEST_F(DriverTest, SixteenBitBindingForcesBitFifteen) {
    struct Case {
        std::uint16_t ax, expect;
    };
    // Codes with and without bit 15 are treated alike, such as 0x0100 and 0x8100. A code without a
    // request comes back in AX with the bit set, so 0x0200 gives 0x8200 and 0x7FFF gives 0xFFFF.
    for (const Case c :
         {Case{0x0100, 1}, Case{0x8100, 1}, Case{0x0004, 0}, Case{0x8005, 0}, Case{0x0200, 0x8200},
          Case{0x000B, 0x800B}, Case{0x7FFF, 0xFFFF}, Case{0x8FFE, 0x8FFE}}) {
        SCOPED_TRACE(c.ax);
        ClientRegs r;
        r.ax = c.ax;
        drv->Api16(r);
        EXPECT_EQ(r.ax, c.expect);
    }
}

TEST_F(DriverTest, SixteenBitOpenCardAndInfo) {
    const std::uint16_t sel = k.MakeSelector(buf, 255);
    // Socket and card handle go in through BX and DX, and the result and the new handle come back
    // in the same two registers. The Win32 request passes addresses for the handle and the result
    // instead.
    ClientRegs r;
    r.ax = 0x0001;
    r.es = sel;
    r.di = 0;
    r.bx = 0xFFFF;
    r.dx = 0;
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_OK);
    EXPECT_EQ(r.bx, 2);
    EXPECT_EQ(r.dx, 1);
    EXPECT_EQ(k.Peek(buf + 9, 2), (std::vector<std::uint8_t>{2, 1})); // COM2, socket 1

    r = ClientRegs{};
    r.ax = 0x0000;
    r.es = sel;
    // Offset 16 puts the text behind the 15-byte card record in the same buffer. CX gives the
    // buffer size, and the level comes back in BX.
    r.di = 16;
    r.cx = 100;
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_OK);
    EXPECT_EQ(r.bx, 0x0210);
    const auto text = k.Peek(buf + 16, 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data())), "Simulated Card Services");

    // An unusable far pointer fails the request without touching the card.
    r = ClientRegs{};
    r.ax = 0x0001;
    r.es = 0x4444;
    r.dx = 1;
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_FAILED);
}

TEST_F(DriverTest, EventPoolExhaustionDropsEventsButStillCounts) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    // Empties the queue so that the whole pool is free for the interrupts below.
    k.RunEvents();
    ASSERT_EQ(StartIrq(), ST_OK);
    const std::size_t capacity = drv->Pool()->Capacity();
    // Nothing runs between the interrupts, so each one takes another event from the pool and the
    // last five find none. They are still handled and counted, but they produce no signal.
    for (std::size_t i = 0; i < capacity + 5; ++i)
        ASSERT_TRUE(k.RaiseIrq(kIrq));
    EXPECT_EQ(drv->State().interruptCount, capacity + 5);
    EXPECT_EQ(k.PendingEvents(), capacity);
    EXPECT_EQ(k.RunEvents(), capacity);
    EXPECT_EQ(k.setEvents.size(), capacity);
    // Events return to the pool as they are handled, so a burst causes no lasting loss.
    EXPECT_EQ(drv->Pool()->InUse(), 0u);
    // Pending events are cancelled when the driver goes away.
    ASSERT_TRUE(k.RaiseIrq(kIrq));
    // One event is still queued when the driver is destroyed. It must be cancelled, since its
    // handler would otherwise run on a deleted object, and the pool's pages must be returned to
    // the kernel.
    drv.reset();
    EXPECT_EQ(k.PendingEvents(), 0u);
    EXPECT_EQ(k.pagesOutstanding, 0u);
}

} // namespace
} // namespace rpzvdd::test
