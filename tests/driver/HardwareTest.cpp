// The simulated kernel behaves as the hardware does where the driver relies on it: interrupts wait
// while the line is masked or interrupts are disabled, registration event masks filter card events,
// and a card taken out of its socket raises its own removal event.
#include "DriverFixture.h"

#include <algorithm>

namespace rpzvdd::test {
namespace {

using sim::IoAccess;

// A register file that raises the card's IRQ whenever a byte is written to one of its ports.
class InterruptingRegisters : public sim::RegisterFile {
public:
    InterruptingRegisters(sim::SimKernel& k, std::uint8_t irq, std::uint16_t port)
        : RegisterFile(8), k_(k), irq_(irq), port_(port) {}
    void Write(std::uint16_t offset, std::uint8_t value) override {
        RegisterFile::Write(offset, value);
        if (offset == port_) k_.RaiseIrq(irq_);
    }

private:
    sim::SimKernel& k_;
    std::uint8_t irq_;
    std::uint16_t port_;
};

class HardwareTest : public DriverTest {
protected:
    // Where interrupt deliveries sit in the access log, relative to the cli/sti brackets.
    static void ExpectNoIrqInsideBrackets(const std::vector<IoAccess>& log) {
        bool inside = false;
        for (const IoAccess& a : log) {
            if (a.kind == IoAccess::Cli) inside = true;
            if (a.kind == IoAccess::Sti) inside = false;
            EXPECT_FALSE(inside && a.kind == IoAccess::Irq) << "interrupt taken with interrupts disabled";
        }
    }
    static long CountIrqs(const std::vector<IoAccess>& log) {
        return std::count_if(log.begin(), log.end(), [](const IoAccess& a) { return a.kind == IoAccess::Irq; });
    }
};

TEST_F(HardwareTest, InterruptRaisedInsideAnIndexedBracketArrivesAfterIt) {
    // The card interrupts when its index port (offset 1) is written: during an indexed write the
    // driver has interrupts disabled, so the interrupt must wait for the closing sti.
    InterruptingRegisters card(k, kIrq, 1);
    k.RemoveCard(1);
    sim::SimCard c = sim::SimCard::Modem(kBase, kIrq, 0x0021);
    c.registers = &card;
    k.InsertCard(1, c);
    Ready();
    ASSERT_EQ(StartIrq(), ST_OK);
    k.ioLog.clear();
    k.Poke(buf, {0x11, 0x22});
    ASSERT_EQ(Request(FN_WRITE_INDEXED, Block().u16(1).u8(4).u16(2).u32(buf).u8(0)), ST_OK);

    const auto& log = k.ioLog;
    ExpectNoIrqInsideBrackets(log);
    EXPECT_EQ(CountIrqs(log), 1); // edge-latched: four raises while disabled make one request
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].kind, IoAccess::Sti);
    EXPECT_EQ(log.back(), (IoAccess{IoAccess::Irq, kIrq, 0}));
    EXPECT_EQ(drv->State().interruptCount, 1u);
    EXPECT_FALSE(k.IrqPending(kIrq));

    // The same for a read: writing the index inside the bracket interrupts, delivered after it.
    k.ioLog.clear();
    ASSERT_EQ(Request(FN_READ_INDEXED, Block().u16(1).u8(4).u16(2).u32(buf)), ST_OK);
    ExpectNoIrqInsideBrackets(k.ioLog);
    EXPECT_EQ(k.ioLog.back().kind, IoAccess::Irq);
    EXPECT_EQ(drv->State().interruptCount, 2u);
}

