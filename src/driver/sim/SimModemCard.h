// The modem card's I/O registers as the simulated kernel exposes them: 16 ports at the card's I/O
// base, a 16550-style UART in the first eight and the card's own status registers behind them, plus
// an indexed register file reached through the index port while the line-control register's top
// bit switches it in.
//
//   port 0   data: a read takes the next received byte, a write sends one to the modem
//   port 1   interrupt enable (bit 0: received data); with LCR bit 7 set: the index port
//            (a write selects an index, the next access reads or writes that register)
//   port 2   interrupt identification: 0x04 data waiting (and enabled), else 0x01
//   port 3   line control; bit 7 switches the indexed registers in
//   port 4   modem control
//   port 5   line status: bit 0 data waiting, bits 5 and 6 transmitter empty
//   port 6   modem status: bit 3 the card's processor runs (ready)
//   port 7   scratch; with LCR bit 7 set, writing 0x80 latches the host interface status,
//            which reads 0x20, with 0x02 added while a stale byte waits in the receiver
//   port 8   card status (the first shadow register)
//
//   indexed 0x06        ready (bit 3), as port 6
//   indexed 0x0A        card status (the second shadow register)
//   indexed 0x0B-0x0E   status registers the modem reports
//   indexed 0x10        boot control: bit 0 reset, bit 1 hold line (the processor is held and
//                       bytes sent go to its boot memory), bit 5 boot select
//   indexed 0x11, 0x12  received bytes waiting, low and high byte
//   indexed 0x13        receiver status: bit 0 bytes were lost since it was last read (overrun);
//                       reading it clears it
//   indexed 0x20, 0x21  link quality (two values)
//
// The receiver holds at most kReceiveCapacity bytes; more are dropped and counted as overrun.
//
// The UART is also the COM port the card occupies (its I/O base is that of a COM port). While a
// program has that port open, the serial driver services the UART: what the modem sends goes to
// the port instead of the receiver, and what the program writes on the port reaches the modem as
// the data port's bytes do.
#pragma once

#include "driver/sim/SimKernel.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

namespace rpzvdd::sim {

class SimModemCard : public IoHandler {
public:
    static constexpr std::uint16_t kPorts = 16;
    static constexpr std::size_t kReceiveCapacity = 16384;
    enum : std::uint8_t {
        kRegReady = 0x06,
        kRegCardStatus = 0x0A,
        kRegBootControl = 0x10,
        kRegRxCountLow = 0x11,
        kRegRxCountHigh = 0x12,
        kRegRxStatus = 0x13,
        kRegQualityA = 0x20,
        kRegQualityB = 0x21,
    };
    enum : std::uint8_t { kBootReset = 0x01, kBootHold = 0x02, kBootSelect = 0x20 };

    SimModemCard(SimKernel& kernel, std::uint8_t irq);

    // What the card's processor does with the host's bytes, and how it learns of boot-control changes.
    std::function<void(const std::uint8_t* data, std::size_t n)> onHostBytes;
    std::function<void(std::uint8_t previous, std::uint8_t now)> onBootControl;

    // Where the modem's bytes go while the card's COM port is open.
    std::function<void(const std::uint8_t* data, std::size_t n)> toComPort;

    // The modem sends bytes to the host: into the receiver, with an interrupt when enabled (or to
    // the COM port while it is open).
    void ToHost(const std::uint8_t* data, std::size_t n);
    // Bytes a program wrote on the card's COM port.
    void FromComPort(const std::uint8_t* data, std::size_t n);
    void SetComPortOpen(bool open) { comPortOpen_ = open; }
    bool ComPortOpen() const { return comPortOpen_; }
    void SetReady(bool ready);
    void SetIndexed(std::uint8_t index, std::uint8_t value);
    std::uint8_t Indexed(std::uint8_t index) const { return indexed_[index]; }
    void SetPort(std::uint16_t offset, std::uint8_t value);
    std::uint8_t Port(std::uint16_t offset) const { return offset < kPorts ? ports_[offset] : 0xFF; }
    std::size_t ReceiveWaiting() const { return rx_.size(); }
    std::size_t Overruns() const { return overruns_; }
    // A fault for tests: the next `packets` sends of the modem are lost in an overrun.
    void LoseToOverrun(int packets) { overrunPackets_ = packets; }
    void ClearReceiver() { rx_.clear(); }

    std::uint8_t Read(std::uint16_t offset) override;
    void Write(std::uint16_t offset, std::uint8_t value) override;

    SimCard Card(std::uint16_t ioBase, std::uint16_t manufInfo = 0x0021);

private:
    bool Switched() const { return (ports_[3] & 0x80) != 0; }
    void UpdateCounts();
    void WriteIndexed(std::uint8_t index, std::uint8_t value);

    SimKernel& kernel_;
    std::uint8_t irq_;
    std::array<std::uint8_t, kPorts> ports_{};
    std::array<std::uint8_t, 256> indexed_{};
    std::deque<std::uint8_t> rx_;
    std::size_t overruns_ = 0;
    bool indexSelected_ = false; // the index port's next access is data
    std::uint8_t index_ = 0;
    std::uint8_t hostStatus_ = 0x20;
    bool stale_ = false;
    bool comPortOpen_ = false;
    int overrunPackets_ = 0;
};

} // namespace rpzvdd::sim
