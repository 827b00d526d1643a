/*
 * Boots the modem through a state machine that BootHandler steps through, returning when it must
 * wait for an answer. State 0 loads the first image and sends a sync block, state 3 waits for the
 * acknowledgement, and state 2 sends the next block and returns to 3. When an image has gone out,
 * currentBaud_ decides between loading the service image and moving to state 5, which starts it
 * and activates the service protocol. The boot objects are short-lived locals; the pages and the
 * sending position outlast them in shared state.
 */
#include "protocol/BootSerProtocol.h"

#include "protocol/PelkorSerProtocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/SerialVexa.h"
#include "protocol/Vexa.h"

namespace {

// The frame C, S, colon that starts the service image, as it goes on the wire.
constexpr std::uint8_t kStartServiceFrame[10] = {0x5E, 0x00, 0x00, 0x0A, 0x54, 0x43, 0x53, 0x3A, 0x2A, 0x0D};

bool LoadInto(boot& b, const std::string& path) {
    return b.LoadImage(path);
}

// The COM port's line control, as the boot protocol sees it.
class SerialVexaLine : public SerialLine {
public:
    explicit SerialVexaLine(SerialVexa& port) : port_(port) {}
    int Setup(const PortSettings& settings) override { return port_.Setup(settings); }
    bool SetLine(int baudRate, std::uint8_t parity, std::uint8_t byteSize, std::uint8_t stopBits) override {
        return port_.SetLine(baudRate, parity, byteSize, stopBits);
    }

private:
    SerialVexa& port_;
};

} // namespace

// serialLink_ is passed to the base before its own constructor has run, so the base constructor
// can bind it but must not use it. The class declares ownLine_ ahead of line_, which lets line_
// bind to *ownLine_.
BootSerProtocol::BootSerProtocol(SerialVexa& device, const std::string& directory,
                                 platform::WindowHandle owner)
    : Protocol(device, serialLink_, directory, "BOOTSER.RAM", kBootProtocol, owner),
      ownLine_(std::make_unique<SerialVexaLine>(device)), line_(*ownLine_), serialLink_(device, 500) {}

BootSerProtocol::BootSerProtocol(Vexa& device, SerialLine& line, const std::string& directory,
                                 platform::WindowHandle owner)
    : Protocol(device, serialLink_, directory, "BOOTSER.RAM", kBootProtocol, owner), line_(line),
      serialLink_(device, 500) {}

BootSerProtocol::~BootSerProtocol() {
    // The ring serves the whole program, so bytes left from this boot would reach the next
    // protocol that reads it.
    serialLink_.Ring().Clear();
    boot b;
    if (ProtocolState().pages.allocated) b.Release();
}

void BootSerProtocol::Pause(std::uint32_t ms) {
    platform::WaitDispatching(ms, device_.EventWindow());
}

void BootSerProtocol::FillReceiveBuffer() {
    serialLink_.Ring().Fill();
}

int BootSerProtocol::Boot(PelkorSerProtocol& service, platform::WindowHandle window) {
    // A return of 1 here means refused, with nothing changed: this protocol is not idle, or
    // service is of another kind.
    if (state_ != kIdle || service.Kind() != kServiceProtocol) return 1;
    Activate();
    SetOperationWindow(window);
    // Only the pointer is kept, so service must outlive the boot: its image path and its
    // activation are needed later.
    service_ = &service;
    blocksSent_ = 0;
    SetHandler([this] { BootHandler(); });
    Start();
    return result_;
}

bool BootSerProtocol::WriteBlock(const boot& b) {
    const int n = b.BlockLength();
    return device_.WriteBytes(b.Block(), n) == n;
}

void BootSerProtocol::BootHandler() {
    for (;;) {
        switch (state_) {
        case 0: {
            PostEvent(events::EV_PROGRESS_RESET);
            PostEvent(events::EV_BOOTING);
            boot b;
            if (!LoadInto(b, imagePath_)) {
                // A failed load with pages allocated is put down to the file, one without pages to
                // memory.
                Finish(ProtocolState().pages.allocated ? result::kFileError : result::kOutOfMemory);
                return;
            }
            progressLow_ = 0;
            progressHigh_ = b.UsedPages();
            progressCurrent_ = 0;
            if (!line_.Setup(PortSettings{})) {
                Finish(result::kProtocolError);
                return;
            }
            if (!line_.SetLine(kLoaderBaud, NOPARITY, 8, ONESTOPBIT)) {
                Finish(result::kProtocolError);
                return;
            }
            currentBaud_ = kLoaderBaud;
            // A stale 0xFE in the ring would pass for the answer to the sync block.
            serialLink_.Ring().Clear();
            b.SetSync();
            WriteBlock(b);
            state_ = 3;
            return;
        }
        case 3:
            // Until a full answer is in, the state stays 3 and the next call looks again.
            if (serialLink_.ReceiveBootAck(reply_) != 0) return;
            state_ = 2;
            continue;
        case 2: {
            boot b;
            if (b.NextBlock()) {
                WriteBlock(b);
                Progress(blocksSent_);
                ++blocksSent_;
                state_ = 3;
                return;
            }
            // The speed tells which image has just ended: at kImageBaud it was the service image,
            // at kLoaderBaud the loader.
            if (currentBaud_ == kImageBaud) {
                state_ = 5;
                continue;
            }
            // The loader image is in: start it and send the service image faster.
            Progress(blocksSent_);
            b.SetRun();
            WriteBlock(b);
            Pause(200);
            if (!line_.SetLine(kImageBaud, NOPARITY, 8, ONESTOPBIT)) {
                Finish(result::kProtocolError);
                return;
            }
            currentBaud_ = kImageBaud;
            Pause(200);
            // The loader's pages are given back before LoadInto takes pages for the service image.
            b.Release();
            if (!LoadInto(b, service_->ImagePath())) {
                Finish(ProtocolState().pages.allocated ? result::kFileError : result::kOutOfMemory);
                return;
            }
            blocksSent_ = 0;
            progressLow_ = 0;
            progressHigh_ = b.UsedPages();
            progressCurrent_ = 0;
            serialLink_.Ring().Clear();
            b.SetSync();
            WriteBlock(b);
            state_ = 3;
            PostEvent(events::EV_PREPARING);
            return;
        }
        case 5:
        case kFinishing: {
            boot b;
            // With a non-zero result_ the start is skipped and only the release of the pages below
            // remains.
            if (result_ == 0) {
                Progress(blocksSent_);
                b.SetRun();
                WriteBlock(b);
                if (!line_.SetLine(kLoaderBaud, NOPARITY, 8, ONESTOPBIT)) {
                    result_ = result::kProtocolError;
                } else {
                    b.Release();
                    Pause(500);
                    // This goes straight to the device and not through Link::Send, so the link has
                    // no record of it and Retry cannot repeat it.
                    device_.WriteBytes(kStartServiceFrame, sizeof kStartServiceFrame);
                    Pause(300);
                    device_.FlushDevice();
                    service_->Activate();
                }
            }
            // The successful path has already released the pages; this covers an error result and
            // a failed speed change.
            if (ProtocolState().pages.allocated) b.Release();
        }
            [[fallthrough]];
        default:
            EndOperation(5, true);
            return;
        }
    }
}
