// The operating-mode probe of a modem on a COM port.
//
// Order: the RSx binary-protocol library is asked first whether the modem sits in
// its factory mode (and takes it out); then the QTAL stage at 9600 7E1, which also
// recognises the RSx download modes; then up to six passes of the boot-loader
// probe at 19200, the service-image probe at 19200 and the fast-loader probe at
// 38400. With a probe scope other than Every (SerialVexa.h), one boot-loader and
// one service-image probe come before all of them. The port is always closed on
// return.
#include "binprotocol/binprotocol.h"
#include "platform/DispatchingWaits.h"
#include "platform/Messages.h"
#include "protocol/QtalReplyParser.h"
#include "protocol/SerialVexa.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int kQtalSilenceMs = 4000;  // the QTAL stage ends after this much silence
constexpr int kProbeReplyMs = 250;    // wait for the boot and service probes' answers
constexpr int kFastProbeReplyMs = 50; // wait of one fast-loader attempt
constexpr int kFastProbeAttempts = 20;
constexpr int kProbePasses = 6;
constexpr int kFactoryExitPauseMs = 500;
// A modem that never leaves its factory mode must not hang the program: the
// library is asked this many times (about 15 seconds), then the probe goes on.
constexpr int kFactoryExitAttempts = 30;

// The probe runs on the window's thread: its waits let the window go on (paint,
// take the user's clicks) in slices of this length. This device's own messages wait.
constexpr int kDispatchSliceMs = 20;

// Waits for a comm event up to timeoutMs, handling the window's messages meanwhile.
platform::CommPort::WaitResult WaitEventDispatching(platform::CommPort& port, std::uint32_t& events,
                                                    int timeoutMs, platform::WindowHandle held) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        const int slice = static_cast<int>(std::clamp<long long>(left, 0, kDispatchSliceMs));
        const auto r = port.WaitEvent(events, slice);
        if (r != platform::CommPort::WaitResult::Timeout || left <= kDispatchSliceMs) return r;
        platform::WaitDispatching(0, held);
    }
}

const std::uint8_t kBootSync[2] = {0xFE, 0xFB};
const std::uint8_t kServiceFrame[10] = {0x5E, 0x00, 0x00, 0x0A, 0x54, 0x43, 0x53, 0x3A, 0x2A, 0x0D};

} // namespace

