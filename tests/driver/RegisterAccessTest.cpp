// Card register access: the exact order of port accesses of every register request, the checks
// that come before them, and the 16-bit binding's register form.
#include "DriverFixture.h"

#include <ostream>

namespace rpzvdd::test {
namespace {

using sim::IoAccess;

// Log entries compare on kind, port and value together, so the expected brackets must carry the
// same zero port and value that the kernel records for them.
constexpr IoAccess Cli{IoAccess::Cli, 0, 0};
constexpr IoAccess Sti{IoAccess::Sti, 0, 0};
IoAccess In(std::uint16_t port, std::uint8_t v) {
    return {IoAccess::In, port, v};
}
IoAccess Out(std::uint16_t port, std::uint8_t v) {
    return {IoAccess::Out, port, v};
}

} // namespace
} // namespace rpzvdd::test

namespace rpzvdd::sim {
// GoogleTest finds this printer by argument-dependent lookup, so it must sit in the namespace of
// IoAccess; that is why the test namespace is closed and reopened around it. The value is cast to
// int because a std::uint8_t would print as a character, and std::dec puts the stream back for
// whatever is printed next.
void PrintTo(const IoAccess& a, std::ostream* os) {
    static const char* kinds[] = {"in", "out", "cli", "sti"};
    *os << kinds[a.kind] << "(0x" << std::hex << a.port << ", 0x" << int(a.value) << std::dec << ")";
}
} // namespace rpzvdd::sim

namespace rpzvdd::test {
namespace {

// Index port = base + 1, control port = base + 3, control mask 0x80 (see Ready()).
constexpr std::uint16_t kIndex = 0x2F9, kControl = 0x2FB;

// Handle 1 is the open card. A wrong handle, a block without its last byte and a request made
// before FN_SET_REGISTERS each have their own status, and all of them are decided before any port
// is touched.
TEST_F(DriverTest, RegisterRequestsNeedTheirConfiguration) {
    ASSERT_EQ(OpenCard(), ST_OK);
    k.ioLog.clear();
    EXPECT_EQ(Request(FN_WRITE_PORT, Block().u16(1).u8(0).u32(buf).u16(1)), ST_NOT_CONFIGURED);
    EXPECT_EQ(Request(FN_READ_INDEXED, Block().u16(1).u8(0).u16(1).u32(buf)), ST_NOT_CONFIGURED);
    EXPECT_EQ(Request(FN_SET_REGISTERS, Block().u16(2).u8(1).u8(3).u8(0x80)), ST_BAD_HANDLE);
    EXPECT_EQ(Request(FN_SET_REGISTERS, Block().u16(1).u8(1).u8(3)), ST_SHORT_BLOCK);
    ASSERT_EQ(SetRegisters(), ST_OK);
    EXPECT_EQ(Request(FN_WRITE_PORT, Block().u16(2).u8(0).u32(buf).u16(1)), ST_BAD_HANDLE);
    EXPECT_EQ(Request(FN_WRITE_INDEXED, Block().u16(0).u8(0).u16(1).u32(buf).u8(0)), ST_BAD_HANDLE);
    // The log was cleared after the card was opened, so an entry here could only come from one of
    // the refused requests.
    EXPECT_TRUE(k.ioLog.empty());
    // Every read and write request counted itself; FN_SET_REGISTERS is not counted.
    EXPECT_EQ(drv->State().writeCount, 3u);
    EXPECT_EQ(drv->State().readCount, 1u);
    // The ports are kept as absolute addresses: base 0x2F8 plus the offsets 1 and 3 given to
    // FN_SET_REGISTERS.
    EXPECT_EQ(drv->State().indexPort, kIndex);
    EXPECT_EQ(drv->State().controlPort, kControl);
}

// The count takes two bytes and the block holds only one of them. The request is counted before
// its length is checked, so the refusal still shows in readCount.
TEST_F(DriverTest, ShortReadPortBlockIsCounted) {
    Ready();
    EXPECT_EQ(Request(FN_READ_PORT, Block().u16(1).u8(0).u32(buf).u8(1)), ST_SHORT_BLOCK);
    EXPECT_EQ(drv->State().readCount, 1u);
    EXPECT_TRUE(k.ioLog.empty());
}

// Offset 0 is the only offset shown here with extra accesses. With interrupts off, the control
// mask is added (0x03 | 0x80 = 0x83), 0x80 goes to offset 7 and is read back, and the old control
// value is restored before the sti. The caller's bytes follow outside the bracket.
TEST_F(DriverTest, WritePortAtOffsetZeroRunsThePreparatorySequence) {
    Ready();
    for (std::uint8_t readBack : {std::uint8_t{0x22}, std::uint8_t{0x20}, std::uint8_t{0x02}}) {
        SCOPED_TRACE(readBack);
        k.ioLog.clear();
        regs.Set(3, 0x03);
        // The scripted value is what the driver reads at offset 7, although it has just written
        // 0x80 there; this lets the test choose the branch.
        regs.ScriptReads(7, {readBack});
        k.Poke(buf, {'A', 'B'});
        EXPECT_EQ(Request(FN_WRITE_PORT, Block().u16(1).u8(0).u32(buf).u16(2)), ST_OK);
        std::vector<IoAccess> expect = {Cli,
                                        In(kControl, 0x03),
                                        Out(kControl, 0x83),
                                        Out(0x2FF, 0x80),
                                        In(0x2FF, readBack),
                                        Out(kControl, 0x03),
                                        Sti};
        // Only 0x22 as a whole adds the zero write and the dummy read. 0x20 and 0x02 each hold one
        // of its two bits, so a driver that tested a single bit would fail one of these rounds.
        if (readBack == 0x22) {
            expect.push_back(Out(0x2F8, 0x00));
            expect.push_back(In(0x2F8, 0x00));
        }
        expect.push_back(Out(0x2F8, 'A'));
        expect.push_back(Out(0x2F8, 'B'));
        EXPECT_EQ(k.ioLog, expect);
        EXPECT_TRUE(k.interruptsEnabled);
    }
}

// The kernel's records stay bounded however long the card is driven (the simulator program serves
// for hours); the latest accesses are kept.
TEST_F(DriverTest, TheKernelsRecordsStayBounded) {
    Ready();
    // 0xFFFF is the largest count the 16-bit field can state. Three rounds make 196605 accesses.
    const GuestAddr big = k.GuestAlloc(0xFFFF);
    std::vector<std::uint8_t> data(0xFFFF);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    k.Poke(big, data);
    for (int round = 0; round < 3; ++round)
        ASSERT_EQ(Request(FN_WRITE_PORT, Block().u16(1).u8(4).u32(big).u16(0xFFFF)), ST_OK);
    EXPECT_LE(k.ioLog.size(), sim::SimKernel::kRecordLimit);
    // Old entries may be dropped in bulk, but at least half the limit has to remain.
    EXPECT_GE(k.ioLog.size(), sim::SimKernel::kRecordLimit / 2);
    // The last byte has index 0xFFFE, whose low eight bits are 0xFE, so the newest access survived
    // the trimming.
    EXPECT_EQ(k.ioLog.back(), Out(0x2FC, 0xFE));
}

TEST_F(DriverTest, WriteAndReadPortAtOtherOffsets) {
    Ready();
    k.Poke(buf, {1, 2, 3});
    EXPECT_EQ(Request(FN_WRITE_PORT, Block().u16(1).u8(4).u32(buf).u16(3)), ST_OK);
    EXPECT_EQ(k.ioLog, (std::vector<IoAccess>{Out(0x2FC, 1), Out(0x2FC, 2), Out(0x2FC, 3)}));

    k.ioLog.clear();
    regs.ScriptReads(5, {0x10, 0x20, 0x30});
    // The fourth byte, 0x77, lies just past the three requested and must come through unchanged.
    k.Poke(buf, {0, 0, 0, 0x77});
    EXPECT_EQ(Request(FN_READ_PORT, Block().u16(1).u8(5).u32(buf).u16(3)), ST_OK);
    EXPECT_EQ(k.Peek(buf, 4), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x77}));
    EXPECT_EQ(k.ioLog, (std::vector<IoAccess>{In(0x2FD, 0x10), In(0x2FD, 0x20), In(0x2FD, 0x30)}));

