#pragma once
// The modem behind the PC card's UART and boot-control register. Its processor is held while the
// card's hold line is set, and the bytes the host sends meanwhile go into its boot memory; when the
// line is let go it runs what is there:
//   - 64 zero bytes and a loader: the loader, which takes the service image in write frames over
//     the card's link ("WMaaaaa:" + data, answered "IWM:") until a start block arrives;
//   - the start block (565 bytes ending 0xEA 0x00 0x00 0x40 0x00) after a loaded service image:
//     the service image, with the serial simulator's service mode behind the card's framing;
//   - nothing: its flash firmware, which stays silent on the card's link.
// The boot select bit must be set for the boot memory to run at all. The card's link carries
// packets of length (LSB first), characters and XOR of the bytes before it.
//
// The serial modem engine (memory, volumes, flash, erase timing, fault knobs) does the service
// work; this class only translates the framing. The card's items lie where the card's service
// image keeps them (serial number at 0x6C-0x70, sector map at 0x29 of the item area).
#include "ModemEngine.h"
#include "driver/sim/SimModemCard.h"

#include <string>

namespace modemsim {

class PcCardModem {
public:
    enum class Stage { Firmware, Held, Loader, Service };

    PcCardModem(rpzvdd::sim::SimModemCard& card, SimOptions options);
    bool Initialise(std::string& error);
    // Timers of the modem (erase, state file).
    void Tick();
    void SetLinkQuality(int a, int b);

    Stage CurrentStage() const { return stage_; }
    ModemEngine& Engine() { return engine_; }
    std::size_t ImageBytesLoaded() const { return imageBytes_; }
    std::size_t LoaderBytes() const { return loaderBytes_; }
    int Boots() const { return boots_; }

    static Bytes EncodeCardPacket(const std::string& frame);

private:
    void OnHostBytes(const std::uint8_t* data, std::size_t n);
    void OnBootControl(std::uint8_t previous, std::uint8_t now);
    void Run();
    void FromEngine(const Bytes& bytes);
    void LoaderPacket(const std::string& text);
    void ToHost(const Bytes& b);

    rpzvdd::sim::SimModemCard& card_;
    ModemEngine engine_;
    Stage stage_ = Stage::Firmware;
    Bytes bootMemory_;
    Bytes fromHost_;   // link bytes not yet a whole packet
    Bytes fromEngine_; // serial bytes of the engine not yet a whole packet
    std::size_t imageBytes_ = 0;
    std::size_t loaderBytes_ = 0;
    int boots_ = 0;
};

// Moves the items the card's service image serves to where the card keeps them.
void PlaceCardItems(ModemMemory& memory);

} // namespace modemsim
