/*
 * Runs the host side of the protocol: it sends requests, matches replies to them and builds the
 * larger transfers from both. Single commands go through Request, which adds first-contact
 * time-outs and recovery to Exchange; bulk data goes through SendData, which keeps several frames
 * on the way. Both share the parser, the sequence counter, the last status and rate_, which has to
 * equal the port's real rate because time-outs are computed from it. Transfers follow a fixed
 * order of begin, data and end, and report progress as answers come in.
 */
#include "binprotocol/BinHost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace binprotocol {

namespace {

using Clock = std::chrono::steady_clock;

// Sessions go on numbering where the last one stopped, so a late reply of an
// earlier session never matches a request of the next.
std::atomic<std::uint8_t> g_nextSeq{0x31};

// Rounds up: 1025 bytes in chunks of 1024 make 2, and an empty input makes 0.
std::uint32_t Chunks(std::size_t length, std::size_t chunk = kDataChunk) {
    return static_cast<std::uint32_t>((length + chunk - 1) / chunk);
}

std::vector<std::uint8_t> U32Payload(std::uint32_t a) {
    std::vector<std::uint8_t> p;
    PutU32(p, a);
    return p;
}

std::vector<std::uint8_t> U32U32Payload(std::uint32_t a, std::uint32_t b) {
    std::vector<std::uint8_t> p;
    PutU32(p, a);
    PutU32(p, b);
    return p;
}

// Largest reply a request can bring, in bytes on the line.
std::size_t ReplyAllowance(BinCommand cmd, std::span<const std::uint8_t> payload) {
    // The smallest reply is 8 bytes: header, status byte and CRC.
    constexpr std::size_t frame = kHeaderSize + 1 + kTrailerSize;
    switch (cmd) {
    case BinCommand::FlashRead:
        // The count asked for sits behind the four address bytes of the request, hence offset 4.
        return frame + std::min<std::size_t>(GetU16(payload, 4), kDataChunk);
    case BinCommand::ReadSwInfo:
        return frame + kSwInfoMax;
    default:
        return frame + 8;
    }
}

// A frame as the line trace marks it.
std::string DescribeBinFrame(std::uint8_t command, std::uint8_t seq, std::size_t payload) {
    char text[80];
    std::snprintf(text, sizeof text, "binary command 0x%02x seq %u payload %zu bytes", command, seq, payload);
    return text;
}

} // namespace

// Starts from the last number used; it is incremented before each use, so the first request takes
// the next one.
BinHost::BinHost(BinLine& line, BinProgress* progress, HostTimings timings)
    : line_(line), progress_(progress), t_(timings), seq_(g_nextSeq.load()) {}

void BinHost::Progress(std::uint32_t id, std::int32_t lParam) {
    if (progress_) progress_->Post(id, lParam);
}

