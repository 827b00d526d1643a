// A whole client session through the Win32 binding, against a card whose registers are a small
// loop-back device that raises the card's IRQ when a byte is written.
#include "driver/Rpzvdd95Driver.h"
#include "driver/sim/SimKernel.h"
#include "driver/sim/Win32Caller.h"

#include <gtest/gtest.h>

#include <deque>

namespace rpzvdd::test {
namespace {

// Offset 0: data (a write is looped back and interrupts), offset 5: bit 0 = data waiting.
class LoopBack : public sim::IoHandler {
public:
    LoopBack(sim::SimKernel& k, std::uint8_t irq) : k_(k), irq_(irq) {}
    // Reading offset 0 takes the oldest byte out of the queue, and an empty queue reads as 0, so
    // only offset 5 tells a waiting zero byte from no data. Other offsets read as 0.
    std::uint8_t Read(std::uint16_t offset) override {
        if (offset == 0 && !queue_.empty()) {
            const std::uint8_t v = queue_.front();
            queue_.pop_front();
            return v;
        }
        if (offset == 5) return queue_.empty() ? 0 : 1;
        return 0;
    }
    void Write(std::uint16_t offset, std::uint8_t value) override {
        if (offset != 0) return;
        // The byte is queued before the interrupt is raised, because an unmasked interrupt is
        // taken inside RaiseIrq and its handler must already find the data.
        queue_.push_back(value);
        k_.RaiseIrq(irq_);
    }

private:
    sim::SimKernel& k_;
    std::uint8_t irq_;
    std::deque<std::uint8_t> queue_;
};

// Packs value and width pairs into a parameter block, low byte first and without padding:
// {0x401000, 4} becomes 00 10 40 00.
std::vector<std::uint8_t> Le(std::initializer_list<std::pair<std::uint32_t, int>> fields) {
    std::vector<std::uint8_t> b;
    for (auto [v, width] : fields)
        for (int i = 0; i < width; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

TEST(DriverSession, OpenRegisterStartTransferStopClose) {
    // The kernel is declared first so that it outlives the device, the driver and the caller,
    // which all refer to it.
    sim::SimKernel k;
    LoopBack device(k, 5);
    sim::SimCard card = sim::SimCard::Modem(0x3E8, 5);
    card.registers = &device;
    k.InsertCard(0, card);
    Rpzvdd95Driver drv(k);
    ASSERT_EQ(drv.ControlProc(Sys_Dynamic_Device_Init), 0u);
    sim::Win32Caller app(k, drv);
    ASSERT_EQ(app.Open(), 0u);

    const GuestAddr b = app.Buffer();
    // Starts as a value that is not ST_OK, so a call that leaves the status unwritten fails the
    // check.
    std::uint16_t status = 0xFFFF;
    int signals = 0;
    k.onSetWin32Event = [&](std::uint32_t) { ++signals; };

    ASSERT_EQ(app.Call(FN_CS_INFO, Le({{b, 4}, {80, 2}, {b + 100, 4}}), status), 0u);
    EXPECT_EQ(status, ST_OK);
    ASSERT_EQ(app.Call(FN_OPEN_CARD, Le({{b, 4}, {b + 120, 4}, {b + 124, 4}, {0xFFFF, 2}, {0, 2}}), status),
              0u);
    ASSERT_EQ(status, ST_OK);
    EXPECT_EQ(k.Peek(b + 9, 1)[0], 3); // COM3
    const std::uint16_t handle = k.PeekU16(b + 120);
    ASSERT_EQ(handle, 1);
    app.Call(FN_REGISTER_EVENTS, Le({{handle, 2}, {0xFFFF, 2}, {0x401000, 4}}), status);
    ASSERT_EQ(status, ST_OK);
    app.Call(FN_START_IRQ, Le({{handle, 2}, {0, 4}, {0x77, 4}, {0, 4}}), status);
    ASSERT_EQ(status, ST_OK);
    app.Call(FN_SET_REGISTERS, Le({{handle, 2}, {1, 1}, {3, 1}, {0x80, 1}}), status);
    ASSERT_EQ(status, ST_OK);

    k.Poke(b + 200, {'A', 'T', '\r'});
    // A write at offset 0 first probes offset 7. This device returns 0 there, not 0x22, so no
    // extra zero byte is sent to offset 0 and exactly three bytes are queued, with one interrupt
    // each.
    app.Call(FN_WRITE_PORT, Le({{handle, 2}, {0, 1}, {b + 200, 4}, {3, 2}}), status);
    ASSERT_EQ(status, ST_OK);
    EXPECT_EQ(drv.State().interruptCount, 3u);
    // The interrupts were counted during the write; the client's signals are checked only after
    // the queued events have run.
    k.RunEvents();
    EXPECT_EQ(signals, 3);

    app.Call(FN_READ_PORT, Le({{handle, 2}, {0, 1}, {b + 300, 4}, {3, 2}}), status);
    ASSERT_EQ(status, ST_OK);
    EXPECT_EQ(k.Peek(b + 300, 3), (std::vector<std::uint8_t>{'A', 'T', '\r'}));

    app.Call(FN_STOP_IRQ, Le({{handle, 2}}), status);
    EXPECT_EQ(status, ST_OK);
    app.Call(FN_CLOSE_CARD, Le({{handle, 2}}), status);
    EXPECT_EQ(status, ST_OK);
    EXPECT_EQ(app.Close(), 0u);
    // Closing must leave nothing behind in the kernel: no registered client, no held resource and
    // no open count.
    EXPECT_EQ(k.RegisteredClients(), 0u);
    EXPECT_EQ(k.HeldAcquisition(k.ResourceOf(3)), 0u);
    EXPECT_EQ(drv.State().openCount, 0u);
}

} // namespace
} // namespace rpzvdd::test
