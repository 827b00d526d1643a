// Shared set-up for the driver tests: a simulated kernel with the modem card in socket 1 at I/O base
// 0x2F8 (COM2's base) on IRQ 3, and the driver loaded dynamically and opened once.
#pragma once

#include "driver/Rpzvdd95Driver.h"
#include "driver/sim/SimKernel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace rpzvdd::test {

using Block = RequestBlock;

class DriverTest : public ::testing::Test {
protected:
    static constexpr std::uint16_t kBase = 0x2F8;
    static constexpr std::uint8_t kIrq = 3;
    static constexpr std::uint32_t kApc = 0x00401000;
    static constexpr std::uint32_t kWin32Event = 0x00000BEE;

    sim::SimKernel k;
    sim::RegisterFile regs{8};
    std::unique_ptr<Rpzvdd95Driver> drv;
    GuestAddr in = 0, out = 0, buf = 0, rec = 0, word1 = 0, word2 = 0;

    void SetUp() override {
        sim::SimCard card = sim::SimCard::Modem(kBase, kIrq, 0x0021);
        card.registers = &regs;
        k.InsertCard(1, card);
        in = k.GuestAlloc(1024);
        out = k.GuestAlloc(16);
        buf = k.GuestAlloc(256);
        rec = k.GuestAlloc(kCardRecordSize);
        word1 = k.GuestAlloc(2);
        word2 = k.GuestAlloc(2);
        Load();
    }

    void Load() {
        drv = std::make_unique<Rpzvdd95Driver>(k);
        EXPECT_EQ(drv->ControlProc(Sys_Dynamic_Device_Init), 0u);
        EXPECT_EQ(Ioctl(DIOC_OPEN, {}), 0u);
    }

    // Issues a device I/O control request with `block` as input buffer; the output buffer is
    // pre-filled with 0xEEEE so untouched output can be recognised.
    std::uint32_t Ioctl(std::uint32_t code, const Block& block, std::uint32_t outSize = 2) {
        k.Poke(in, block.b);
        k.PokeU16(out, 0xEEEE);
        DIOCParams p;
        p.ioControlCode = code;
        p.inBuffer = in;
        p.inSize = static_cast<std::uint32_t>(block.b.size());
        p.outBuffer = out;
        p.outSize = outSize;
        return drv->ControlProc(W32_DeviceIoControl, &p);
    }
    std::uint16_t Request(std::uint32_t code, const Block& block) {
        EXPECT_EQ(Ioctl(code, block), 0u);
        return k.PeekU16(out);
    }

    std::uint16_t OpenCard(std::uint16_t socket = 0xFFFF, std::uint16_t handle = 0) {
        k.PokeU16(word1, handle);
        return Request(FN_OPEN_CARD, Block().u32(rec).u32(word1).u32(word2).u16(socket).pad(2));
    }
    std::uint16_t RegisterApc(std::uint32_t routine = kApc, std::uint16_t mask = 0x00FF) {
        return Request(FN_REGISTER_EVENTS, Block().u16(1).u16(mask).u32(routine));
    }
    std::uint16_t StartIrq(std::uint32_t event = kWin32Event, std::uint16_t handle = 1) {
        return Request(FN_START_IRQ, Block().u16(handle).pad(4).u32(event).pad(4));
    }
    std::uint16_t StopIrq(std::uint16_t handle = 1) { return Request(FN_STOP_IRQ, Block().u16(handle)); }
    std::uint16_t SetRegisters(std::uint8_t index = 1, std::uint8_t control = 3, std::uint8_t mask = 0x80) {
        return Request(FN_SET_REGISTERS, Block().u16(1).u8(index).u8(control).u8(mask));
    }
    // Card open, events registered, register access configured.
    void Ready() {
        ASSERT_EQ(OpenCard(), ST_OK);
        ASSERT_EQ(RegisterApc(), ST_OK);
        ASSERT_EQ(SetRegisters(), ST_OK);
        k.RunEvents();
        k.ioLog.clear();
    }
};

} // namespace rpzvdd::test
