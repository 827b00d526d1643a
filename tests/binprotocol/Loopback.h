#pragma once
// A line that leads straight into a BinPeer, in memory, with faults on request;
// and a progress recorder that replays the main window's progress bar.
#include "binprotocol/BinHost.h"
#include "binprotocol/peer/BinPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

namespace bptest {

class LoopbackLine : public binprotocol::BinLine {
public:
    explicit LoopbackLine(binprotocol::BinPeer& peer) : peer_(peer) {}

    bool Write(std::span<const std::uint8_t> bytes) override {
        const int index = writes_++;
        if (silent || drop.count(index)) return true;
        std::vector<std::uint8_t> in(bytes.begin(), bytes.end());
        const std::uint32_t peerRate = peer_.Rate();
        if (rate_ != peerRate) Garble(in);
        binprotocol::PeerOutput out = peer_.Feed(in);
        const int reply = replies_++;
        if (corruptReply.count(reply) && !out.bytes.empty()) out.bytes[out.bytes.size() / 2] ^= 0x40;
        if (dropReply.count(reply)) out.bytes.clear();
        if (rate_ != peerRate) Garble(out.bytes); // the reply goes out before the peer switches
        rx_.insert(rx_.end(), out.bytes.begin(), out.bytes.end());
        return true;
    }
    int Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeoutMs) override {
        if (rx_.empty()) {
            // Nothing comes: time passes for both ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            peer_.Elapse(timeoutMs);
            return 0;
        }
        std::size_t n = std::min({capacity, rx_.size(), piece});
        std::copy_n(rx_.begin(), n, buffer);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
    bool SetRate(std::uint32_t baud) override {
        rate_ = baud;
        rateChanges.push_back(baud);
        return true;
    }
    void Drain() override {}
    void Purge() override { rx_.clear(); }

    std::uint32_t Rate() const { return rate_; }
    int Writes() const { return writes_; }

    // Faults, by index of the host's write and of the peer's reply (0-based).
    std::set<int> drop, corruptReply, dropReply;
    bool silent = false;
    std::size_t piece = 5; // replies trickle in a few bytes at a time
    std::vector<std::uint32_t> rateChanges;

private:
    static void Garble(std::vector<std::uint8_t>& b) {
        for (auto& x : b)
            x = static_cast<std::uint8_t>((x * 5) ^ 0xF0); // a line at the wrong rate
    }
    binprotocol::BinPeer& peer_;
    std::deque<std::uint8_t> rx_;
    std::uint32_t rate_ = binprotocol::kBaseRate;
    int writes_ = 0;
    int replies_ = 0;
};

// Replays the main window's bar: 3026/3028/3030 set the maximum and reset the
// position, 3025/3027/3029 step (lParam 0) or set the position.
struct Bar {
    std::int32_t maximum = 0;
    std::int32_t position = 0;
    int bars = 0;
    bool ok = true; // positions only grow and stay within the maximum

    void Apply(std::uint32_t id, std::int32_t lParam) {
        if (id == 3026 || id == 3028 || id == 3030) {
            if (lParam <= 0) ok = false;
            maximum = lParam;
            position = 0;
            ++bars;
        } else {
            const std::int32_t next = lParam == 0 ? position + 1 : lParam;
            if (next < position || next > maximum) ok = false;
            position = next;
        }
    }
    bool Full() const { return maximum > 0 && position == maximum; }
};

class ProgressLog : public binprotocol::BinProgress {
public:
    void Post(std::uint32_t id, std::int32_t lParam) override {
        messages.push_back({id, lParam});
        bar.Apply(id, lParam);
    }
    // The message ids with consecutive repeats folded: {3026, 3025, 3028, 3027}.
    std::vector<std::uint32_t> Shape() const {
        std::vector<std::uint32_t> s;
        for (const auto& m : messages)
            if (s.empty() || s.back() != m.first) s.push_back(m.first);
        return s;
    }
    void Clear() {
        messages.clear();
        bar = Bar{};
    }
    std::vector<std::pair<std::uint32_t, std::int32_t>> messages;
    Bar bar;
};

inline binprotocol::HostTimings FastTimings() {
    binprotocol::HostTimings t;
    t.firstContactMs = 30;
    t.replyMs = 40;
    t.eraseMs = 60;
    t.rateSettleMs = 0;
    t.countLineTime = false;
    return t;
}

} // namespace bptest