// Sends one request and waits for its reply, up to tries times. All attempts share one sequence
// number, so a late answer to the first attempt also satisfies a later one. The status goes to
// lastStatus_ and the rest of the payload to data; a refusal by the modem still counts as
// Answered.
BinHost::Outcome BinHost::Exchange(BinCommand cmd, std::span<const std::uint8_t> payload,
                                   std::uint32_t timeoutMs, int tries, std::vector<std::uint8_t>& data) {
    const std::uint8_t seq = ++seq_;
    g_nextSeq.store(seq_);
    const std::uint8_t want = static_cast<std::uint8_t>(static_cast<std::uint8_t>(cmd) | kReplyBit);
    const std::vector<std::uint8_t> frame = EncodeFrame(static_cast<std::uint8_t>(cmd), seq, payload);
    // The time-out counts from the end of the write, so the bytes still on their way
    // (the request behind the write, the reply) are added at the line's rate.
    const std::size_t lineBytes = frame.size() + ReplyAllowance(cmd, payload);
    // A byte takes 10 bits on the line with start and stop bit, and the division rounds up. Hello
    // at 9600 baud: 7 bytes out and 16 allowed back are 23 bytes, so 24 ms are added.
    if (t_.countLineTime)
        timeoutMs += static_cast<std::uint32_t>((lineBytes * 10 * 1000 + rate_ - 1) / rate_);
    std::uint8_t buf[512];
    std::vector<Frame> frames;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (line_.Tracing()) line_.MarkFrame(true, DescribeBinFrame(static_cast<std::uint8_t>(cmd), seq, payload.size()));
        if (!line_.Write(frame)) return Outcome::LineFailed;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // At least one look at the line per attempt, however short the time-out.
        for (bool firstLook = true;; firstLook = false) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 && !firstLook) break;
            if (left < 0) left = 0;
            const int n = line_.Read(buf, sizeof buf, static_cast<std::uint32_t>(left));
            if (n < 0) return Outcome::LineFailed;
            // Silence goes back to the deadline test; a negative result above ends the exchange at
            // once, since repeating on a broken port gains nothing.
            if (n == 0) continue;
            frames.clear();
            parser_.Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), &frames, nullptr);
            for (const Frame& f : frames) {
                if (line_.Tracing()) line_.MarkFrame(false, DescribeBinFrame(f.command, f.seq, f.payload.size()));
                if (f.command != want || f.seq != seq || f.payload.empty()) continue; // stale or foreign
                // Payloads without a status byte were skipped above, so index 0 exists here.
                lastStatus_ = static_cast<BinStatus>(f.payload[0]);
                data.assign(f.payload.begin() + 1, f.payload.end());
                return Outcome::Answered;
            }
        }
    }
    return Outcome::NoReply;
}

// Succeeds when the modem answers with Ok. Until something has answered, the first-contact
// time-out and tries apply and the caller's timeoutMs is ignored. After that, silence at a fast
// rate triggers one Recover and one more exchange under a new sequence number; a failed line does
// not.
bool BinHost::Request(BinCommand cmd, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& data,
                      std::uint32_t timeoutMs) {
    const bool first = !contacted_;
    const std::uint32_t to = first ? t_.firstContactMs : (timeoutMs ? timeoutMs : t_.replyMs);
    Outcome o = Exchange(cmd, payload, to, first ? t_.firstContactTries : t_.tries, data);
    if (o == Outcome::NoReply && contacted_ && rate_ != kBaseRate && Recover())
        o = Exchange(cmd, payload, to, t_.tries, data);
    if (o != Outcome::Answered) return false;
    // A refusal also proves that a modem is there, so contact is noted before the status is
    // judged.
    contacted_ = true;
    return lastStatus_ == BinStatus::Ok;
}

// The modem went quiet at the fast rate, most likely because it fell back to 9600
// after a pause of the host: find it there and switch again.
bool BinHost::Recover() {
    if (recovering_) return false;
    recovering_ = true;
    // Kept so that a failed recovery can put the port back. rateCode_ is not touched by the move
    // to 9600, so it still names the rate to return to.
    const std::uint32_t fast = rate_;
    bool ok = false;
    // Bytes still in the output must leave before the rate changes under them.
    line_.Drain();
    if (line_.SetRate(kBaseRate)) {
        rate_ = kBaseRate;
        parser_.Reset();
        std::vector<std::uint8_t> data;
        if (Exchange(BinCommand::Hello, {}, t_.replyMs, 2, data) == Outcome::Answered &&
            lastStatus_ == BinStatus::Ok)
            ok = SwitchRate(rateCode_, true);
        // rate_ changes only together with the port, here and in SwitchRate, or the computed
        // time-outs would no longer fit the line.
        if (!ok && line_.SetRate(fast)) rate_ = fast;
    }
    recovering_ = false;
    return ok;
}

std::size_t BinHost::DataChunk() const {
    // Slow lines get smaller frames, so that progress moves well within a second.
    return rate_ >= 38400 ? kDataChunk : kDataChunk / 2;
}

// Time the bytes need on the line, rounded up. A full data frame of 1035 bytes at 115200 baud
// takes 90 ms.
std::uint32_t BinHost::LineMs(std::size_t bytes) const {
    if (!t_.countLineTime) return 0;
    return static_cast<std::uint32_t>((bytes * 10 * 1000 + rate_ - 1) / rate_);
}

