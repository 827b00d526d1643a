#pragma once
// Everything of the simulated PC-card path that runs beside the program: the simulated kernel with
// the card driver loaded, a socket with the modem card in it, and the modem behind the card. The
// card can be taken out and put back; the driver serves one client program at a time, in-process
// (DriverHost) or over a local socket (DriverSocketServer). Not thread-safe: one thread runs it.
#include "CardComPort.h"
#include "PcCardModem.h"
#include "driver/sim/DriverHost.h"
#include "driver/sim/DriverSocketServer.h"
#include "driver/sim/SimKernel.h"
#include "driver/sim/SimModemCard.h"

#include <memory>
#include <string>

namespace modemsim {

class PcCardHost {
public:
    static constexpr std::uint16_t kIoBase = 0x2F8; // the base of COM2: the card's UART is COM2
    static constexpr std::uint8_t kIrq = 3;
    static constexpr std::uint16_t kSocket = 1;

    explicit PcCardHost(SimOptions options);
    ~PcCardHost();

    bool Initialise(std::string& error);
    // The card goes into its socket (powered up: its flash firmware runs) or comes out.
    void Insert();
    void Remove();
    bool Inserted() const { return kernel_.CardPresent(kSocket); }

    // The modem's timers, and what the kernel queued meanwhile.
    void Tick();
    // Serves the socket for up to timeoutMs, then ticks.
    void Serve(int timeoutMs);
    bool Listen(const std::string& path, std::string& error);
    // Makes the card's UART reachable as its COM port (a pseudo-terminal at ComPortPath()).
    bool OpenComPort(std::string& error) { return comPort_.Open(error); }
    const std::string& ComPortPath() const { return comPort_.Path(); }

    rpzvdd::sim::SimKernel& Kernel() { return kernel_; }
    rpzvdd::sim::SimModemCard& Card() { return card_; }
    rpzvdd::sim::DriverHost& Driver() { return driver_; }
    PcCardModem& Modem() { return modem_; }
    rpzvdd::sim::DriverSocketServer& Server() { return server_; }

private:
    rpzvdd::sim::SimKernel kernel_;
    rpzvdd::sim::SimModemCard card_;
    PcCardModem modem_;
    rpzvdd::sim::DriverHost driver_;
    rpzvdd::sim::DriverSocketServer server_;
    CardComPort comPort_;
};

// Where the driver's socket goes when none is named: QUARNEL_PCCARD, else "pccard/socket" in the
// user's runtime folder ($XDG_RUNTIME_DIR/quarnel, else <temp>/quarnel-<uid>).
std::string DefaultCardSocket();

} // namespace modemsim
