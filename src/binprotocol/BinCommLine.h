#pragma once
// The library's line: a BinLine over the platform's comm port.
#include "binprotocol/BinHost.h"
#include "platform/CommPort.h"

namespace binprotocol {

class BinCommLine : public BinLine {
public:
    // Opens "COMn" at 9600 baud, 8N1, and forgets anything waiting.
    bool Open(int portNumber);
    bool Close();

    bool Write(std::span<const std::uint8_t> bytes) override;
    int Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeoutMs) override;
    bool SetRate(std::uint32_t baud) override;
    void Drain() override;
    void Purge() override;
    bool Tracing() const override;
    void MarkFrame(bool sent, const std::string& what) override;

private:
    platform::CommPort port_;
};

} // namespace binprotocol
