#pragma once
// Boots a serial modem waiting in its boot loader: the loader image at 19200 baud,
// then the service image at 38400 baud, each sent page by page with an answer per
// block; then the service image is started and the service protocol takes over.
#include "protocol/BootImage.h"
#include "protocol/Link.h"
#include "protocol/PelkorFrame.h"
#include "protocol/Protocol.h"
#include "protocol/SerialLine.h"

#include <memory>

class PelkorSerProtocol;
class SerialVexa;

class BootSerProtocol : public Protocol {
public:
    static constexpr int kLoaderBaud = 19200;
    static constexpr int kImageBaud = 38400;

    // On a COM port: the port's own line control.
    BootSerProtocol(SerialVexa& device, const std::string& directory, platform::WindowHandle owner);
    // On any device with a separate line control.
    BootSerProtocol(Vexa& device, SerialLine& line, const std::string& directory,
                    platform::WindowHandle owner);
    ~BootSerProtocol() override;

    int Boot(PelkorSerProtocol& service, platform::WindowHandle window);

    int BlocksSent() const { return blocksSent_; }

protected:
    void FillReceiveBuffer() override;

private:
    void BootHandler();
    bool WriteBlock(const boot& b);
    void LoadFailed();
    // The boot's fixed pauses: the windows go on painting, this protocol's own
    // events wait until the pause is over.
    void Pause(std::uint32_t ms);

    std::unique_ptr<SerialLine> ownLine_;
    SerialLine& line_;
    SerialPelkorLink serialLink_;
    PelkorFrame reply_;
    PelkorSerProtocol* service_ = nullptr;
    int blocksSent_ = 0;
    int currentBaud_ = 0;
};
