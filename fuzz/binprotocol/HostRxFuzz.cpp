// Arbitrary modem answers against the host engine: every reply the host reads is
// taken from the fuzz input, either as raw bytes or wrapped in a well-formed frame
// for the request it answers, so that the reply handling is reached too.
#include "binprotocol/BinHost.h"

#include <algorithm>
#include <cstring>
#include <deque>

using namespace binprotocol;

namespace {

// A cursor over the fuzz bytes, shared by the operation loop and the line. Past the end Byte()
// gives 0 instead of failing, so loops that collect bytes must also test Done().
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    bool Done() const { return at >= size; }
};

class FuzzLine : public BinLine {
public:
    // The first input byte fixes the largest piece one Read returns, 1 to 48 bytes: 50 gives 1 +
    // 50 % 48 = 3. The 1 matters, since a piece of 0 would never deliver anything.
    explicit FuzzLine(Input& in) : in_(in), piece_(1 + in.Byte() % 48) {}

    bool Write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() < kHeaderSize) return true;
        const std::uint8_t cmd = bytes[1];
        const std::uint8_t seq = bytes[2];
        // Values 2 and 3 both build a frame. Once the input is used up the choice is 0, so later
        // requests meet silence.
        switch (in_.Byte() % 4) {
        case 0: // silence
            break;
        case 1: { // raw bytes
            const std::size_t n = in_.Byte();
            for (std::size_t i = 0; i < n && !in_.Done(); ++i)
                rx_.push_back(in_.Byte());
            break;
        }
        default: { // a frame for this request, with any status and data
            const bool ok = in_.Byte() & 1;
            std::vector<std::uint8_t> payload;
            // A leading 0 is forced for half of the values; otherwise the first payload byte comes
            // from the input.
            if (ok) payload.push_back(0);
            // At most 2047 bytes (255 + 7 * 256). If the input ends sooner, the frame is encoded
            // around the shorter payload.
            const std::size_t n = in_.Byte() | ((in_.Byte() & 0x7) << 8);
            for (std::size_t i = 0; i < n && !in_.Done(); ++i)
                payload.push_back(in_.Byte());
            const auto f = EncodeFrame(static_cast<std::uint8_t>(cmd | kReplyBit), seq, payload);
            rx_.insert(rx_.end(), f.begin(), f.end());
            break;
        }
        }
        return true;
    }
    // Ignores the timeout and returns 0 at once when nothing is queued, so silence costs no time.
    // Longer answers arrive split over several reads.
    int Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t) override {
        const std::size_t n = std::min({capacity, rx_.size(), piece_});
        std::copy_n(rx_.begin(), n, buffer);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
    bool SetRate(std::uint32_t) override { return true; }
    void Drain() override {}
    void Purge() override { rx_.clear(); }

private:
    Input& in_;
    std::size_t piece_;
    std::deque<std::uint8_t> rx_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    FuzzLine line(in);
    // Zero waits and two tries keep a run short even when the modem stays silent.
    HostTimings t;
    t.firstContactMs = 0;
    t.firstContactTries = 2;
    t.replyMs = 0;
    t.tries = 2;
    t.eraseMs = 0;
    t.rateSettleMs = 0;
    t.countLineTime = false;
    BinHost host(line, nullptr, t);
    static const std::vector<std::uint8_t> block(3000, 0x5A);
    for (int op = 0; op < 24 && !in.Done(); ++op) {
        switch (in.Byte() % 10) {
        case 0: {
            std::uint8_t mode = 0;
            host.CheckModemMode(mode);
            break;
        }
        case 1:
            host.ExitFactoryMode();
            break;
        case 2: {
            char rad[12];
            std::memset(rad, 'x', sizeof rad);
            // The buffer is prefilled with 'x', so a successful read that leaves no terminator
            // inside it is caught here.
            if (host.ReadRad(rad) && std::memchr(rad, 0, sizeof rad) == nullptr) __builtin_trap();
            break;
        }
        case 3: {
            char info[100];
            std::memset(info, 'x', sizeof info);
            if (host.ReadSwInfo(info) && std::memchr(info, 0, sizeof info) == nullptr) __builtin_trap();
            break;
        }
        case 4:
            host.ChangeRate(7);
            break;
        case 5: {
            std::vector<std::uint8_t> jar;
            // A successful read must not return more than the area can hold, however much the
            // answers carried.
            if (host.ReadJavaArea(jar) && jar.size() > kJavaAreaSize) __builtin_trap();
            break;
        }
        case 6:
            host.StoreConfig(std::span<const std::uint8_t>(block).first(1500));
            break;
        case 7:
            host.Download(block, false);
            break;
        case 8:
            host.FlashErase(16, 17);
            break;
        case 9:
            host.FlashProgram(block, 0x100000);
            break;
        }
    }
    // Runs after any mix of operations, including failed ones.
    host.Bye();
    return 0;
}