// Sends data as frames of chunk bytes with up to window of them unanswered. Answers are matched by
// sequence number and may come in any order; an overdue frame is repeated alone with its old
// number. The first refusal or line failure ends the transfer, and answers still on the way are
// later skipped as stale.
bool BinHost::SendData(BinCommand cmd, std::uint32_t address, std::span<const std::uint8_t> data,
                       std::uint32_t stepId) {
    // Fixed for the whole transfer, because the frame count and each offset derive from it.
    const std::size_t chunk = DataChunk();
    const std::uint32_t frames = Chunks(data.size(), chunk);
    // At least 1, otherwise nothing would be sent and the wait below would look at an empty list.
    const std::size_t window = static_cast<std::size_t>(std::max(1, t_.window));
    const std::uint8_t want = static_cast<std::uint8_t>(static_cast<std::uint8_t>(cmd) | kReplyBit);
    constexpr std::size_t kReplyBytes = kHeaderSize + 1 + kTrailerSize;
    struct InFlight {
        std::uint8_t seq;
        int sent;
        bool recovered;
        Clock::time_point deadline;
        std::vector<std::uint8_t> frame;
    };
    std::vector<InFlight> flight; // in the order sent
    flight.reserve(window);
    std::size_t queued = 0; // bytes of the frames in flight and of their answers
    // The answer to a frame can come only after everything sent before it and the
    // frame itself have crossed the line, and its own answer after that.
    const auto deadlineFor = [&](std::size_t frameBytes) {
        return Clock::now() + std::chrono::milliseconds(t_.replyMs + LineMs(queued + frameBytes + kReplyBytes));
    };
    std::uint32_t next = 0, answered = 0;
    std::uint8_t buf[512];
    std::vector<Frame> got;
    // next always equals answered plus the frames in flight, so after the filling loop at least
    // one frame is in flight and front() is valid.
    while (answered < frames) {
        while (flight.size() < window && next < frames) {
            const std::size_t off = std::size_t{next} * chunk;
            std::vector<std::uint8_t> p = U32Payload(address + static_cast<std::uint32_t>(off));
            const auto part = data.subspan(off, std::min(chunk, data.size() - off));
            p.insert(p.end(), part.begin(), part.end());
            const std::uint8_t seq = ++seq_;
            g_nextSeq.store(seq_);
            // The encoded frame is kept, so a repeat is the same bytes with the same sequence
            // number.
            InFlight f{seq, 1, false, {}, EncodeFrame(static_cast<std::uint8_t>(cmd), seq, p)};
            if (!line_.Write(f.frame)) return false;
            // Computed before queued grows, since deadlineFor adds this frame and its answer
            // itself.
            f.deadline = deadlineFor(f.frame.size());
            queued += f.frame.size() + kReplyBytes;
            flight.push_back(std::move(f));
            ++next;
        }
        // Wait for answers until the oldest unanswered frame is due.
        Clock::time_point due = flight.front().deadline;
        for (const InFlight& f : flight)
            due = std::min(due, f.deadline);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        const int n = line_.Read(buf, sizeof buf, static_cast<std::uint32_t>(std::max<long long>(0, left)));
        if (n < 0) return false;
        if (n > 0) {
            got.clear();
            parser_.Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), &got, nullptr);
            for (const Frame& r : got) {
                if (r.command != want || r.payload.empty()) continue;
                const auto it = std::find_if(flight.begin(), flight.end(), [&](const InFlight& f) { return f.seq == r.seq; });
                if (it == flight.end()) continue; // stale: an answer to a frame sent twice
                contacted_ = true;
                lastStatus_ = static_cast<BinStatus>(r.payload[0]);
                if (lastStatus_ != BinStatus::Ok) return false;
                // The min keeps the unsigned counter from wrapping below zero.
                queued -= std::min(queued, it->frame.size() + kReplyBytes);
                flight.erase(it);
                ++answered;
                // Counts answers, not offsets, so the bar moves evenly even when answers arrive
                // out of order.
                Progress(stepId, static_cast<std::int32_t>(answered));
            }
            continue;
        }
        // Frames whose answer is overdue go again, alone and unchanged (the modem
        // takes a frame twice without harm).
        const Clock::time_point now = Clock::now();
        for (InFlight& f : flight) {
            if (f.deadline > now) continue;
            // sent includes the first transmission, so a frame is written at most tries times
            // before recovery is considered.
            if (f.sent >= t_.tries) {
                // The modem may have fallen back to 9600 after a pause: find it there
                // and switch again, once per frame.
                if (f.recovered || !contacted_ || rate_ == kBaseRate || !Recover()) return false;
                f.recovered = true;
                // Whatever was on the way at the old rate is taken as lost. A deadline of now
                // makes the frames behind this one go out in this pass and those before it in the
                // next.
                for (InFlight& g : flight) { // all of them are to go again at the new rate
                    g.sent = 0;
                    g.deadline = now;
                }
            }
            if (!line_.Write(f.frame)) return false;
            ++f.sent;
            f.deadline = deadlineFor(f.frame.size());
        }
    }
    return true;
}

