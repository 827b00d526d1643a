#pragma once
// The simulated modem on a pseudo-terminal, for tests (in-process) and for the
// quarnel-modemsim program.
//
// In-process use:
//
//     modemsim::SimOptions options;            // SimOptions.h: mode, model, faults, ...
//     options.mode = modemsim::SimMode::BootLoader;
//     modemsim::Simulator sim(options);
//     ASSERT_TRUE(sim.Start());                // creates the pty and the modem's thread
//     std::string dev = sim.SlavePath();       // open this as the modem's serial port
//     ... run the host side against dev ...
//     EXPECT_EQ(sim.Mode(), modemsim::SimMode::Service);
//     EXPECT_EQ(sim.LoadedPages(2).size(), ...);      // pages of the service image
//     EXPECT_EQ(sim.ReadMemory(0x22000, 16), ...);    // flash contents
//     sim.Stop();                              // also done by the destructor
//
// The modem judges the host's line setting by the baud rate the host set on the
// pseudo-terminal (a pty carries no parity or data bits): bytes sent at a rate its
// current mode does not listen at are received as a UART at the other rate would
// (merged, split, corrupted), and its replies reach a host at another rate garbled
// the same way. Boot loader stage 1 listens at 19200, stage 2 and the fast loader at
// 38400, the service image at 19200, the QTAL firmware at 9600, and the RSx modes
// at the binary protocol's current rate (9600 at first, the rate the host switched
// to after a rate change).
//
// RSx modes (rsxconfig, rsxfirmware, rsxfactory) keep their own memory, separate
// from the flash above: RAD number, software information (last field: the model
// option), volume A, the firmware store and a 2 MB flash with the Java area at
// 0x100000. The Rsx* accessors read it (empty before an RSx mode ran):
//
//     options.mode = modemsim::SimMode::RsxFactory;   // left on the host's request
//     options.factoryExitRefusals = 2;                // after two refusals
//     ... the host stores a configuration ...
//     EXPECT_EQ(sim.RsxVolumeA(), expected);
//     EXPECT_EQ(sim.RsxFlashRead(0x100000, 4), ...);
//
// QTAL mode: Record().qtalReceived lists the host's frames and acknowledgements;
// SimOptions::qtal shapes the answer to the mode probe.
//
// Like a real port, the line starts empty whenever the host opens it: replies the
// host left unread when it closed the line are dropped.
//
// Start() builds the sample volumes with the volume engine on the calling thread.
// Every accessor is thread-safe; the modem's thread works under the same lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostLine.h"
#include "LineCodec.h"
#include "ModemEngine.h"
#include "ModemMemory.h"
#include "SimOptions.h"
#include "SimRecord.h"

namespace binprotocol {
class BinPeer;
}