    // A count of 0 touches no port.
    k.ioLog.clear();
    // The buffer address is 0 as well: with nothing to transfer, it is no reason to refuse the
    // request.
    EXPECT_EQ(Request(FN_WRITE_PORT, Block().u16(1).u8(4).u32(0).u16(0)), ST_OK);
    EXPECT_TRUE(k.ioLog.empty());
}

// Mode 1 clears the data bits in the held value (0x0F & ~0x04 = 0x0B) and mode 3 sets them (0x0F |
// 0x30 = 0x3F). Modes 0 and 2 write the data as it is and never read the register.
TEST_F(DriverTest, WriteIndexedModes) {
    Ready();
    struct Case {
        std::uint8_t mode, data, held, written;
    };
    for (const Case c : {Case{1, 0x04, 0x0F, 0x0B}, Case{3, 0x30, 0x0F, 0x3F}, Case{0, 0x30, 0x0F, 0x30},
                         Case{2, 0x55, 0xFF, 0x55}}) {
        SCOPED_TRACE(c.mode);
        k.ioLog.clear();
        regs.Set(3, 0x01);
        regs.ScriptReads(1, {c.held});
        k.Poke(buf, {c.data});
        EXPECT_EQ(Request(FN_WRITE_INDEXED, Block().u16(1).u8(0x10).u16(1).u32(buf).u8(c.mode)), ST_OK);
        std::vector<IoAccess> expect = {Cli, In(kControl, 0x01), Out(kControl, 0x81), Out(kIndex, 0x10)};
        // Index and data share one port, so after reading the held value the driver writes the
        // index again before it writes the result.
        if (c.mode == 1 || c.mode == 3) {
            expect.push_back(In(kIndex, c.held));
            expect.push_back(Out(kIndex, 0x10));
        }
        expect.push_back(Out(kIndex, c.written));
        expect.push_back(Out(kControl, 0x01));
        expect.push_back(Sti);
        EXPECT_EQ(k.ioLog, expect);
    }
}