bool BinHost::CheckModemMode(std::uint8_t& mode) {
    std::vector<std::uint8_t> data;
    // The mode byte is passed on as received, without a check against BinMode.
    if (!Request(BinCommand::GetMode, {}, data) || data.size() != 1) return false;
    mode = data[0];
    return true;
}

bool BinHost::ExitFactoryMode() {
    return Request(BinCommand::ExitFactory, {});
}

bool BinHost::ReadRad(char* buffer) {
    std::vector<std::uint8_t> data;
    if (!buffer || !Request(BinCommand::ReadRad, {}, data) || data.size() != 4) return false;
    // At most 10 digits: fits the 12-character buffer with its terminator.
    std::snprintf(buffer, 12, "%lu", static_cast<unsigned long>(GetU32(data, 0)));
    return true;
}

bool BinHost::ReadSwInfo(char* buffer) {
    std::vector<std::uint8_t> data;
    if (!buffer || !Request(BinCommand::ReadSwInfo, {}, data)) return false;
    // The buffer needs room for kSwInfoMax characters and the terminator, 100 bytes in all.
    if (data.empty() || data.size() > kSwInfoMax) return false;
    // A zero inside the text would cut the C string short for the caller, so such a reply is
    // refused.
    if (std::find(data.begin(), data.end(), 0) != data.end()) return false;
    std::memcpy(buffer, data.data(), data.size());
    buffer[data.size()] = '\0';
    return true;
}

bool BinHost::ChangeRate(int code) {
    // An undefined code is refused here, before anything is sent.
    if (RateForCode(code) == 0) return false;
    return SwitchRate(code, contacted_);
}

// Asks for the new rate at the old one, moves the port and proves the change with Hello. It uses
// Exchange instead of Request, so a failure here cannot start another Recover. rateCode_ changes
// only on success.
bool BinHost::SwitchRate(int code, bool afterContact) {
    const std::uint32_t rate = RateForCode(code);
    std::vector<std::uint8_t> data;
    const std::uint8_t c = static_cast<std::uint8_t>(code);
    const Outcome o = Exchange(BinCommand::SetRate, std::span<const std::uint8_t>(&c, 1),
                               afterContact ? t_.replyMs : t_.firstContactMs,
                               afterContact ? t_.tries : t_.firstContactTries, data);
    if (o == Outcome::LineFailed) return false;
    if (o == Outcome::Answered && lastStatus_ != BinStatus::Ok) return false;
    // Without an answer the modem may still have switched (its answer lost) - but
    // only a modem that answered before is worth looking for at the new rate.
    if (o == Outcome::NoReply && !afterContact) return false;
    contacted_ = true;
    // No change of rate, so the port stays as it is and no Hello is needed.
    if (rate == rate_) {
        rateCode_ = code;
        return true;
    }
    line_.Drain();
    // Gives the modem time to change over after its answer; a Hello sent too early would reach it
    // at the wrong rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(t_.rateSettleMs));
    const std::uint32_t old = rate_;
    if (!line_.SetRate(rate)) return false;
    rate_ = rate;
    // Bytes caught during the change may be garbled, and a half-collected frame would swallow the
    // start of the next reply.
    parser_.Reset();
    line_.Purge();
    if (Exchange(BinCommand::Hello, {}, t_.replyMs, t_.tries, data) == Outcome::Answered &&
        lastStatus_ == BinStatus::Ok) {
        rateCode_ = code;
        return true;
    }
    // Goes back to the old rate, so that a modem which never switched can still be reached.
    if (line_.SetRate(old)) rate_ = old;
    return false;
}

