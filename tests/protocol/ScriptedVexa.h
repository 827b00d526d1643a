#pragma once
// Test doubles for the protocol tests: a device that queues the bytes a test feeds
// it (and tells its event window, as the serial reader does), records every write,
// and can answer writes through a script; and a window that records messages.
#include "platform/Messages.h"
#include "protocol/SerialLine.h"
#include "protocol/Vexa.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A serial packet built independently of the link code: '^', 0, length, XOR, text, XOR, CR.
inline Bytes SerialPacket(const std::string& text) {
    const int L = static_cast<int>(text.size()) + 7;
    Bytes p = {0x5E, 0x00, static_cast<std::uint8_t>(L >> 8), static_cast<std::uint8_t>(L & 0xFF)};
    p.push_back(static_cast<std::uint8_t>(p[0] ^ p[1] ^ p[2] ^ p[3]));
    std::uint8_t x = 0;
    for (char c : text) {
        p.push_back(static_cast<std::uint8_t>(c));
        x ^= static_cast<std::uint8_t>(c);
    }
    p.push_back(x);
    p.push_back(0x0D);
    return p;
}

// The frame text inside one written serial packet (empty when it is not one).
inline std::string PacketText(const Bytes& p) {
    if (p.size() < 7 || p[0] != 0x5E || p[1] != 0) return {};
    const std::size_t L = static_cast<std::size_t>(p[2]) * 256 + p[3];
    if (L != p.size()) return {};
    return std::string(p.begin() + 5, p.begin() + static_cast<long>(L) - 2);
}

class ScriptedVexa : public Vexa, public SerialLine {
public:
    explicit ScriptedVexa(platform::WindowHandle eventWindow) : Vexa(eventWindow) {}

    int OpenDevice(int, int) override { return 1; }
    int CloseDevice() override { return 1; }
    int IsCardOpen() override { return 0; }
    int FlushDevice() override {
        ++flushes;
        return 0;
    }
    int SetTimeout(int ms) override {
        timeouts.push_back(ms);
        return 1;
    }
    int ReadBytes(std::uint8_t* buffer, int count) override {
        int n = 0;
        while (n < count && !rx.empty()) {
            buffer[n++] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    int WriteBytes(const std::uint8_t* buffer, int count) override {
        Bytes b(buffer, buffer + count);
        writes.push_back(b);
        if (onWrite) onWrite(b);
        return shortWrites ? count - 1 : count;
    }

    int Setup(const PortSettings& s) override {
        setups.push_back(s);
        return setupOk ? 1 : 0;
    }
    bool SetLine(int baud, std::uint8_t, std::uint8_t, std::uint8_t) override {
        bauds.push_back(baud);
        return setLineOk;
    }

    // Bytes arrive from the modem: queued, and the event window hears of it.
    void Feed(const Bytes& b) {
        rx.insert(rx.end(), b.begin(), b.end());
        platform::PostMessage(eventWindow_, platform::WM_COMMNOTIFY, 0, 4);
    }

    std::vector<std::string> SentTexts() const {
        std::vector<std::string> out;
        for (const auto& w : writes)
            out.push_back(PacketText(w));
        return out;
    }

    std::deque<std::uint8_t> rx;
    std::vector<Bytes> writes;
    std::function<void(const Bytes&)> onWrite;
    std::vector<int> timeouts;
    std::vector<PortSettings> setups;
    std::vector<int> bauds;
    int flushes = 0;
    bool shortWrites = false;
    bool setupOk = true;
    bool setLineOk = true;
};

class RecordingWindow : public platform::MessageWindow {
public:
    void HandleMessage(const platform::Message& m) override { messages.push_back(m); }
    std::vector<platform::Message> Of(std::uint32_t id) const {
        std::vector<platform::Message> out;
        for (const auto& m : messages)
            if (m.id == id) out.push_back(m);
        return out;
    }
    std::vector<platform::Message> messages;
};