// Index 0xFF plus one wraps to 0x00 instead of reaching 0x100. Both bytes are read within one
// cli/sti bracket, and the request counts once however many bytes it reads.
TEST_F(DriverTest, ReadIndexedWrapsTheIndexAtEightBits) {
    Ready();
    regs.Set(3, 0x00);
    regs.ScriptReads(1, {0xA1, 0xA2});
    EXPECT_EQ(Request(FN_READ_INDEXED, Block().u16(1).u8(0xFF).u16(2).u32(buf)), ST_OK);
    EXPECT_EQ(k.Peek(buf, 2), (std::vector<std::uint8_t>{0xA1, 0xA2}));
    EXPECT_EQ(k.ioLog, (std::vector<IoAccess>{Cli, In(kControl, 0), Out(kControl, 0x80), Out(kIndex, 0xFF),
                                              In(kIndex, 0xA1), Out(kIndex, 0x00), In(kIndex, 0xA2),
                                              Out(kControl, 0), Sti}));
    EXPECT_EQ(drv->State().readCount, 1u);
}

TEST_F(DriverTest, BuffersOutsideTheCallersMemoryAreRefused) {
    Ready();
    // 256 bytes are mapped at buf: 257 is one too many.
    EXPECT_EQ(Request(FN_READ_PORT, Block().u16(1).u8(0).u32(buf).u16(257)), ST_FAILED);
    // The start is inside the buffer but the end is not: 200 + 57 = 257.
    EXPECT_EQ(Request(FN_WRITE_PORT, Block().u16(1).u8(0).u32(buf + 200).u16(57)), ST_FAILED);
    EXPECT_EQ(Request(FN_WRITE_INDEXED, Block().u16(1).u8(0).u16(0xFFFF).u32(buf).u8(1)), ST_FAILED);
    // One byte at the highest address: the end of the range would wrap to 0 in 32 bits.
    EXPECT_EQ(Request(FN_READ_INDEXED, Block().u16(1).u8(0).u16(1).u32(0xFFFFFFFF)), ST_FAILED);
    EXPECT_TRUE(k.ioLog.empty());
    EXPECT_EQ(drv->State().readCount, 2u);
    EXPECT_EQ(drv->State().writeCount, 2u);
}

TEST_F(DriverTest, SixteenBitRegisterRequests) {
    ASSERT_EQ(OpenCard(), ST_OK);
    // A selector limit is the last valid offset, so 255 covers all 256 bytes of the buffer.
    const std::uint16_t sel = k.MakeSelector(buf, 255);
    // AX carries the function number in and the status out, so the registers are filled afresh for
    // each call.
    ClientRegs r{0x0007, 0x0000, 1, 1, 0, 0, 0, sel}; // before FN_SET_REGISTERS
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_NOT_CONFIGURED);
    r = ClientRegs{0x0006, 0x0001, 0x8003, 1, 0, 0, 0, 0}; // BL index 1, CL control 3, CH mask 0x80
    drv->Api16(r);
    ASSERT_EQ(r.ax, ST_OK);
    EXPECT_EQ(drv->State().controlMask, 0x80);

    k.ioLog.clear();
    k.Poke(buf + 4, {0x5A});
    r = ClientRegs{0x0007, 0x0002, 1, 1, 0, 4, 0, sel}; // BL offset 2, CX 1, ES:DI buf+4
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_OK);
    EXPECT_EQ(k.ioLog, (std::vector<IoAccess>{Out(0x2FA, 0x5A)}));

    k.ioLog.clear();
    regs.ScriptReads(1, {0x0F});
    k.Poke(buf, {0x04});
    r = ClientRegs{0x0009, 0x0120, 1, 1, 0, 0, 0, sel}; // BH mode 1, BL first index 0x20
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_OK);
    // Entries 0 to 4 are the cli, the control read and write, the index write and the read of the
    // held value. Entry 5 repeats the index and entry 6 is the result, 0x0F & ~0x04 = 0x0B.
    EXPECT_EQ(k.ioLog[5], Out(kIndex, 0x20));
    EXPECT_EQ(k.ioLog[6], Out(kIndex, 0x0B));

    regs.ScriptReads(1, {0x99});
    r = ClientRegs{0x000A, 0x0030, 1, 1, 0, 8, 0, sel};
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_OK);
    EXPECT_EQ(k.Peek(buf + 8, 1)[0], 0x99);

    r = ClientRegs{0x0008, 0x0000, 1, 1, 0, 0, 0, 0x5555}; // bad selector: counted, refused
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_FAILED);
    // Functions 0x000A and 0x0008 make two reads; 0x0007 twice and 0x0009 once make three writes,
    // the unconfigured first call included.
    EXPECT_EQ(drv->State().readCount, 2u);
    EXPECT_EQ(drv->State().writeCount, 3u);
}

} // namespace
} // namespace rpzvdd::test
