#include "protocol/QtalReplyParser.h"

#include <algorithm>
#include <cstring>

void QtalReplyParser::Reset() {
    std::memset(buffer_, 0, sizeof buffer_);
    received_ = 0;
    consumed_ = 0;
    ackToggle_ = 1;
    tFrameSent_ = false;
}

bool QtalReplyParser::Append(const std::uint8_t* data, std::size_t count) {
    std::size_t room = kBufferSize - received_;
    std::size_t n = std::min(room, count);
    std::memcpy(buffer_ + received_, data, n);
    received_ += n;
    return n == count;
}

void QtalReplyParser::Consume(std::size_t n) {
    consumed_ = std::min(received_, consumed_ + n);
}

void QtalReplyParser::SendAck() {
    if (ackToggle_ == 1) {
        send_(kAck0);
        ackToggle_ = 0;
    } else {
        send_(kAck1);
        ackToggle_ = 1;
    }
}

void QtalReplyParser::SendTFrameOnce() {
    if (tFrameSent_) return;
    send_(kTFrame);
    tFrameSent_ = true;
}

static unsigned HexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

int QtalReplyParser::Parse() {
    std::size_t p = consumed_;
    bool atFrameStart = true; // state 0 checks the first byte; '*' frames skip it
    for (;;) {
        if (Available() == 0) return Undecided;
        if (atFrameStart) {
            // State 0: the start of a frame, or one of the RSx download-mode answers.
            std::uint8_t first = At(p);
            if (first != '^') {
                if (first == '\n' && At(p + 2) == 'C' && At(p + 3) == 'O') return ConfigDownload;
                if (first == 'A') return FirmwareDownload;
                return Undecided;
            }
        }
        // State 1: the kind of frame, by its second character.
        // A control frame is taken only once all of it has arrived: consuming part
        // of one would leave its rest at the start of the next reply, where it
        // would hold up every frame behind it.
        std::uint8_t kind = At(p + 1);
        if ((kind == '!' || kind == '?') && Available() < 3) return Undecided;
        if (kind == '!') {
            Consume(3);
            SendAck();
            p = consumed_;
            atFrameStart = true;
            continue;
        }
        if (kind == '*') {
            if (Available() < 4) return Undecided;
            Consume(4);
            SendTFrameOnce();
            p = consumed_;
            atFrameStart = false; // the next frame's second character decides
            continue;
        }
        if (kind == '?') {
            Consume(3);
            return Undecided;
        }
        if (Available() <= 4) return Undecided;
        break;
    }

    // State 2: the frame length.
    std::size_t length = 0;
    for (int i = 1; i <= 4; ++i)
        length = length * 16 + HexDigit(At(p + i));

    // State 3: a whole frame ending in a carriage return. A length too short to
    // hold the command letter can never be a complete frame.
    if (length < 6 || Available() < length || At(p + length - 1) != '\r') return Undecided;
    int result = Handled;
    std::uint8_t command = At(p + 5);
    if (command == 'E') {
        result = ErrorFrame;
    } else if (command == 'X' && length > 7 && At(p + 7) == 'C') {
        send_(kCFrame);
    } else if (command == 'B' && length > 7 && At(p + 7) == '4') {
        SendTFrameOnce();
    }
    Consume(length);
    return result;
}
