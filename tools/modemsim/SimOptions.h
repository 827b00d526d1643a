#pragma once
// Settings of the simulated modem: its starting operating mode, its identity, its
// memory, the line behaviour and the faults it injects. Shared by the in-process
// simulator and the command-line program.
#include <cstdint>
#include <string>

namespace modemsim {

// Operating modes of the simulated modem. Each mode has one handler class.
enum class SimMode {
    BootLoader,  // boot ROM waiting at 19200 baud; after the first image runs, the loader at 38400
    FastLoader,  // only the second-stage loader, listening at 38400 baud
    Service,     // service image running at 19200 baud
    Silent,      // answers nothing
    Qtal,        // ordinary firmware speaking the host protocol QTAL at 9600 baud
    RsxConfig,   // RSx modem in its configuration download mode (binary protocol)
    RsxFirmware, // RSx modem in its firmware download mode (binary protocol)
    RsxFactory,  // RSx modem held in its factory mode; leaving it enters RsxConfig
};

const char* ModeName(SimMode mode);
// Parses "boot", "fastloader", "service", "silent", "qtal", "rsxconfig",
// "rsxfirmware", "rsxfactory"; false when unknown.
bool ParseMode(const std::string& text, SimMode& mode);

// Faults injected into the modem's side of the conversation. "Reply" counts every
// write the modem makes (a boot acknowledgement, one service frame or control
// packet); "command" counts every complete block or service frame it accepts.
// Counters are 1-based and restart whenever the faults are set.
struct FaultOptions {
    double dropRate = 0.0;    // probability that one reply byte is lost
    double corruptRate = 0.0; // probability that one reply byte is changed
    std::uint32_t seed = 1;   // seed for the rate-based faults (deterministic)

    int dropReply = 0;    // this reply is not sent at all
    int corruptReply = 0; // one byte of this reply is changed: XOR corruptMask at corruptByte
    // Which byte of that reply: counted from its start (0 = the first) or, when
    // negative, from its end (-1 = the last); beyond the reply it wraps around.
    // kMiddleByte: the byte in the middle.
    static constexpr int kMiddleByte = -0x7FFFFFFF;
    int corruptByte = kMiddleByte;
    std::uint8_t corruptMask = 0x55;
    int delayReply = 0;   // this reply is held back for delayMs
    int delayMs = 0;
    int delayAllMs = 0; // every reply is held back this long

    int nakCommand = 0;      // this command is refused with a negative acknowledgement
    int nakEvery = 0;        // every n-th command is refused
    int st00Command = 0;     // this service command is answered by "ST00" alone
    bool eraseFails = false; // the flash erase ends in "ST00" instead of "IEF"
    // Memory writes are acknowledged as usual, but the memory keeps the bytes it held.
    bool keepOldBytes = false;
    // A memory read that covers the serial number's bytes is answered without its
    // data (a board whose identity area cannot be read).
    bool serialUnreadable = false;
    // Not 0: at every restart into its boot loader (after a firmware download, a
    // power cycle or a power loss) the modem's own RAD number is this one again,
    // whatever was written into its configuration before (a board whose firmware
    // puts back the number of a store of its own at start). The configuration is
    // otherwise kept, so only its RAD number tells.
    std::uint32_t radAtRestart = 0;

    int silentAfterReplies = 0; // after this many replies the modem stops answering
    bool silent = false;        // the modem sends nothing at all

    // Power loss: after this many data bytes of memory writes have reached the
    // memory (the write in progress keeps what was written so far), or when this
    // service command arrives (it is not carried out). The modem then restarts in
    // powerLossMode.
    int powerLossAfterWriteBytes = 0;
    int powerLossAtCommand = 0;
    SimMode powerLossMode = SimMode::BootLoader;
};

// How the QTAL firmware answers the host's mode probe (a frame with command 'B'):
// acksBeforeFrames acknowledgements first (alternately "^*0\r" and "^*1\r", the
// first one acknowledging the probe), then, when sendCFrame, the frame "X C"; once
// the host has answered that frame (or at once without it) the error frame 'E'
// follows when sendEFrame. splitEFrame sends the E frame in two writes
// splitDelayMs apart. answerChunk > 0 sends everything in pieces of that many
// bytes, splitDelayMs apart (control frames then arrive in parts).
struct QtalOptions {
    int acksBeforeFrames = 1;
    bool acksInOneWrite = true; // the acknowledgement run and the C-frame go out in one write
    bool sendCFrame = true;
    bool sendEFrame = true;
    bool splitEFrame = false;
    int splitDelayMs = 100;
    int answerChunk = 0;
    std::string answerPrefix; // bytes sent ahead of the answer (e.g. a "^?0" control frame)
};

struct SimOptions {
    SimMode mode = SimMode::BootLoader;
    std::string model = "RKM60"; // answer to the model query
    int modelByte = 8;           // identity byte kept at 0x2005E
    int serialA = 12;            // electronic serial number: 012/34/567890
    int serialB = 34;
    long serialC = 567890;
    std::string volumeAFile; // optional images of the configuration volumes
    std::string volumeBFile;
    std::string stateFile;    // memory persists here when not empty
    bool pace = false;        // send and receive at the real line rate
    int deliveryLatencyMs = 0; // received bytes reach the host in slices this long (a USB adapter)
    int eraseMs = 1500;       // time the flash erase takes
    int statusWait = 0xFF;    // wait time announced in status frames
    int burstEvery = 2;       // every n-th status frame is sent together with its data frame
    int restartIdleMs = 5000; // quiet time after a firmware download before the modem restarts
    // The fast loader answers the boot sync only from the n-th sync it hears on (1: every one).
    int fastLoaderAnswerSync = 1;
    QtalOptions qtal;
    // RSx modes: the RAD number; the software information ends in the model text.
    std::uint32_t rad = 4711;
    int factoryExitRefusals = 0; // requests to leave the factory mode refused before it leaves
    int rsxSectorEraseMs = 0;    // time the RSx flash takes to erase one 64 KB sector
    FaultOptions faults;
};

} // namespace modemsim
