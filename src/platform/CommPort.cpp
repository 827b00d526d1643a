// What every OS's comm port shares: mode descriptions, port names, the decoding
// of marked line errors, and the record of the last failure.
#include "platform/CommPort.h"

#include "platform/DispatchingWaits.h"
#include "platform/LineClock.h"
#include "platform/PortTrace.h"

#include <cstdlib>

namespace platform {
namespace {

// A change of rate, framing or parity: what is still on the line would go out wrong.
bool ChangesLine(const LineSettings& a, const LineSettings& b) {
    // The event character is left out: changing it alone alters nothing on the wire and needs no
    // drain.
    return a.baudRate != b.baudRate || a.byteSize != b.byteSize || a.parity != b.parity ||
           a.stopBits != b.stopBits;
}

// How long a change of line waits at most for the bytes before it to leave.
constexpr int kChangeDrainMs = 2000;

// Guards gLastError, which all ports share; a port's own error_ has its own errorLock_.
std::mutex gLastErrorLock;
PortError gLastError;

std::string_view TrimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool ParseNumber(std::string_view s, std::uint32_t& out) {
    // Nine digits at most keep the value at 999999999 or below, so the 32-bit sum cannot overflow;
    // on failure out stays as it was.
    if (s.empty() || s.size() > 9) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out = v;
    return true;
}

} // namespace

int ComPortNumber(std::string_view name) {
    // Exactly four characters, so "COM10" gives 0, as does "COM0" through the digit check below.
    if (name.size() != 4) return 0;
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(name[0]) != 'C' || up(name[1]) != 'O' || up(name[2]) != 'M') return 0;
    if (name[3] < '1' || name[3] > '9') return 0;
    return name[3] - '0';
}