namespace modemsim {

class Simulator {
public:
    explicit Simulator(SimOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Lays out the memory (or loads the state file), creates the pseudo-terminal and
    // starts the modem; a simulator starts once. False (with a message in error)
    // when that fails.
    bool Start(std::string* error = nullptr);
    // Stops the modem's thread, saves the state file if one is set, closes the pty.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // Device name of the pty's slave side: the host opens this as its serial port.
    std::string SlavePath() const { return slavePath_; }
    // True when the modem keeps the line rate (SimOptions::pace); otherwise it takes
    // and sends the bytes as fast as the pseudo-terminal carries them.
    bool Paced() const { return pace_; }

    SimMode Mode() const;
    int BootStage() const; // 1 or 2 in the boot loader, else 0
    // Restarts the modem in a mode (stage 2 of the boot loader: its second stage).
    void SetMode(SimMode mode, int stage = 1);
    // Switches the modem off and on: with the programming adapter in place it comes
    // up in its boot loader (memory is kept, anything in RAM is lost).
    void PowerCycle() { SetMode(SimMode::BootLoader, 1); }
    // Waits until the modem is in the mode; false after the time-out.
    bool WaitForMode(SimMode mode, std::chrono::milliseconds timeout) const;
    // Waits until pred(record) holds; false after the time-out.
    bool WaitFor(const std::function<bool(const SimRecord&)>& pred, std::chrono::milliseconds timeout) const;

    // A production line's port: the modem is taken away (the line stays empty), and
    // a different one (identity, memory, faults from the options; the line's pacing
    // stays as it was) is put on in its place (SimulatorSwap.cpp).
    void TakeModemAway();
    bool PutModem(const SimOptions& options, std::string* error = nullptr);

    // Faults apply from now on; their reply and command counters start again at 0.
    void SetFaults(const FaultOptions& faults);

    // The modem's memory.
    Bytes ReadMemory(std::uint32_t address, std::size_t n) const;
    void WriteMemory(std::uint32_t address, const Bytes& data);
    Bytes Flash() const;
    Bytes VolumeA() const { return ReadMemory(kVolumeAAddress, kVolumeASize); }
    Bytes VolumeB() const { return ReadMemory(kVolumeBAddress, kVolumeBSize); }

    // What the modem received and did.
    SimRecord Record() const;
    // SimRecord::firstReplyAt and firstBootPageAt of the modem on the line, without
    // copying the whole record.
    std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> FirstMoments() const;
    void ClearRecord();
    // Pages (absolute page number -> 256 bytes) of the latest image loaded in a boot stage.
    std::map<int, std::array<std::uint8_t, 256>> LoadedPages(int stage) const;

    // The RSx memory (see above); empty, 0 or "" before an RSx mode ran.
    Bytes RsxFlash() const;
    Bytes RsxFlashRead(std::uint32_t address, std::size_t n) const;
    Bytes RsxVolumeA() const;
    Bytes RsxFirmware() const; // the image last accepted
    std::uint32_t RsxRad() const;
    std::string RsxSwInfo() const;
    std::uint32_t RsxConfigStores() const;
    int RsxRate() const; // rate the RSx side listens at; 0 before an RSx mode ran
    // Runs fn on the RSx side (made if needed) under the simulator's lock, e.g. to
    // preset its flash.
    void WithRsx(const std::function<void(binprotocol::BinPeer&)>& fn);

    // Baud rate the host has set on the line (0 when unknown).
    int HostBaud() const;

private:
    void Run();
    void HostOpenedOrClosed();
    // What became of the replies on the line (SimRecord::replies' fate): the host
    // read from its port, emptied its input, or closed it.
    void HostRead();
    void HostPurged();
    void RepliesLeftTheLine(ReplyFate fate);
    // Writes what the modem sends at modemBaud, as a host UART at its own rate sees it.
    void WriteLine(const Bytes& bytes, int modemBaud);
    // With pacing: hands the host's bytes to the modem as they would arrive on the
    // line. Called and returns with the lock held; false when the simulator stops.
    bool ReceivePaced(std::unique_lock<std::mutex>& lock, const std::uint8_t* data, std::size_t n, int sentAt);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ModemEngine engine_;
    bool pace_ = false;

    int masterFd_ = -1;
    int slaveFd_ = -1;
    int watchFd_ = -1; // notices the host opening and closing the line
    std::string slavePath_;
    int previousBaud_ = 0;
    // With pacing: slices of this length cross the line together.
    static constexpr double kPaceSliceSeconds = 0.004;
    std::chrono::steady_clock::time_point rxLineFree_{}; // with pacing: when the host's last byte has arrived
    std::chrono::steady_clock::time_point txLineFree_{}; // with pacing: when the modem's last byte has arrived
    HostLineWatch hostLine_;  // with pacing: at which rate the host's bytes went
    DeliverySlicer delivery_; // the host port's latency timer
    bool heardHost_ = false;  // the host sent something since the modem last did
    // The replies still waiting in the host's port: index in SimRecord::replies and
    // their place in the stream of bytes written to the line.
    struct OnTheLine {
        std::size_t index;
        std::uint64_t end;
    };
    std::deque<OnTheLine> onTheLine_;
    std::uint64_t lineWritten_ = 0;  // bytes written to the line so far
    std::size_t repliesTracked_ = 0; // entries of SimRecord::replies seen so far
    int hostOpen_ = 0;               // the host's descriptors open on the line
    bool stop_ = false;
    bool started_ = false;
    std::thread thread_;
};

} // namespace modemsim