// Announces the length, erases block by block, sends the data and closes with length and CRC-32.
// Any failure stops at that step, and nothing is undone.
bool BinHost::Download(std::span<const std::uint8_t> image, bool java) {
    if (image.empty() || image.size() > (java ? kJavaAreaSize : kFirmwareCapacity)) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(image.size());
    std::vector<std::uint8_t> begin = U32Payload(len);
    begin.push_back(java ? 1 : 0);
    if (!Request(BinCommand::FwBegin, begin)) return false;

    // Rounded up to whole 64 KB blocks: 65537 bytes need 2.
    const std::uint32_t blocks = (len + kSectorSize - 1) / kSectorSize;
    Progress(EV_BIN_ERASE, static_cast<std::int32_t>(blocks));
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::vector<std::uint8_t> p;
        PutU16(p, static_cast<std::uint16_t>(b));
        std::vector<std::uint8_t> data;
        if (!Request(BinCommand::FwErase, p, data, t_.eraseMs)) return false;
        Progress(EV_BIN_ERASE_STEP, static_cast<std::int32_t>(b + 1));
    }
    // The announced range has to match the frame count in SendData, so both use DataChunk. 100000
    // bytes make 196 steps at 9600 baud and 98 at 115200.
    Progress(EV_BIN_WRITE, static_cast<std::int32_t>(Chunks(len, DataChunk())));
    if (!SendData(BinCommand::FwData, 0, image, EV_BIN_WRITE_STEP)) return false;
    std::vector<std::uint8_t> data;
    return Request(BinCommand::FwEnd, U32U32Payload(len, Crc32(image)), data, t_.eraseMs);
}

// Same pattern as Download but without an erase step; the end command carries the CRC-32 over the
// whole image.
bool BinHost::StoreConfig(std::span<const std::uint8_t> image) {
    if (image.empty() || image.size() > kVolumeASize) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(image.size());
    if (!Request(BinCommand::ConfigBegin, U32Payload(len))) return false;
    Progress(EV_BIN_RANGE, static_cast<std::int32_t>(Chunks(len, DataChunk())));
    if (!SendData(BinCommand::ConfigData, 0, image, EV_BIN_RANGE_STEP)) return false;
    return Request(BinCommand::ConfigEnd, U32U32Payload(len, Crc32(image)));
}

bool BinHost::FlashErase(int first, int last) {
    // Keeps the sector number within 0..31, so the cast to one byte below loses nothing.
    if (first < 0 || last < first || last >= static_cast<int>(kSectorCount)) return false;
    Progress(EV_BIN_ERASE, last - first + 1);
    for (int s = first; s <= last; ++s) {
        const std::uint8_t sector = static_cast<std::uint8_t>(s);
        std::vector<std::uint8_t> data;
        if (!Request(BinCommand::FlashErase, std::span<const std::uint8_t>(&sector, 1), data, t_.eraseMs))
            return false;
        // Steps count from 1 whatever the first sector is: sectors 16 to 30 report 1 to 15.
        Progress(EV_BIN_ERASE_STEP, s - first + 1);
    }
    return true;
}