bool ListedLine(std::string_view list, const std::string& device) {
    if (device.empty()) return false;
    const std::string identity = PortIdentity(device);
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = TrimSpaces(list.substr(0, comma));
        if (!entry.empty() && PortIdentity(std::string(entry)) == identity) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

bool UnpacedLine(const std::string& device) {
    const char* list = std::getenv("QUARNEL_UNPACED_LINES");
    return list && *list && ListedLine(list, device);
}

PortError LastPortError() {
    std::lock_guard<std::mutex> g(gLastErrorLock);
    return gLastError;
}

void ClearLastPortError() {
    std::lock_guard<std::mutex> g(gLastErrorLock);
    gLastError = PortError{};
}

PortError CommPort::LastError() const {
    std::lock_guard<std::mutex> g(errorLock_);
    return error_;
}

void CommPort::RecordError(PortError::Stage stage, std::string name, std::string device, int error) {
    PortError e;
    e.stage = stage;
    e.name = std::move(name);
    e.device = std::move(device);
    e.error = error;
    // Traced before e is moved away, and outside both locks taken below. Those are held one after
    // the other, never together, so no lock order arises between them.
    if (PortTraceSink* t = PortTrace()) t->Error(e.device, e.Text());
    {
        std::lock_guard<std::mutex> g(gLastErrorLock);
        gLastError = e;
    }
    std::lock_guard<std::mutex> g(errorLock_);
    error_ = std::move(e);
}

bool BuildLineSettings(std::string_view description, LineSettings& settings) {
    std::string_view d = TrimSpaces(description);
    std::size_t colon = d.find(':');
    if (colon != d.npos) {
        // Only a port name ("COM" and its number) may stand before the colon.
        std::string_view port = TrimSpaces(d.substr(0, colon));
        std::uint32_t n = 0;
        // The length test comes first so that substr and the indexing stay within the name. It
        // allows one to three digits; the number only has to parse and is not used to choose a
        // port.
        if (port.size() < 4 || port.size() > 6 || !ParseNumber(port.substr(3), n) ||
            (port[0] != 'C' && port[0] != 'c') || (port[1] != 'O' && port[1] != 'o') ||
            (port[2] != 'M' && port[2] != 'm'))
            return false;
        d = d.substr(colon + 1);
    }
    std::string_view fields[5];
    int count = 0;
    for (;;) {
        std::size_t comma = d.find(',');
        // Tested before the store, because a sixth field would land beyond the array; even a
        // trailing comma after five fields is refused.
        if (count == 5) return false;
        fields[count++] = TrimSpaces(d.substr(0, comma));
        if (comma == d.npos) break;
        d = d.substr(comma + 1);
    }
    // Work goes on in a copy, so a false return leaves settings untouched; eventChar, which no
    // field sets, carries over.
    LineSettings s = settings;

    std::uint32_t baud = 0;
    if (!ParseNumber(fields[0], baud)) return false;
    // The two-digit short forms of the classic mode command.
    switch (baud) {
    case 11:
        baud = 110;
        break;
    case 15:
        baud = 150;
        break;
    case 30:
        baud = 300;
        break;
    case 60:
        baud = 600;
        break;
    case 12:
        baud = 1200;
        break;
    case 24:
        baud = 2400;
        break;
    case 48:
        baud = 4800;
        break;
    case 96:
        baud = 9600;
        break;
    case 19:
        baud = 19200;
        break;
    default:
        break;
    }
    if (baud == 0) return false;
    s.baudRate = baud;

    // Omitted fields take fixed defaults instead of the caller's old values: "19200" alone gives
    // no parity, 8 data bits and one stop bit even if settings held even parity.
    s.parity = 0;
    if (count > 1 && !fields[1].empty()) {
        if (fields[1].size() != 1) return false;
        switch (fields[1][0]) {
        case 'n':
        case 'N':
            s.parity = 0;
            break;
        case 'o':
        case 'O':
            s.parity = 1;
            break;
        case 'e':
        case 'E':
            s.parity = 2;
            break;
        case 'm':
        case 'M':
            s.parity = 3;
            break;
        case 's':
        case 'S':
            s.parity = 4;
            break;
        default:
            return false;
        }
    }
    s.byteSize = 8;
    if (count > 2 && !fields[2].empty()) {
        std::uint32_t bits = 0;
        if (!ParseNumber(fields[2], bits) || bits < 5 || bits > 8) return false;
        s.byteSize = static_cast<std::uint8_t>(bits);
    }
    s.stopBits = 0;
    if (count > 3 && !fields[3].empty()) {
        // The stored value is a code, not a count: "1" gives 0, "1.5" gives 1 and "2" gives 2.
        if (fields[3] == "1")
            s.stopBits = 0;
        else if (fields[3] == "1.5")
            s.stopBits = 1;
        else if (fields[3] == "2")
            s.stopBits = 2;
        else
            return false;
    }
    if (count > 4) {
        // Handshake: x (software) or p (hardware) are accepted; lines carry raw bytes here.
        if (fields[4] != "x" && fields[4] != "X" && fields[4] != "p" && fields[4] != "P" &&
            !fields[4].empty())
            return false;
    }
    settings = s;
    return true;
}

// State 0 is plain data, 1 follows a 0xFF and 2 follows 0xFF 0x00. Because the caller keeps it, a
// mark split between two chunks decodes the same. For example 41 FF FF FF 00 42 (hex) yields 41 FF
// 42 and returns EV_RXCHAR with EV_ERR.
std::uint32_t DecodeReceived(const std::uint8_t* data, std::size_t n, int& state, std::uint8_t eventChar,
                             std::vector<std::uint8_t>& out) {
    std::uint32_t seen = 0;
    auto put = [&](std::uint8_t b) {
        out.push_back(b);
        seen |= EV_RXCHAR;
        if (eventChar != 0 && b == eventChar) seen |= EV_RXFLAG;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[i];
        switch (state) {
        case 0:
            if (b == 0xFF)
                state = 1;
            else
                put(b);
            break;
        case 1:
            if (b == 0xFF) {
                put(0xFF);
                state = 0;
            } else if (b == 0x00) {
                state = 2;
            } else { // not a mark after all
                // Both bytes are passed on, so a 0xFF that opens no mark is not lost.
                put(0xFF);
                put(b);
                state = 0;
            }
            break;
        default: // the character that came with a line error (0 for a break)
            seen |= EV_ERR;
            put(b);
            state = 0;
            break;
        }
    }
    return seen;
}

void CommPort::DrainBeforeChange(const LineSettings& next) {
    if (!txClock_->Busy() || !ChangesLine(line_, next)) return;
    LineClock::Clock::time_point free{};
    if (!DrainLine(kChangeDrainMs, free)) free = LineClock::Clock::now();
    const auto quiet = free + LineClock::kChangeGuard;
    // On the window's thread, where its waits may, the window goes on meanwhile.
    if (quiet > LineClock::Clock::now()) WaitUntilDispatching(quiet);
    txClock_->Settled();
}

} // namespace platform
