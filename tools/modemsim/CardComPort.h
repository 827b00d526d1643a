#pragma once
// The COM port the modem card's UART occupies, as a pseudo-terminal: a program that opens it (the
// card's second access path) talks to the card's modem through the serial code instead of the
// card driver. The pseudo-terminal's far end tells whether a program has the port open; while it
// has, the card hands its modem's bytes to the port.
#include "driver/sim/SimModemCard.h"

#include <string>

namespace modemsim {

class CardComPort {
public:
    explicit CardComPort(rpzvdd::sim::SimModemCard& card) : card_(card) {}
    ~CardComPort();
    CardComPort(const CardComPort&) = delete;
    CardComPort& operator=(const CardComPort&) = delete;

    bool Open(std::string& error);
    // The device a program opens ("COM2" maps to it); empty until Open.
    const std::string& Path() const { return path_; }
    // Moves what the program wrote to the modem and tells the card whether the port is open. With
    // the card out of its slot the port leads nowhere: what is written is lost.
    void Serve(bool cardPresent);

private:
    void Send(const std::uint8_t* data, std::size_t n);

    rpzvdd::sim::SimModemCard& card_;
    int master_ = -1;
    std::string path_;
};

} // namespace modemsim