TEST_F(HardwareTest, InterruptWhileTheLineIsMaskedArrivesWhenUnmasked) {
    Ready();
    k.SetPhysMasked(kIrq, true);
    EXPECT_FALSE(k.RaiseIrq(kIrq)); // held: the line is masked
    EXPECT_TRUE(k.IrqPending(kIrq));
    EXPECT_EQ(drv->State().interruptCount, 0u);

    // Starting delivery finds the line masked and unmasks it: the held request is taken then.
    ASSERT_EQ(StartIrq(), ST_OK);
    EXPECT_FALSE(k.IrqPending(kIrq));
    EXPECT_EQ(drv->State().interruptCount, 1u);
    k.RunEvents();
    EXPECT_EQ(k.setEvents, std::vector<std::uint32_t>{kWin32Event});

    // Stopping masks the line again; a request meanwhile waits for the next start.
    ASSERT_EQ(StopIrq(), ST_OK);
    ASSERT_TRUE(k.PhysMasked(kIrq));
    EXPECT_FALSE(k.RaiseIrq(kIrq));
    EXPECT_TRUE(k.IrqPending(kIrq));
    ASSERT_EQ(StartIrq(), ST_OK);
    EXPECT_EQ(drv->State().interruptCount, 2u);
}

TEST_F(HardwareTest, InterruptWhileDisabledOutsideTheDriverWaitsForSti) {
    Ready();
    ASSERT_EQ(StartIrq(), ST_OK);
    k.DisableInterrupts();
    EXPECT_FALSE(k.RaiseIrq(kIrq));
    EXPECT_EQ(drv->State().interruptCount, 0u);
    k.EnableInterrupts();
    EXPECT_EQ(drv->State().interruptCount, 1u);
    // An unhandled line drops its request instead of holding it for ever.
    ASSERT_EQ(StopIrq(), ST_OK);
    k.SetPhysMasked(kIrq, false);
    EXPECT_FALSE(k.RaiseIrq(kIrq));
    EXPECT_FALSE(k.IrqPending(kIrq));
}

TEST_F(HardwareTest, RegistrationEventMaskFiltersCardEvents) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(kApc, 0x0040), ST_OK); // card ready only
    k.RunEvents();                                // registration complete is always delivered
    ASSERT_EQ(k.apcs.size(), 1u);
    EXPECT_EQ(k.apcs[0].parameter & 0xFF, 130u);
    k.apcs.clear();
    k.RaiseCardEvent(64, 1, 0); // card detect change: not asked for
    k.RaiseCardEvent(5, 1, 0);
    EXPECT_TRUE(k.apcs.empty());

    // Registered again with the card-detect bit: removal and insertion come through.
    ASSERT_EQ(Request(FN_CLOSE_CARD, Block().u16(0)), ST_OK);
    ASSERT_EQ(RegisterApc(kApc + 4, 0x0080), ST_OK);
    k.RunEvents();
    k.apcs.clear();
    k.RaiseCardEvent(64, 1, 0);
    ASSERT_EQ(k.apcs.size(), 1u);
    EXPECT_EQ(k.apcs[0].parameter & 0xFF, 64u);
}

TEST_F(HardwareTest, TakingTheCardOutRaisesItsRemovalEvent) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(kApc, 0x0080), ST_OK);
    k.RunEvents();
    ASSERT_EQ(StartIrq(), ST_OK);
    k.apcs.clear();

    k.RemoveCard(1);
    EXPECT_FALSE(k.CardPresent(1));
    EXPECT_FALSE(drv->State().started); // the driver stopped delivery on its own
    EXPECT_EQ(k.HeldAcquisition(k.ResourceOf(2)), 0u);
    ASSERT_EQ(k.apcs.size(), 1u);
    EXPECT_EQ(k.apcs[0].parameter, 5u | (1u << 8));
    // Removing from an empty socket raises nothing; putting the card back raises insertion.
    k.RemoveCard(1);
    EXPECT_EQ(k.apcs.size(), 1u);
    sim::SimCard c = sim::SimCard::Modem(kBase, kIrq);
    c.registers = &regs;
    k.InsertCard(1, c);
    ASSERT_EQ(k.apcs.size(), 2u);
    EXPECT_EQ(k.apcs[1].parameter, 64u | (1u << 8));
    // The card's registers answer again only while it is in.
    EXPECT_EQ(OpenCard(), ST_OK);
}

} // namespace
} // namespace rpzvdd::test
