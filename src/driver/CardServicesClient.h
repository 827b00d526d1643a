// RPZVDD95: the driver's Card Services client (registration, card search, event callback).
#pragma once

#include "driver/DriverTypes.h"
#include "driver/KernelServices.h"

#include <array>
#include <cstdint>

namespace rpzvdd {

// Receives card events that passed the client-data check.
class CardEventHandler {
public:
    virtual ~CardEventHandler() = default;
    virtual std::uint16_t OnCardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info) = 0;
};

using CardRecord = std::array<std::uint8_t, kCardRecordSize>;

class CardServicesClient : public CardEventSink, public RegsCallbackTarget {
public:
    enum RegistrationState : std::uint8_t {
        NotRegistered = 0,
        Registered = 1,
        Completed = 2,
        Registering = 3
    };

    CardServicesClient(KernelServices& kernel, CardEventHandler& handler, std::uint16_t minimumLevel,
                       const char* clientName, const char* vendorText);
    ~CardServicesClient() override;
    CardServicesClient(const CardServicesClient&) = delete;
    CardServicesClient& operator=(const CardServicesClient&) = delete;

    bool RegisterClient(std::uint16_t eventMask);
    void DeregisterClient();
    // Searches socket `socket` (0xFFFF: every socket of the range). When Card Services is present the
    // record is cleared first and, for a found card, filled in.
    bool FindCard(std::uint16_t socket, CardRecord& record);

    bool Present() const { return present_; }
    int Binding() const { return binding_; }
    std::uint16_t ClientHandle() const { return clientHandle_; }
    std::uint16_t Revision() const { return revision_; }
    std::uint16_t Level() const { return level_; }
    std::uint32_t FirstSocket() const { return firstSocket_; }
    std::uint32_t LastSocket() const { return lastSocket_; }
    const char* VendorString() const { return vendor_.data(); }
    std::uint16_t ManufacturerCode() const { return manufCode_; }
    std::uint16_t ManufacturerInfo() const { return manufInfo_; }
    RegistrationState State() const { return state_; }
    const char* ClientName() const { return clientName_; }
    const char* VendorText() const { return vendorText_; }
    std::uint32_t ClientData() const { return clientData_; }

    // 32-bit binding callback.
    std::uint16_t CardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info,
                            std::uint16_t clientData) override;
    // V86 binding callback: AL event, CX socket, DX info, DI client-data word; AX result.
    void Callback(ClientRegs& regs) override;

private:
    std::uint16_t Call(std::uint8_t function, std::uint16_t& handle, bool withCallback, std::uint8_t* packet,
                       std::uint16_t length);

    KernelServices& kernel_;
    CardEventHandler& handler_;
    const char* clientName_;
    const char* vendorText_;
    int binding_ = 1;
    std::uint16_t clientHandle_ = 0;
    bool present_ = false;
    std::uint16_t revision_ = 0, level_ = 0;
    std::uint32_t firstSocket_ = 1, lastSocket_ = 0; // empty range
    std::array<char, csinfo::kVendorField + 1> vendor_{};
    std::uint16_t manufCode_ = 0, manufInfo_ = 0;
    RegistrationState state_ = NotRegistered;
    std::uint32_t clientData_ = 0;
    std::uint16_t v86CbSeg_ = 0, v86CbOff_ = 0;
    bool v86Cb_ = false;
};

} // namespace rpzvdd
