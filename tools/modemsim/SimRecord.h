#pragma once
// What the simulated modem received and did, for tests to check.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SimOptions.h"

namespace modemsim {

struct BootPageRecord {
    int stage = 0; // 1: boot ROM at 19200, 2: second-stage loader at 38400
    int page = 0;  // absolute page number: bank * 128 + page in bank
    std::array<std::uint8_t, 256> data{};
};

struct MemoryWriteRecord {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data; // what reached the memory
    bool interrupted = false;       // the power failed during this write
};

// What became of a reply, as the line shows it: whether the host read it.
enum class ReplyFate {
    NotSent,   // a fault dropped it, or it is not on the line yet
    OnTheLine, // waiting in the host's port, unread
    Taken,     // the host read it while it had the port open
    Purged,    // the host emptied its port's input with the reply still unread
    Closed,    // the host closed the port with it unread, or had it closed when it came
};

// One write of the modem, as it meant to send it (before any fault changed it).
struct ReplyRecord {
    SimMode mode = SimMode::Service;
    int commands = 0;     // service frames received before it: it answers commands[commands - 1]
    std::size_t size = 0; // bytes
    int bootSyncs = 0;    // syncs the boot loader had answered by then (its own included)
    std::uint64_t heard = 0; // bytes the modem had taken from the host before it
    ReplyFate fate = ReplyFate::NotSent;
    // Taken: the bytes the host had sent when the modem saw the read (those still on
    // their way to the modem included).
    std::uint64_t heardWhenTaken = 0;
};

struct SimRecord {
    // Each list keeps at most this many entries; later ones are only counted in dropped.
    static constexpr std::size_t kLimit = 20000;
    template <typename List, typename Item> void Add(List& list, Item&& item) {
        if (list.size() < kLimit) {
            list.push_back(std::forward<Item>(item));
        } else {
            ++dropped;
        }
    }
    std::uint64_t dropped = 0;

    std::vector<SimMode> modes;            // every mode entered, the starting one first
    std::vector<std::string> commands;     // service frames received (text)
    std::vector<ReplyRecord> replies;      // every reply, in the order FaultOptions counts them
    std::vector<BootPageRecord> bootPages; // every page block accepted
    std::vector<int> bootRuns;             // boot stage whose image was started
    int bootSyncs = 0;
    // Pages of the latest image loaded in each boot stage (index 1 and 2).
    std::array<std::map<int, std::array<std::uint8_t, 256>>, 3> loadedPages;
    std::vector<MemoryWriteRecord> writes; // memory writes
    int erases = 0;                        // flash erases carried out
    int restarts = 0;                      // restarts after a firmware download
    int powerLosses = 0;
    int naksSent = 0;
    // QTAL mode: frames and acknowledgements received from the host, in order.
    std::vector<std::string> qtalReceived;
    int hostOpens = 0;               // times the host opened the line
    int hostCloses = 0;              // times the host closed it
    std::uint64_t bytesReceived = 0; // bytes taken from the line (after garbling)
    std::uint64_t bytesSent = 0;
    // Bytes of each direction by the baud rate they crossed the line at: the wire
    // time of a conversation is the sum of bytes * 10 / rate over both maps.
    std::map<int, std::uint64_t> receivedAtBaud;
    std::map<int, std::uint64_t> sentAtBaud;
    // Times the modem began to send after hearing the host: each one a turn of the
    // line that a host behind a USB adapter waits up to one latency more for.
    int turnarounds = 0;
    // When the modem first sent something on the line, and when its boot loader first
    // took a block of an image (the host's work on this modem begun); unset (the
    // clock's epoch) until then.
    std::chrono::steady_clock::time_point firstReplyAt{};
    std::chrono::steady_clock::time_point firstBootPageAt{};
    // receivedAtBaud as it stood then: what the host had asked before it began.
    std::map<int, std::uint64_t> receivedBeforeBoot;
    double LineSeconds() const {
        double s = 0;
        for (const auto* m : {&receivedAtBaud, &sentAtBaud})
            for (const auto& [baud, n] : *m)
                if (baud > 0) s += static_cast<double>(n) * 10.0 / baud;
        return s;
    }
};

} // namespace modemsim
