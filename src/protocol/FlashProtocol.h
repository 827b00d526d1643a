#pragma once
// A firmware download request: names the firmware file. It runs no handler of its
// own; the service protocol reads its path and activates it after a download.
#include "protocol/Link.h"
#include "protocol/Protocol.h"

class FlashProtocol : public Protocol {
public:
    FlashProtocol(Vexa& device, const std::string& directory, const std::string& fileName, int number,
                  platform::WindowHandle owner);

    int Number() const { return number_; }

private:
    Link plainLink_;
    int number_;
};
