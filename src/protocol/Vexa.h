#pragma once
// The abstract modem device every transport talks to: a COM port (SerialVexa) or
// the PC card (RPZVexa). Links read and write raw bytes through it; the device
// turns line events into window messages for its event window.
#include "platform/Messages.h"

#include <atomic>
#include <cstdint>

class Vexa {
public:
    explicit Vexa(platform::WindowHandle eventWindow) : eventWindow_(eventWindow) {}
    virtual ~Vexa() = default;
    Vexa(const Vexa&) = delete;
    Vexa& operator=(const Vexa&) = delete;

    virtual int OpenDevice(int bufferSize, int secondBufferSize) = 0;
    virtual int CloseDevice() = 0;
    virtual int IsCardOpen() = 0;
    virtual int FlushDevice() = 0;
    virtual int SetTimeout(int milliseconds) = 0;
    virtual int SetEventTarget(int value) {
        eventTarget_ = value;
        return 1;
    }
    // Number of bytes read, 0..count; never waits for bytes that have not arrived.
    virtual int ReadBytes(std::uint8_t* buffer, int count) = 0;
    // Number of bytes written; a shortfall is a failure.
    virtual int WriteBytes(const std::uint8_t* buffer, int count) = 0;
    // Hands over (and clears) the errors the device's driver recorded; a COM port's driver
    // records none.
    virtual void TakeErrorLevel(std::uint32_t& out) { out = 0; }

    platform::WindowHandle EventWindow() const { return eventWindow_; }
    void SetEventWindow(platform::WindowHandle w) { eventWindow_ = w; }
    std::int32_t EventTarget() const { return eventTarget_; }

protected:
    // Read by the device's own threads (the serial reader) while the owner may change it.
    std::atomic<platform::WindowHandle> eventWindow_;
    std::int32_t eventTarget_ = 0;
};
