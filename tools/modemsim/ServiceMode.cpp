#include "ServiceMode.h"

#include <algorithm>
#include <cstdio>

#include "ModemMemory.h"

namespace modemsim {

namespace {

// Parses exactly `digits` upper- or lower-case hexadecimal digits at text[pos].
bool ParseHex(const std::string& text, std::size_t pos, int digits, std::uint32_t& value) {
    if (pos + static_cast<std::size_t>(digits) > text.size()) return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[pos + static_cast<std::size_t>(i)];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

std::string Hex(std::uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// Largest data count that still fits a reply frame "DMaaaaa:" + data on the link.
constexpr std::size_t kMaxReadCount = kMaxServicePacket - 7 - 8;

// The serial number's bytes (items 18, 19 and 20).
constexpr std::uint32_t kSerialStart = kItemBase + 0x98;
constexpr std::uint32_t kSerialEnd = kItemBase + 0x9D;

} // namespace

void ServiceMode::OnBytes(const std::uint8_t* data, std::size_t n) {
    // The host sends each packet in one go: after a pause, a partial packet left over
    // from line noise is dropped so that it cannot swallow the next real one.
    const auto now = ctx_.Now();
    const bool afterPause = now - lastActivity_ > std::chrono::milliseconds(150);
    if (afterPause) parser_.Clear();
    lastActivity_ = now;
    // Once the firmware is in, bytes that cannot start a packet, arriving well after
    // the last command, mean the host has finished and is probing the line at other
    // settings: the new firmware starts (the restart otherwise follows restartIdleMs).
    if (state_ == State::Downloading && downloadWritten_ &&
        now - lastCommand_ > std::chrono::milliseconds(300) &&
        std::find(data, data + n, static_cast<std::uint8_t>('^')) == data + n) {
        return Restart();
    }
    // Fed in pieces no longer than a packet, so that the parser's bounded buffer never
    // drops bytes it has not looked at yet.
    std::string text;
    for (std::size_t done = 0; done < n;) {
        const std::size_t piece = std::min(n - done, kMaxServicePacket);
        parser_.Feed(data + done, piece);
        done += piece;
        for (;;) {
            const auto r = parser_.Next(text);
            if (r == ServicePacketParser::Result::None) break;
            if (r == ServicePacketParser::Result::BadChecksum) {
                if (state_ != State::Erasing) Nak();
                continue;
            }
            ctx_.Record().Add(ctx_.Record().commands, text);
            lastCommand_ = ctx_.Now();
            Handle(text);
            // A power loss or restart replaced this mode; what is left was received
            // by a modem that no longer listens for it.
            if (ctx_.SwitchPending()) return;
        }
    }
}

void ServiceMode::OnTick() {
    const auto now = ctx_.Now();
    if (state_ == State::Erasing && now >= eraseDone_) {
        if (ctx_.Options().faults.eraseFails) {
            state_ = State::Ready;
            ctx_.Reply(EncodeServicePacket("ST00"));
            return;
        }
        ctx_.Memory().EraseFirmwareSectors();
        ++ctx_.Record().erases;
        ctx_.MemoryChanged();
        state_ = State::Downloading;
        downloadWritten_ = false;
        lastCommand_ = now;
        ctx_.Reply(EncodeServicePacket("IEF:"));
        return;
    }
    if (state_ == State::Downloading && downloadWritten_ &&
        now - lastCommand_ > std::chrono::milliseconds(ctx_.Options().restartIdleMs)) {
        Restart();
    }
}

void ServiceMode::Restart() {
    ++ctx_.Record().restarts;
    ctx_.SwitchMode(SimMode::BootLoader);
}

void ServiceMode::Nak() {
    ++ctx_.Record().naksSent;
    ctx_.Reply(kServiceNak);
}

std::string ServiceMode::StatusFrame() const {
    return "ST" + Hex(static_cast<std::uint32_t>(ctx_.Options().statusWait) & 0xFF, 2);
}

void ServiceMode::ReplyWithStatus(const std::string& data) {
    ++statusFrames_;
    const int every = ctx_.Options().burstEvery;
    Bytes status = EncodeServicePacket(StatusFrame());
    Bytes frame = EncodeServicePacket(data);
    if (every > 0 && statusFrames_ % every == 0) {
        status.insert(status.end(), frame.begin(), frame.end());
        ctx_.Reply(status);
    } else {
        ctx_.Reply(status);
        ctx_.Reply(frame);
    }
}

void ServiceMode::Handle(const std::string& text) {
    if (state_ == State::Erasing) return; // busy erasing: the flash cannot be touched
    CommandFaults f = ctx_.BeginCommand();
    if (f.powerLoss) return ctx_.PowerLoss();
    if (f.nak) return Nak();
    if (f.st00) return ctx_.Reply(EncodeServicePacket("ST00"));

    if (text == "CS:") {
        ctx_.Reply(kServiceAck);
    } else if (text.rfind("RM", 0) == 0) {
        ReadMemory(text);
    } else if (text.rfind("WM", 0) == 0) {
        WriteMemory(text);
    } else if (text.rfind("RD", 0) == 0) {
        ReadDescriptor(text);
    } else if (text.rfind("QR", 0) == 0) {
        Query(text);
    } else if (text == "E:") {
        state_ = State::Erasing;
        eraseDone_ = ctx_.Now() + std::chrono::milliseconds(ctx_.Options().eraseMs);
        ctx_.Reply(EncodeServicePacket(StatusFrame()));
    } else {
        Nak();
    }
}

void ServiceMode::ReadMemory(const std::string& text) {
    std::uint32_t address, count;
    if (text.size() != 13 || !ParseHex(text, 2, 5, address) || text[7] != ',' ||
        !ParseHex(text, 8, 4, count) || text[12] != ':' || count == 0 || count > kMaxReadCount ||
        !ctx_.Memory().InRange(address, count)) {
        return Nak();
    }
    std::string reply = "DM" + Hex(address, 5) + ":";
    if (ctx_.Options().faults.serialUnreadable && address < kSerialEnd && address + count > kSerialStart)
        return ReplyWithStatus(reply);
    const Bytes data = ctx_.Memory().Read(address, count);
    reply.append(reinterpret_cast<const char*>(data.data()), data.size());
    ReplyWithStatus(reply);
}

void ServiceMode::WriteMemory(const std::string& text) {
    std::uint32_t address;
    if (text.size() < 8 || !ParseHex(text, 2, 5, address) || text[7] != ':') return Nak();
    const std::size_t n = text.size() - 8;
    if (n == 0 || !ctx_.Memory().InRange(address, n)) return Nak();
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data() + 8);
    std::size_t allowed = n;
    const bool lost = ctx_.WriteBudget(n, allowed);
    const bool parameterSector = address >= kParameterSector && address + n <= kParameterSector + kSectorSize;
    if (ctx_.Options().faults.keepOldBytes) {
        // Acknowledged below all the same.
    } else if (parameterSector) {
        ctx_.Memory().Store(address, data, allowed);
    } else {
        ctx_.Memory().Program(address, data, allowed);
    }
    MemoryWriteRecord rec;
    rec.address = address;
    if (!ctx_.Options().faults.keepOldBytes) rec.data.assign(data, data + allowed);
    rec.interrupted = lost;
    ctx_.Record().Add(ctx_.Record().writes, std::move(rec));
    ctx_.MemoryChanged();
    if (lost) return ctx_.PowerLoss();
    if (state_ == State::Downloading) downloadWritten_ = true;
    ReplyWithStatus("IWM:");
}

void ServiceMode::ReadDescriptor(const std::string& text) {
    std::uint32_t code;
    if (text.size() != 7 || !ParseHex(text, 2, 4, code) || text[6] != ':') return Nak();
    std::string reply = "DD" + Hex(code, 4) + ":";
    const ItemDescriptor d =
        ctx_.Memory().Item(code < static_cast<std::uint32_t>(kItemCount) ? static_cast<int>(code) : -1);
    if (d.present) {
        const char bytes[7] = {static_cast<char>(d.offset),
                               static_cast<char>(d.offset >> 8),
                               static_cast<char>(d.offset >> 16),
                               static_cast<char>(d.offset >> 24),
                               0,
                               static_cast<char>(d.size),
                               static_cast<char>(d.size >> 8)};
        reply.append(bytes, d.carriesSize ? 7 : 4);
    }
    ReplyWithStatus(reply);
}

void ServiceMode::Query(const std::string& text) {
    const auto colon = text.find(':');
    const std::string name = text.substr(2, colon == std::string::npos ? std::string::npos : colon - 2);
    std::string answer;
    if (name == "MH") answer = ctx_.Options().model;
    ctx_.Reply(EncodeServicePacket("QA" + answer + ":"));
}

} // namespace modemsim
