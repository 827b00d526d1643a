/*
 * Boots the card through a small state machine: step 0 writes the loader raw, steps 2 and 3
 * alternate between sending one image frame and waiting for its "IWM" reply, and the closing step
 * restarts the card and activates the service protocol. BootHandler returns to its caller only to
 * wait for a reply or when the operation ends; other step changes loop at once. The closing step
 * also serves kFinishing, where result_ decides whether the service is started.
 */
#include "protocol/pccard/BootProtocol.h"

#include "protocol/pccard/PelkorProtocol.h"
#include "protocol/pccard/RPZVexa.h"

#include <vector>

BootProtocol::BootProtocol(RPZVexa& device, const std::string& directory, platform::WindowHandle owner)
    : Protocol(device, cardLink_, directory, "BOOTPCM.RAM", kBootProtocol, owner), card_(device),
      cardLink_(device, 500) {}

BootProtocol::~BootProtocol() {
    image_.Close();
}

std::vector<std::uint8_t> BootProtocol::FinalBlock() {
    std::vector<std::uint8_t> b(kFinalBlock, 0);
    const std::uint8_t tail[] = {0xEA, 0x00, 0x00, 0x40, 0x00};
    std::copy(tail, tail + 5, b.end() - 5);
    return b;
}

int BootProtocol::Boot(PelkorProtocol& service, platform::WindowHandle window) {
    // A boot already running or a protocol of another kind is turned down with 1 before any state
    // changes.
    if (state_ != kIdle || service.Kind() != kServiceProtocol) return 1;
    Activate();
    SetOperationWindow(window);
    service_ = &service;
    SetHandler([this] { BootHandler(); });
    Start();
    return result_;
}

// Step 0: the loader's first frame, with the boot lines held. False when it ended the boot.
bool BootProtocol::SendLoader() {
    FirmwareReader loader;
    if (!loader.Open(imagePath_)) {
        Finish(result::kFileError);
        return false;
    }
    WM_Frame frame; // capacity 640: at most 632 bytes of the loader
    frame.SetSegment(0);
    loader.FillFromFile(frame);
    loader.Close();
    // An empty loader ends the boot here, before the card has been touched.
    if (frame.DataLength() <= 0) {
        Finish(result::kFileError);
        return false;
    }
    if (!card_.IsAvailable()) {
        Finish(result::kCardBusy);
        return false;
    }
    PortSettings settings;
    settings.accessPath = 1;
    if (!card_.Setup(settings)) {
        Finish(result::kProtocolError);
        return false;
    }
    // The boot lines must be set before the loader bytes go out; FinishCardBoot then clears
    // kBootControlB and waits for the card to report ready.
    card_.BeginCardBoot();
    // Zeros and loader go out in one write: with a full frame that is 64 + 632 = 696 bytes.
    std::vector<std::uint8_t> block(kLeadingZeros, 0);
    block.insert(block.end(), frame.Data(), frame.Data() + frame.DataLength());
    card_.WriteBytes(block.data(), static_cast<int>(block.size()));
    card_.FinishCardBoot();
    return true;
}

void BootProtocol::BootHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            PostEvent(events::EV_PROGRESS_RESET);
            PostEvent(events::EV_BOOTING);
            if (!SendLoader()) return;
            if (!image_.Open(service_->ImagePath())) {
                Finish(result::kFileError);
                return;
            }
            PostEvent(events::EV_PREPARING);
            progressLow_ = 0;
            progressHigh_ = static_cast<int>(std::min<long>(image_.Size(), 0x7FFFFFFF));
            progressCurrent_ = 0;
            segment_ = 0;
            state_ = 2;
            continue;
        case 2: {
            WM_Frame frame;
            frame.SetCapacity(kImageFrameCapacity);
            frame.SetSegment(segment_);
            const FirmwareReader::Fill f = image_.FillFromFile(frame);
            Progress(static_cast<int>(std::min<long>(image_.Position(), 0x7FFFFFFF)));
            // Only an empty frame at the end finishes the image; an End that still brought data is
            // sent like any other frame. ReadToEnd then separates a complete image from one that
            // broke off, which must not be started.
            if (f == FirmwareReader::Fill::End && frame.DataLength() == 0) {
                if (!image_.ReadToEnd()) {
                    Finish(result::kFileError);
                    return;
                }
                image_.Close();
                state_ = 5;
                continue;
            }
            // Taken back from the frame, so the next one continues from the value the fill left
            // there.
            segment_ = frame.Segment();
            if (link_.Send(frame) != 0) {
                Finish(result::kProtocolError);
                return;
            }
            state_ = 3;
            return;
        }
        case 3:
            // Frames without the "IWM" prefix are dropped. When nothing more can be received the
            // state stays 3, so the next call resumes waiting here.
            for (;;) {
                if (link_.Receive(reply_) != 0) return;
                if (reply_.HasPrefix("IWM")) break;
            }
            state_ = 2;
            continue;
        case 5:
        case kFinishing: {
            image_.Close();
            card_.ReleaseBootLine();
            // After a failure the boot line is only set and cleared again; after success the final
            // block must go out between those two steps, and the service is activated last.
            if (result_ != 0) {
                card_.FinishCardBoot();
            } else {
                const std::vector<std::uint8_t> block = FinalBlock();
                card_.WriteBytes(block.data(), static_cast<int>(block.size()));
                card_.FinishCardBoot();
                service_->Activate();
            }
        }
            [[fallthrough]];
        default:
            EndOperation(5, true);
            return;
        }
    }
}
