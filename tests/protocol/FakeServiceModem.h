#pragma once
// A scripted modem for the service-protocol tests: it answers the commands written to
// a ScriptedVexa from a memory image, each answer a status frame and the reply in one
// burst. Tests change its behaviour through the switches.
#include "ScriptedVexa.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

class FakeServiceModem {
public:
    explicit FakeServiceModem(ScriptedVexa& dev) : dev_(dev), memory(0x100000, 0) {
        dev_.onWrite = [this](const Bytes& b) { Answer(b); };
    }

    void Answer(const Bytes& packet) {
        const std::string t = PacketText(packet);
        commands.push_back(t);
        if (dropReplies > 0) {
            --dropReplies;
            return;
        }
        if (t.rfind("RM", 0) == 0) {
            unsigned long addr = std::strtoul(t.substr(2, 5).c_str(), nullptr, 16);
            unsigned long count = std::strtoul(t.substr(8, 4).c_str(), nullptr, 16);
            std::string data;
            for (unsigned long i = 0; i < count && addr + i < memory.size(); ++i)
                data.push_back(static_cast<char>(memory[addr + i]));
            if (shortReadReply) data.pop_back();
            if (emptyReadReplies != 0) {
                if (emptyReadReplies > 0) --emptyReadReplies;
                data.clear();
            }
            Reply("DM" + t.substr(2, 10) + ":" + data);
        } else if (t.rfind("WM", 0) == 0) {
            unsigned long addr = std::strtoul(t.substr(2, 5).c_str(), nullptr, 16);
            for (std::size_t i = 8; i < t.size() && addr + i - 8 < memory.size(); ++i)
                memory[addr + i - 8] = static_cast<std::uint8_t>(t[i]);
            Reply("IWM" + t.substr(2, 5) + ":");
        } else if (t.rfind("RD", 0) == 0) {
            const int code = static_cast<int>(std::strtoul(t.substr(2, 4).c_str(), nullptr, 16));
            auto it = descriptors.find(code);
            if (it != descriptors.end()) Reply("DD" + t.substr(2, 4) + ":" + it->second);
        } else if (t.rfind("QR", 0) == 0) {
            Send(SerialPacket(queryAnswer));
        } else if (t == "E:") {
            if (eraseFails) {
                Send(SerialPacket("ST00"));
            } else {
                Send(SerialPacket("ST05"));
                if (eraseAnswers) {
                    for (std::size_t s = 0; s < memory.size(); ++s)
                        if (Type(static_cast<int>(s / 0x2000)) == 3) memory[s] = 0xFF;
                    Send(SerialPacket("IEF:"));
                }
            }
        }
    }

    // Every answer goes out here; a damage hook may change it on the way.
    void Send(Bytes b) {
        ++replies;
        if (damage) damage(replies, b);
        dev_.Feed(b);
    }

    void Reply(const std::string& text) {
        Bytes b = SerialPacket(status);
        Bytes r = SerialPacket(text);
        b.insert(b.end(), r.begin(), r.end());
        Send(b);
    }

    // Item value written at base + offset with a 4-byte descriptor.
    void SetItem(int code, std::uint32_t base, std::uint32_t offset, const std::string& value,
                 bool withSize) {
        auto le = [](std::uint32_t v) {
            return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 24)};
        };
        descriptors[10] = le(base);
        std::string d = le(offset);
        if (withSize) {
            d.push_back(0);
            d.push_back(static_cast<char>(value.size() & 0xFF));
            d.push_back(static_cast<char>(value.size() >> 8));
        }
        descriptors[code] = d;
        for (std::size_t i = 0; i < value.size(); ++i)
            memory[base + offset + i] = static_cast<std::uint8_t>(value[i]);
    }

    int Type(int sector) const { return sectorTypes.count(sector) ? sectorTypes.at(sector) : 0; }

    ScriptedVexa& dev_;
    std::vector<std::uint8_t> memory;
    std::vector<std::string> commands;
    std::map<int, std::string> descriptors;
    std::map<int, int> sectorTypes;
    std::string status = "ST05";
    std::string queryAnswer = "QAM70:";
    // Called with the 1-based number of each answer and its bytes.
    std::function<void(int, Bytes&)> damage;
    int replies = 0;
    int dropReplies = 0;
    int emptyReadReplies = 0; // "DM" answers without data still to give; -1: always
    bool shortReadReply = false;
    bool eraseFails = false;
    bool eraseAnswers = true;
};