// Writes without erasing, so the sectors must have been erased before. Success means that the
// modem's CRC over the written range equals the one computed here.
bool BinHost::FlashProgram(std::span<const std::uint8_t> data, std::uint32_t address) {
    // Subtracting instead of adding avoids a wrap-around for addresses near the top of 32 bits.
    if (address > kFlashSize || data.size() > kFlashSize - address) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(data.size());
    // An empty input still announces one step and completes it, so the bar reaches its end.
    Progress(EV_BIN_WRITE, static_cast<std::int32_t>(std::max<std::uint32_t>(1, Chunks(len, DataChunk()))));
    if (len == 0) {
        Progress(EV_BIN_WRITE_STEP, 1);
        return true;
    }
    if (!SendData(BinCommand::FlashWrite, address, data, EV_BIN_WRITE_STEP)) return false;
    std::vector<std::uint8_t> crc;
    if (!Request(BinCommand::FlashCrc, U32U32Payload(address, len), crc, t_.eraseMs) || crc.size() != 4)
        return false;
    return GetU32(crc, 0) == Crc32(data);
}

bool BinHost::FlashProgramFile(const std::string& path, std::uint32_t address) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the test for a negative size catches.
    const std::streamoff size = in.tellg();
    // Checked before anything is read: the file must fit the flash from the address on.
    if (size < 0 || address > kFlashSize || static_cast<std::uint64_t>(size) > kFlashSize - address)
        return false;
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(content.data()), size)) return false;
    return FlashProgram(content, address);
}

// The header holds two 24-bit addresses, high byte first, unlike the protocol's own numbers. 10 00
// 00 10 0F FF means 0x100000 to 0x100FFF; the end is inclusive, so that is 4096 bytes in 4 chunks.
// An erased header of FF bytes fails the start check.
bool BinHost::ReadJavaArea(std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> p = U32Payload(kJavaHeader);
    PutU16(p, 6);
    std::vector<std::uint8_t> header;
    if (!Request(BinCommand::FlashRead, p, header) || header.size() != 6) return false;
    const std::uint32_t start =
        (std::uint32_t{header[0]} << 16) | (std::uint32_t{header[1]} << 8) | header[2];
    const std::uint32_t end = (std::uint32_t{header[3]} << 16) | (std::uint32_t{header[4]} << 8) | header[5];
    // Only a header that describes code inside the Java area is believed.
    if (start != kJavaArea || end < start || end >= kJavaArea + kJavaAreaSize) return false;
    const std::uint32_t len = end - start + 1;
    const std::uint32_t chunks = Chunks(len);
    std::vector<std::uint8_t> content;
    content.reserve(len);
    Progress(EV_BIN_RANGE, static_cast<std::int32_t>(chunks));
    for (std::uint32_t i = 0; i < chunks; ++i) {
        const std::uint32_t off = i * static_cast<std::uint32_t>(kDataChunk);
        // The last chunk asks just for what remains, and a reply of another size ends the read.
        const std::uint16_t n = static_cast<std::uint16_t>(std::min<std::uint32_t>(kDataChunk, len - off));
        std::vector<std::uint8_t> rp = U32Payload(start + off);
        PutU16(rp, n);
        std::vector<std::uint8_t> part;
        if (!Request(BinCommand::FlashRead, rp, part) || part.size() != n) return false;
        content.insert(content.end(), part.begin(), part.end());
        Progress(EV_BIN_RANGE_STEP, static_cast<std::int32_t>(i + 1));
    }
    // The caller's vector is replaced only once the whole area has been read.
    out = std::move(content);
    return true;
}

bool BinHost::FlashReadJar(const std::string& path) {
    std::vector<std::uint8_t> content;
    // The area is read before the file is opened, so a failed read does not truncate an existing
    // file.
    if (path.empty() || !ReadJavaArea(content)) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // Closing first flushes the stream, so a late write error such as a full disk shows in the
    // result.
    f.close();
    return static_cast<bool>(f);
}

bool BinHost::Bye() {
    // Nothing has answered in this session, so there is no one to take leave of and no time-out to
    // sit through.
    if (!contacted_) return true;
    std::vector<std::uint8_t> data;
    const bool answered = Exchange(BinCommand::Bye, {}, t_.replyMs, 2, data) == Outcome::Answered;
    // The port returns to 9600 even when the modem did not answer.
    if (rate_ != kBaseRate) {
        line_.Drain();
        if (line_.SetRate(kBaseRate)) rate_ = kBaseRate;
    }
    return answered && lastStatus_ == BinStatus::Ok;
}

} // namespace binprotocol
