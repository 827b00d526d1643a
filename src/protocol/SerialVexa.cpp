#include "protocol/SerialVexa.h"

#include "platform/Desktop.h"
#include "platform/DispatchingWaits.h"
#include "platform/Messages.h"

#include <cstdio>
#include <string>

using platform::CommPort;
using platform::LineSettings;

namespace {

// "COMn" followed by the line description the port starts out with.
std::string Description(std::uint32_t portNumber) {
    char text[32];
    std::snprintf(text, sizeof text, "COM%u", static_cast<unsigned>(portNumber % 10));
    return std::string(text) + ":9600,n,8,1";
}

} // namespace

SerialVexa::SerialVexa(platform::WindowHandle eventWindow, int eventTarget) : Vexa(eventWindow) {
    eventTarget_ = eventTarget;
    settings_ = PortSettings{};
    errorFlags_ = 0;
}

SerialVexa::~SerialVexa() {
    destroying_ = true;
    CloseDevice();
}

void SerialVexa::ShowError(const char* text) {
    // Posted, not shown here: the reader thread must never wait for the user,
    // and the UI thread may be waiting for the reader to end.
    platform::PostMessageBox(text, std::string("Error"), platform::MB_OK);
}

int SerialVexa::OpenDevice(int bufferSize, int secondBufferSize) {
    bufferSize_ = bufferSize;
    secondBufferSize_ = secondBufferSize;
    errorFlags_ = 0;
    return 1;
}

bool SerialVexa::OpenPort() {
    if (port_.IsOpen()) return true;
    if (portNumber_ == 0 || portNumber_ >= 10) return false;
    return port_.Open("COM" + std::to_string(portNumber_));
}

int SerialVexa::CloseDevice() {
    if (!port_.IsOpen()) return 1;
    port_.SetDtr(false);
    // The window keeps painting meanwhile (this device's own events wait), except
    // while the device is being destroyed: nothing may reach it then.
    if (destroying_)
        platform::SleepMs(kDtrSettleMs);
    else
        platform::WaitDispatching(kDtrSettleMs, EventWindow());
    int result = port_.Purge(true, true) ? 1 : 0;
    if (readerRunning_.load() == 1) {
        readerRunning_ = 0;
        port_.SetEventMask(0); // ends the reader's pending wait
        if (reader_.joinable()) reader_.join();
    }
    if (!port_.Close()) result = 0;
    return result;
}

int SerialVexa::Setup(const PortSettings& settings) {
    // Its change of line waits for the bytes still on the line, as SetLine does.
    platform::DispatchingWaits dispatching(EventWindow());
    if (!port_.IsOpen()) {
        if (!OpenPort()) return 0;
        LineSettings line;
        port_.GetLine(line);
        if (platform::BuildLineSettings(Description(portNumber_), line)) port_.SetLine(line);
        // The reader waits on the default events until the mask below is set.
        port_.SetEventMask(platform::EV_RXCHAR | platform::EV_TXEMPTY | platform::EV_ERR);
        readerRunning_ = 1;
        ++readerStarts_;
        reader_ = std::thread([this] { ReaderThread(); });
    }
    errorFlags_ = 0;
    settings_ = settings;

    LineSettings line;
    port_.GetLine(line);
    platform::BuildLineSettings(Description(portNumber_), line);
    line.baudRate = settings.baudRate;
    line.byteSize = settings.byteSize;
    line.parity = settings.parity;
    line.stopBits = settings.stopBits;
    line.eventChar = settings.eventChar;
    if (!port_.SetLine(line)) {
        CloseDevice();
        errorFlags_ |= kLineRefused;
        return 0;
    }
    std::uint32_t mask = settings.eventChar != 0
                             ? (platform::EV_RXCHAR | platform::EV_RXFLAG | platform::EV_TXEMPTY)
                             : (platform::EV_RXCHAR | platform::EV_TXEMPTY | platform::EV_ERR);
    bool maskSet = port_.SetEventMask(mask);
    port_.SetDtr(true);
    // The window keeps painting meanwhile; this device's own events wait.
    platform::WaitDispatching(kDtrSettleMs, EventWindow());
    if (!maskSet) {
        CloseDevice();
        errorFlags_ |= kSetupFailed;
    }
    if (errorFlags_ != 0) {
        errorFlags_ |= kSetupFailed;
        return 0;
    }
    port_.Purge(true, true);
    return 1;
}

int SerialVexa::FlushDevice() {
    // The drain waits for the line by count; the window keeps painting meanwhile
    // and this device's own events wait.
    platform::DispatchingWaits dispatching(EventWindow());
    if (port_.IsOpen()) port_.Drain(kTransferWaitMs);
    return 0;
}

int SerialVexa::ReadBytes(std::uint8_t* buffer, int count) {
    if (!port_.IsOpen() || !buffer || count <= 0) return 0;
    int queued = port_.BytesInQueue();
    if (queued <= 0) return 0; // never wait for bytes that have not arrived
    if (count > queued) count = queued;
    int n = port_.Read(buffer, count, kTransferWaitMs);
    if (n < 0) {
        ShowError("ReadFile error");
        return 0;
    }
    return n;
}

int SerialVexa::WriteBytes(const std::uint8_t* buffer, int count) {
    if (!port_.IsOpen() || !buffer || count <= 0) return 0;
    int n = port_.Write(buffer, count, kTransferWaitMs);
    if (n < 0) return 0; // refused at once: nothing went out
    if (n < count) ShowError("WaitForSingleObject Timeout");
    return n;
}

bool SerialVexa::SetLine(int baudRate, std::uint8_t parity, std::uint8_t byteSize, std::uint8_t stopBits) {
    // A change of rate first waits for the bytes still on the line; the window
    // keeps painting meanwhile and this device's own events wait.
    platform::DispatchingWaits dispatching(EventWindow());
    LineSettings line;
    if (!port_.GetLine(line)) CloseDevice();
    line.baudRate = baudRate > 0 ? static_cast<std::uint32_t>(baudRate) : 0;
    line.parity = parity;
    line.byteSize = byteSize;
    line.stopBits = stopBits;
    if (!port_.SetLine(line)) {
        CloseDevice();
        errorFlags_ |= kLineRefused;
        return false;
    }
    return true;
}

int SerialVexa::BytesAvailable() {
    if (!port_.IsOpen()) return 0;
    int n = port_.BytesInQueue();
    return n > 0 ? n : 0;
}

int SerialVexa::CurrentBaudRate() {
    return static_cast<int>(port_.CurrentBaudRate());
}

void SerialVexa::ReaderThread() {
    while (readerRunning_.load() == 1) {
        std::uint32_t events = 0;
        switch (port_.WaitEvent(events, kHeartbeatMs)) {
        case CommPort::WaitResult::Event:
            if (events & platform::EV_RXCHAR)
                platform::PostMessage(eventWindow_, platform::WM_COMMNOTIFY, 0, kDataReceived);
            break;
        case CommPort::WaitResult::Timeout:
            platform::PostMessage(eventWindow_, platform::WM_TIMER, 0, 0);
            break;
        case CommPort::WaitResult::Failed:
            // Reported once; the port then stays silent and the heartbeat goes on,
            // so the running protocol ends by its own time-outs.
            ShowError("Serial error");
            break;
        }
    }
}
