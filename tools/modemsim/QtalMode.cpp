/*
 * Plays the modem's side of QTAL: collects host bytes into frames, acknowledges them and answers
 * the mode probe. OnBytes cuts frames out of pending_ and hands them to HandleFrame, whose answers
 * go through Send. Answers may be split into timed pieces, which wait in queue_ until OnTick
 * flushes them, so ticks must keep coming for a split answer to finish. The acknowledgement toggle
 * and the wait for the returned "X C" last from one frame to the next.
 */
#include "QtalMode.h"

#include <algorithm>
#include <cstdio>

namespace modemsim {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Bytes ToBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

} // namespace

// The body "X C" gives 1 + 4 + 3 + 1 + 2 + 1 = 12, so the frame is "^000CX C:2C\r". The check
// covers everything from '^' through ':'.
std::string QtalMode::MakeFrame(std::string_view body) {
    const std::size_t length = 1 + 4 + body.size() + 1 + 2 + 1;
    char head[8];
    std::snprintf(head, sizeof head, "^%04zX", length);
    std::string frame = std::string(head) + std::string(body) + ":";
    unsigned check = 0;
    for (char c : frame)
        check ^= static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "%02X\r", check & 0xFF);
    return frame + tail;
}

// The probe's run and ordinary acknowledgements share this toggle, and a new probe does not reset
// it: after a run of three from 0, the next is "^*1\r".
std::string QtalMode::NextAck() {
    std::string ack = ackToggle_ == 0 ? "^*0\r" : "^*1\r";
    ackToggle_ ^= 1;
    return ack;
}

void QtalMode::SendEFrame() {
    const QtalOptions& q = ctx_.Options().qtal;
    if (!q.sendEFrame) return;
    const std::string e = MakeFrame("E 2");
    // The split writes directly to the line, so it is used only with an empty queue; otherwise the
    // frame would overtake bytes still waiting.
    if (!q.splitEFrame || q.answerChunk > 0 || !queue_.empty()) return Send(e);
    const std::size_t half = e.size() / 2;
    ctx_.Reply(ToBytes(std::string_view(e).substr(0, half)));
    queue_ = e.substr(half);
    nextPiece_ = ctx_.Now() + std::chrono::milliseconds(q.splitDelayMs);
}

void QtalMode::Send(const std::string& bytes) {
    // Once anything is queued, later bytes must join the queue to keep their order.
    if (ctx_.Options().qtal.answerChunk <= 0 && queue_.empty()) return ctx_.Reply(ToBytes(bytes));
    queue_ += bytes;
    Flush();
}

// Sends at most one piece a call. With answerChunk 5, a 12-character frame leaves as 5, 5 and 2,
// at least splitDelayMs apart; without chunks, the whole queue goes at once.
void QtalMode::Flush() {
    if (queue_.empty() || ctx_.Now() < nextPiece_) return;
    const QtalOptions& q = ctx_.Options().qtal;
    const std::size_t n =
        q.answerChunk > 0 ? std::min(queue_.size(), static_cast<std::size_t>(q.answerChunk)) : queue_.size();
    ctx_.Reply(ToBytes(std::string_view(queue_).substr(0, n)));
    queue_.erase(0, n);
    nextPiece_ = ctx_.Now() + std::chrono::milliseconds(q.splitDelayMs);
}

void QtalMode::OnTick() {
    Flush();
}

void QtalMode::HandleFrame(const std::string& frame) {
    ctx_.Record().Add(ctx_.Record().qtalReceived, frame);
    // Control frames are recorded but not acknowledged. Past this line frame[5] exists, because
    // OnBytes passes no other frame shorter than 8.
    if (frame.size() < 4 || frame[1] == '*' || frame[1] == '!' || frame[1] == '?') return;
    ctx_.BeginCommand();
    const char command = frame[5];
    const char argument = frame.size() > 7 ? frame[7] : 0;
    const QtalOptions& q = ctx_.Options().qtal;
    if (command == 'B') {
        // The host's mode probe: the acknowledgement run, then the frames.
        std::string out = q.answerPrefix;
        const int acks = q.acksBeforeFrames > 0 ? q.acksBeforeFrames : 0;
        for (int i = 0; i < acks; ++i) {
            out += NextAck();
            // Written separately, the prefix leaves with the first acknowledgement. In one write,
            // the prefix, the acknowledgements and "X C" go out together.
            if (!q.acksInOneWrite) {
                Send(out);
                out.clear();
            }
        }
        if (q.sendCFrame) {
            out += MakeFrame("X C");
            awaitingCAnswer_ = true;
        }
        if (!out.empty()) Send(out);
        // With "X C" sent, the error frame waits until the host returns it; without it, the error
        // frame follows at once.
        if (!q.sendCFrame) SendEFrame();
        return;
    }
    Send(NextAck());
    if (command == 'X' && argument == 'C' && awaitingCAnswer_) {
        // Cleared so that a repeated "X C" is acknowledged but brings no second error frame.
        awaitingCAnswer_ = false;
        SendEFrame();
    }
}

void QtalMode::OnBytes(const std::uint8_t* data, std::size_t n) {
    pending_.append(reinterpret_cast<const char*>(data), n);
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        if (pending_[pos] != '^') { // not QTAL: skipped
            ++pos;
            continue;
        }
        const std::size_t left = pending_.size() - pos;
        if (left < 2) break;
        const char kind = pending_[pos + 1];
        if (kind == '*' || kind == '!' || kind == '?') {
            const std::size_t len = kind == '*' ? 4 : 3;
            if (left < len) break;
            HandleFrame(pending_.substr(pos, len));
            pos += len;
            continue;
        }
        if (left < 5) break;
        std::size_t length = 0;
        bool digits = true;
        for (std::size_t i = 1; i <= 4; ++i) {
            const int v = HexValue(pending_[pos + i]);
            if (v < 0) digits = false;
            length = length * 16 + static_cast<std::size_t>(v < 0 ? 0 : v);
        }
        if (!digits || length < 8 || length > kMaxFrame) { // not a frame: look for the next '^'
            ++pos;
            continue;
        }
        if (left < length) break;
        // A plausible length without a closing carriage return was no frame; only its '^' is
        // skipped, as a real frame may begin inside it.
        if (pending_[pos + length - 1] != '\r') {
            ++pos;
            continue;
        }
        HandleFrame(pending_.substr(pos, length));
        pos += length;
    }
    pending_.erase(0, pos);
    // A partial frame never grows past the longest frame.
    if (pending_.size() > kMaxFrame) pending_.erase(0, pending_.size() - kMaxFrame);
}

} // namespace modemsim
