#pragma once
// A modem on a COM port. Setup opens the port (exclusively) and starts a reader
// thread that turns line events into window messages for the event window:
// WM_COMMNOTIFY (wParam 0, lParam 4) when bytes arrived, WM_TIMER (0, 0) after
// kHeartbeatMs without an event -- the clock the protocols run their time-outs
// and retries on. Everything else runs on the user-interface thread.
//
// Transport failures during reads and writes are reported in message boxes
// (caption "Error", OK only); Setup reports by its result and ErrorFlags().
#include "platform/CommPort.h"
#include "protocol/PortSettings.h"
#include "protocol/Vexa.h"

#include <atomic>
#include <cstdint>
#include <thread>

class SerialVexa : public Vexa {
public:
    // ErrorFlags bits.
    static constexpr std::uint32_t kLineRefused = 0x40000; // the port refused the line settings
    static constexpr std::uint32_t kSetupFailed = 0x80000; // Setup failed

    static constexpr int kHeartbeatMs = 3000;        // reader cycle without events
    static constexpr int kDtrSettleMs = 500;         // wait after DTR changes
    static constexpr int kTransferWaitMs = 4000;     // longest wait of one read or write
    static constexpr std::int32_t kDataReceived = 4; // lParam of WM_COMMNOTIFY

    SerialVexa(platform::WindowHandle eventWindow, int eventTarget);
    ~SerialVexa() override;

    // Stores both sizes, clears ErrorFlags and forgets the port (which must be
    // closed already); returns 1. The port is opened by Setup.
    int OpenDevice(int bufferSize, int secondBufferSize) override;
    // Lowers DTR, purges, stops the reader and closes the port. 1 when the port was
    // closed already or closed cleanly, 0 when the device failed on the way.
    int CloseDevice() override;
    int IsCardOpen() override { return 0; }
    // Waits until the written bytes have left the port; returns 0.
    int FlushDevice() override;
    int SetTimeout(int) override { return 1; }
    // Reads what has arrived, at most count bytes; never waits for more.
    int ReadBytes(std::uint8_t* buffer, int count) override;
    // The number of bytes written; fewer than count is a failure.
    int WriteBytes(const std::uint8_t* buffer, int count) override;

    virtual int IsAvailable() { return 1; }
    // Opens the port when needed (and starts the reader), then applies the
    // settings. 1 on success, 0 on failure (see ErrorFlags()).
    virtual int Setup(const PortSettings& settings);

    // Bytes waiting in the receive queue.
    int BytesAvailable();
    // Changes the line of the open port; false (and the port closed) when refused.
    bool SetLine(int baudRate, std::uint8_t parity, std::uint8_t byteSize, std::uint8_t stopBits);
    int CurrentBaudRate();
    bool HasHandle() const { return port_.IsOpen(); }
    void SetPortNumber(int number) { portNumber_ = static_cast<std::uint32_t>(number); }
    int PortNumber() const { return static_cast<int>(portNumber_); }

    std::uint32_t ErrorFlags() const { return errorFlags_; }
    const PortSettings& Settings() const { return settings_; }
    int BufferSize() const { return bufferSize_; }
    int SecondBufferSize() const { return secondBufferSize_; }
    bool ReaderRunning() const { return readerRunning_.load() != 0; }
    // How many reader threads this object has started (one per opening of the port).
    int ReaderStartCount() const { return readerStarts_; }

    // Probes the operating mode of the attached modem; defined with the probe
    // (DetectMode.cpp). Uses the probe members below.
    int DetectMode();
    // Which stages DetectMode runs. The window runs every one in its order (over ten
    // seconds when nothing answers). A production line that watches its port for the
    // next modem, which comes in its boot loader, asks the boot loader and the
    // service image first, once (half a second): alone, or with every stage after
    // them when neither answers.
    enum class ProbeScope { Every, BootAndServiceFirst, BootAndServiceOnly };
    void SetProbeScope(ProbeScope scope) { probeScope_ = scope; }

protected:
    // Opens "COMn" (n = port number 1..9) exclusively, without reader thread.
    bool OpenPort();
    platform::CommPort& Port() { return port_; }
    void ReaderThread();
    // Shows a transport failure (caption "Error", OK only).
    static void ShowError(const char* text);
    // Set by the destructors before they close the device.
    bool destroying_ = false;

    std::atomic<int> readerRunning_{0};
    std::thread reader_;
    PortSettings settings_{};
    std::uint32_t errorFlags_ = 0;
    platform::CommPort port_;
    int bufferSize_ = 0;
    int secondBufferSize_ = 0;
    std::uint32_t portNumber_ = 0;

    // State of the operating-mode probe (DetectMode).
    static constexpr std::size_t kProbeBufferSize = 4097;
    std::uint8_t ackToggle_ = 1;
    std::uint8_t probeBuffer_[kProbeBufferSize] = {};
    std::uint32_t receivedCount_ = 0;
    std::uint32_t consumedCount_ = 0;
    bool tFrameSent_ = false;
    int detectedMode_ = 0;
    ProbeScope probeScope_ = ProbeScope::Every;

private:
    int readerStarts_ = 0;
};