int SerialVexa::DetectMode() {
    detectedMode_ = 0;
    receivedCount_ = 0;
    consumedCount_ = 0;
    tFrameSent_ = false;
    ackToggle_ = 1;
    QtalReplyParser parser([this](std::string_view frame) {
        WriteBytes(reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<int>(frame.size()));
    });
    parser.Reset();

    auto probe = [this](int baud, const std::uint8_t* frame, int length, int replyMs, int expect,
                        std::uint8_t firstByte) {
        if (HasHandle()) {
            port_.Purge(true, true);
            if (!SetLine(baud, 0, 8, 0)) CloseDevice();
        }
        if (WriteBytes(frame, length) != length) return false;
        platform::WaitDispatching(static_cast<std::uint32_t>(replyMs), EventWindow());
        std::uint8_t reply[10] = {};
        int got = ReadBytes(reply, expect == 2 ? 2 : 10);
        return got == expect && reply[0] == firstByte;
    };

    // The line's look at its port: the boot loader and the service image first.
    if (probeScope_ != ProbeScope::Every) {
        if (!OpenPort()) return detectedMode_ = 0;
        if (probe(19200, kBootSync, 2, kProbeReplyMs, 2, 0xFE)) {
            CloseDevice();
            return detectedMode_ = 1;
        }
        if (probe(19200, kServiceFrame, 10, kProbeReplyMs, 3, '^')) {
            CloseDevice();
            return detectedMode_ = 2;
        }
        CloseDevice();
        if (probeScope_ == ProbeScope::BootAndServiceOnly) return detectedMode_ = 3;
    }

    // An RSx modem in factory mode is taken out of it before anything else. The
    // library's waits let the window go on; this device's messages wait.
    platform::DispatchingWaits dispatching(EventWindow());
    if (Open(static_cast<int>(portNumber_))) {
        std::uint8_t flag = 0;
        if (CheckModemMode(&flag) && flag == 1) {
            for (int attempt = 0; attempt < kFactoryExitAttempts; ++attempt) {
                bool left = ExitFactoryMode();
                platform::WaitDispatching(kFactoryExitPauseMs, EventWindow());
                if (left) break;
            }
        }
        Close();
    }

    if (!OpenPort()) return detectedMode_ = 0;

    platform::LineSettings line;
    port_.GetLine(line);
    char description[32];
    std::snprintf(description, sizeof description, "COM%u:9600,e,7,1",
                  static_cast<unsigned>(portNumber_ % 10));
    platform::BuildLineSettings(description, line);
    port_.SetLine(line);
    port_.SetEventMask(platform::EV_RXCHAR);

    WriteBytes(reinterpret_cast<const std::uint8_t*>(QtalReplyParser::kProbeFrame.data()),
               static_cast<int>(QtalReplyParser::kProbeFrame.size()));

    // QTAL stage: every event restarts the silence time-out.
    bool answered = false;
    while (!answered) {
        std::uint32_t events = 0;
        auto wait = WaitEventDispatching(port_, events, kQtalSilenceMs, EventWindow());
        if (wait != platform::CommPort::WaitResult::Event) break; // silence, or the device failed
        if (!(events & platform::EV_RXCHAR)) continue;
        int n = BytesAvailable();
        if (n <= 0) continue;
        std::uint8_t chunk[512];
        bool overflow = false;
        while (n > 0) {
            int got = ReadBytes(chunk, std::min<int>(n, sizeof chunk));
            if (got <= 0) break;
            if (!parser.Append(chunk, static_cast<std::size_t>(got))) overflow = true;
            n -= got;
        }
        receivedCount_ = static_cast<std::uint32_t>(parser.Received());
        // Every complete frame waiting in the buffer is handled, not just the
        // first: a modem may send several in one burst.
        for (;;) {
            const std::size_t before = parser.Consumed();
            int result = parser.Parse();
            if (result == QtalReplyParser::Handled) {
                parser.SendAck();
                if (parser.Consumed() < parser.Received()) continue;
            } else if (result == QtalReplyParser::Undecided) {
                // A control frame ("^?x") was taken and more bytes wait behind it:
                // they may already hold the decisive reply.
                if (parser.Consumed() != before && parser.Consumed() < parser.Received()) continue;
            } else if (result == QtalReplyParser::ErrorFrame) {
                parser.SendAck();
                CloseDevice();
                detectedMode_ = 5;
                answered = true;
            } else if (result == QtalReplyParser::ConfigDownload) {
                CloseDevice();
                detectedMode_ = 6;
                answered = true;
            } else if (result == QtalReplyParser::FirmwareDownload) {
                CloseDevice();
                detectedMode_ = 7;
                answered = true;
            }
            break;
        }
        consumedCount_ = static_cast<std::uint32_t>(parser.Consumed());
        tFrameSent_ = parser.TFrameSent();
        // A modem that fills the whole probe buffer without a decisive answer is
        // not answering the probe: the stage ends.
        if (!answered && overflow) break;
    }
    if (answered) return detectedMode_;

    for (int pass = 0; pass < kProbePasses && detectedMode_ == 0; ++pass) {
        if (probe(19200, kBootSync, 2, kProbeReplyMs, 2, 0xFE)) {
            CloseDevice();
            detectedMode_ = 1;
            break;
        }
        if (probe(19200, kServiceFrame, 10, kProbeReplyMs, 3, '^')) {
            CloseDevice();
            detectedMode_ = 2;
            break;
        }
        if (HasHandle()) {
            port_.Purge(true, true);
            if (!SetLine(38400, 0, 8, 0)) CloseDevice();
        }
        for (int attempt = 0; attempt < kFastProbeAttempts; ++attempt) {
            if (WriteBytes(kBootSync, 2) != 2) continue;
            platform::WaitDispatching(kFastProbeReplyMs, EventWindow());
            std::uint8_t reply[2] = {};
            if (ReadBytes(reply, 2) == 2 && reply[0] == 0xFE) {
                CloseDevice();
                detectedMode_ = 4;
            }
        }
    }
    if (detectedMode_ == 0) {
        detectedMode_ = 3;
        CloseDevice();
    }
    return detectedMode_;
}
