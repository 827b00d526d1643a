/*
 * Carries on the service dialogue with a modem: memory transfers, item and text queries, and the
 * erasing and writing of flash. Apart from Ping, which polls by itself, an operation checks
 * CanStart(), sets up its fields and gives RunOperation a handler. That handler is a state machine
 * over state_: it sends a frame, returns to wait, and when called again goes on from the state it
 * left, with replies arriving in reply_. The item directory, sector map and read chunk counter
 * live in ProtocolState(), outside the object. A download must keep its order: check the file,
 * erase, then write.
 */
#include "protocol/PelkorSerProtocol.h"
#include "protocol/CircularRead.h"
#include <thread>
#include <chrono>

#include "protocol/FlashProtocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/Vexa.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Joins four bytes, lowest first: 78 56 34 12 gives 0x12345678. The caller must have four bytes to
// read. The casts come before the shifts because a top byte of 0x80 or more would not fit a signed
// int.
std::uint32_t LittleEndian32(const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

} // namespace

// The base class receives serialLink_ before that member is constructed, so the Protocol
// constructor may keep the reference but must not use the link yet.
PelkorSerProtocol::PelkorSerProtocol(Vexa& device, const std::string& directory, platform::WindowHandle owner)
    : Protocol(device, serialLink_, directory, "DSYSTSER.RAM", kServiceProtocol, owner),
      serialLink_(device, 500) {}

// The handlers talk over the link given here, which must outlive this object. serialLink_ is still
// built, because Ping and FillReceiveBuffer use it directly.
PelkorSerProtocol::PelkorSerProtocol(Vexa& device, Link& link, const std::string& directory,
                                     const char* imageName, platform::WindowHandle owner)
    : Protocol(device, link, directory, imageName, kServiceProtocol, owner), serialLink_(device, 500) {}

PelkorSerProtocol::~PelkorSerProtocol() {
    // The receive ring belongs to the COM port; a twin over another link leaves it alone.
    if (&link_ == &serialLink_) serialLink_.Ring().Clear();
    firmware_.Close();
}

void PelkorSerProtocol::FillReceiveBuffer() {
    serialLink_.Ring().Fill();
}

// Turns the link's 0 for "frame received" into true. Each frame replaces the last one in reply_,
// so pointers taken from Payload() or Arguments() must be used before the next call.
bool PelkorSerProtocol::NextReply() {
    return link_.Receive(reply_) == 0;
}

// Drops frames until one begins with the prefix; a null prefix accepts the first frame of any
// kind. False means that no frame is left for now: the handler returns with its state unchanged
// and resumes the search at its next call.
bool PelkorSerProtocol::FirstReply(const char* prefix) {
    for (;;) {
        if (!NextReply()) return false;
        if (!prefix || reply_.HasPrefix(prefix)) return true;
    }
}

ItemDirectory& PelkorSerProtocol::Items() {
    return ProtocolState().items;
}

SectorMap& PelkorSerProtocol::Sectors() {
    return ProtocolState().sectorMap;
}

int& PelkorSerProtocol::ReadChunkCounter() {
    return ProtocolState().readChunkCounter;
}

// Sets the scale of the progress bar: transfers pass their length in bytes, items and queries a
// plain 100.
void PelkorSerProtocol::BeginOperation(platform::WindowHandle window, int progressHigh) {
    SetOperationWindow(window);
    progressLow_ = 0;
    progressHigh_ = progressHigh;
    progressCurrent_ = 0;
}

// A negative length counts as 0, and the handlers then go straight to their end state without
// sending a request.
void PelkorSerProtocol::BeginTransfer(std::uint32_t address, int length, platform::WindowHandle window) {
    address_ = address;
    length_ = std::max(0, length);
    done_ = 0;
    chunk_ = 0;
    BeginOperation(window, length_);
}

// Moves the address and the buffer position on together, then picks the next state. With length_
// 300 and done_ 200, a chunk of 100 brings done_ to 300 and selects state 4; a shorter one selects
// state 1. Both memory handlers must therefore keep 1 as "next chunk" and 4 as "end".
void PelkorSerProtocol::ChunkDone(int n) {
    address_ += static_cast<std::uint32_t>(n);
    done_ += n;
    Progress(done_);
    state_ = done_ < length_ ? 1 : 4;
}

void PelkorSerProtocol::SendReadRequest(std::uint32_t address, std::uint32_t count) {
    RM_Frame rm;
    rm.SetAddress(address);
    rm.SetCount(count);
    link_.Send(rm);
}

// op_ tells OnTimer which operation is running, so it is set before Start() and cleared after it.
// result_ is read as soon as Start() returns; callers that chain operations, such as
// ReadSerialText, count on the operation being over by then.
int PelkorSerProtocol::RunOperation(Op op, void (PelkorSerProtocol::*handler)()) {
    op_ = op;
    SetHandler([this, handler] { (this->*handler)(); });
    Start();
    op_ = Op::None;
    return result_;
}

// ---------------------------------------------------------------- memory

int PelkorSerProtocol::ReadMemory(VexaDisk& region, platform::WindowHandle window) {
    if (!CanStart()) return 1;
    if (!region.Buffer()) return result::kOutOfMemory;
    return ReadMemoryAt(region.Buffer(), region.Address(), static_cast<int>(region.Size()), window);
}

int PelkorSerProtocol::WriteMemory(VexaDisk& region, platform::WindowHandle window) {
    if (!CanStart()) return 1;
    if (!region.Buffer()) return result::kOutOfMemory;
    return WriteMemoryAt(region.Buffer(), region.Address(), static_cast<int>(region.Size()), window);
}

// The buffer must have room for length bytes and stay in place until the return, since the handler
// copies each chunk straight into it.
int PelkorSerProtocol::ReadMemoryAt(std::uint8_t* buffer, std::uint32_t address, int length,
                                    platform::WindowHandle window) {
    if (!CanStart()) return 1;
    if (!buffer) return result::kOutOfMemory;
    readBuffer_ = buffer;
    emptyRepeats_ = 0;
    // Starting from 0 makes the first chunk of a long read a full kMaxChunk.
    ReadChunkCounter() = 0;
    BeginTransfer(address, length, window);
    return RunOperation(Op::ReadMemory, &PelkorSerProtocol::ReadMemoryHandler);
}

// State 1 chooses a chunk, 5 requests it, 2 takes the first reply whatever it holds, and 3 waits
// for the "DM" frame with the data. Data is thus looked for only from the second reply on.
void PelkorSerProtocol::ReadMemoryHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            PostEvent(events::EV_PROGRESS_RESET);
            state_ = 1;
            continue;
        case 1: {
            const int remaining = length_ - done_;
            if (remaining <= 0) {
                state_ = 4;
                continue;
            }
            chunk_ = remaining;
            // While more than kMaxChunk bytes remain, the request lengths run kMaxChunk, kMaxChunk
            // - 1 and so on down to kMaxChunk - 7, then start over. The last chunk takes exactly
            // what is left and does not move the counter.
            if (remaining > kMaxChunk) {
                int& c = ReadChunkCounter();
                chunk_ = kMaxChunk - c;
                c = (c + 1) % 8;
            }
            // State 5 is entered directly for a repeat, so that chunk_ stays as it was. Going back
            // through state 1 would advance the counter and ask for a different length.
            [[fallthrough]];
        }
        case 5: // (re)send the read of the current chunk
            SendReadRequest(address_, static_cast<std::uint32_t>(chunk_));
            state_ = 2;
            return;
        case 2:
            if (!FirstReply(nullptr)) return;
            state_ = 3;
            continue;
        case 3: {
            if (!NextReply()) return;
            if (!reply_.HasPrefix("DM")) continue;
            int n = 0;
            const std::uint8_t* data = reply_.Payload(n);
            if (n == 0) {
                // Nothing after the colon: the modem asks for the same chunk again.
                // A modem that never delivers would keep the read going for ever:
                // after kMaxEmptyRepeats such answers in a row it is a protocol error.
                if (++emptyRepeats_ > kMaxEmptyRepeats) {
                    Finish(result::kProtocolError);
                    return;
                }
                state_ = 5;
                continue;
            }
            // Only empty answers in a row count towards the limit, so one with data starts the
            // count again.
            emptyRepeats_ = 0;
            // The length must match the request exactly. This also keeps the copy below inside the
            // caller's buffer, as chunk_ never exceeds what remains of it.
            if (n != chunk_) {
                Finish(result::kProtocolError);
                return;
            }
            std::memcpy(readBuffer_ + done_, data, static_cast<std::size_t>(n));
            ChunkDone(n);
            continue;
        }
        default:
            EndOperation(4, true);
            return;
        }
    }
}

// The buffer is read piece by piece while the operation runs, so it must stay valid and unchanged
// until the return.
int PelkorSerProtocol::WriteMemoryAt(const std::uint8_t* buffer, std::uint32_t address, int length,
                                     platform::WindowHandle window) {
    if (!CanStart()) return 1;
    if (!buffer) return result::kOutOfMemory;
    writeBuffer_ = buffer;
    BeginTransfer(address, length, window);
    return RunOperation(Op::WriteMemory, &PelkorSerProtocol::WriteMemoryHandler);
}

void PelkorSerProtocol::WriteMemoryHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            PostEvent(events::EV_PROGRESS_RESET);
            state_ = 1;
            continue;
        case 1: {
            const int remaining = length_ - done_;
            if (remaining <= 0) {
                state_ = 4;
                continue;
            }
            // kMaxChunk must leave room for the 8-character header: a frame of 640 characters
            // holds at most 632 data bytes, and SetData ignores data that does not fit, which
            // would send a bare header.
            chunk_ = std::min(kMaxChunk, remaining);
            WM_Frame wm;
            wm.SetAddress(address_);
            wm.SetData(writeBuffer_ + done_, chunk_);
            link_.Send(wm);
            state_ = 2;
            return;
        }
        case 2:
            if (!FirstReply(nullptr)) return;
            state_ = 3;
            continue;
        case 3:
            if (!NextReply()) return;
            if (!reply_.HasPrefix("IWM")) continue;
            // The "IWM" answer is not examined for a count; it acknowledges the whole chunk just
            // sent. Only then does the position move, so one write at a time is under way.
            ChunkDone(chunk_);
            continue;
        default:
            EndOperation(4, true);
            return;
        }
    }
}

// ---------------------------------------------------------------- items and queries

int PelkorSerProtocol::ReadItem(int code, std::string& out, platform::WindowHandle window) {
    // A refused start or a code outside 0 to 39 leaves out untouched. Once accepted, out is
    // cleared and is filled only by a complete value, so a failed read leaves it empty.
    if (!CanStart()) return 1;
    if (code < 0 || code >= ItemDirectory::kEntries) return result::kProtocolError;
    itemCode_ = code;
    itemOut_ = &out;
    out.clear();
    BeginOperation(window, 100);
    return RunOperation(Op::ReadItem, &PelkorSerProtocol::ReadItemHandler);
}

// Works in up to three rounds of request, "ST" frame and answer: states 1 to 3 fetch the base
// entry, 4 to 6 the item's own entry, 7 to 9 the value itself.
void PelkorSerProtocol::ReadItemHandler() {
    ItemEntry& base = Items().entries[ItemDirectory::kBase];
    ItemEntry& item = Items().entries[itemCode_];
    char text[32];
    for (;;) {
        switch (state_) {
        case 0:
            // Entries already known save their rounds: with both valid only the value is read,
            // with the base alone the item's entry is fetched first.
            state_ = base.valid ? (item.valid ? 7 : 4) : 1;
            continue;
        case 1:
            link_.Send(PelkorFrame("RD000A:", 0));
            state_ = 2;
            return;
        case 2:
        case 5:
        case 8:
            if (!FirstReply("ST")) return;
            // Depends on the numbering: each waiting state 2, 5 or 8 is followed directly by the
            // state that takes its answer.
            ++state_;
            continue;
        case 3:
        case 6: {
            if (!NextReply()) return;
            if (!reply_.HasPrefix("DD")) continue;
            int n = 0;
            const std::uint8_t* d = reply_.Payload(n);
            // The offset takes four bytes, so a shorter answer cannot be decoded.
            if (n <= 3) {
                Finish(result::kProtocolError);
                return;
            }
            if (state_ == 3) {
                base.valid = true;
                base.offset = LittleEndian32(d);
                state_ = 4;
            } else {
                item.valid = true;
                item.offset = LittleEndian32(d);
                // Only a seven-byte answer carries a size, low byte first in bytes 5 and 6: 22 00
                // gives 34, the length of the sector map. With other lengths the size already in
                // the entry stays.
                if (n == 7) item.size = static_cast<std::uint16_t>(d[5] | (d[6] << 8));
                state_ = 7;
            }
            continue;
        }
        case 4:
            // The item code goes out as four hexadecimal digits: item 27 is asked for as
            // "RD001B:".
            std::snprintf(text, sizeof text, "RD%04X:", static_cast<unsigned>(itemCode_));
            link_.Send(PelkorFrame(text, 0));
            state_ = 5;
            return;
        case 7:
            // Item offsets count from the base: a base of 0x80000 and an offset of 0x120 read from
            // address 0x80120.
            SendReadRequest(base.offset + item.offset, item.size);
            state_ = 8;
            return;
        case 9: {
            if (!NextReply()) return;
            if (!reply_.HasPrefix("DM")) continue;
            int n = 0;
            const std::uint8_t* d = reply_.Payload(n);
            if (n != item.size) {
                Finish(result::kProtocolError);
                return;
            }
            itemOut_->append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
            state_ = 10;
            continue;
        }
        default:
            EndOperation(10, false);
            return;
        }
    }
}

// Reads the three serial-number items one after another and stops at the first failure, which is
// returned with out unchanged.
int PelkorSerProtocol::ReadSerialText(std::string& out, platform::WindowHandle window) {
    std::string a, b, v;
    int r = ReadItem(ItemDirectory::kSerial1, a, window);
    if (r == 0) r = ReadItem(ItemDirectory::kSerial2, b, window);
    if (r == 0) r = ReadItem(ItemDirectory::kSerial3, v, window);
    if (r != 0) return r;
    auto byteAt = [](const std::string& s, std::size_t i) {
        return i < s.size() ? static_cast<unsigned>(static_cast<unsigned char>(s[i])) : 0u;
    };
    // Unlike the item offsets, this number has its high byte first: 01 E2 40 gives 123456. Bytes
    // missing from a short item count as 0.
    const long value = static_cast<long>((byteAt(v, 0) << 16) | (byteAt(v, 1) << 8) | byteAt(v, 2));
    char text[64];
    // First bytes 12 and 3 with the number 123456 give "012/03/123456".
    std::snprintf(text, sizeof text, "%.3d/%.2d/%.6ld", static_cast<int>(byteAt(a, 0)),
                  static_cast<int>(byteAt(b, 0)), value);
    out = text;
    return 0;
}

// Blocks the calling thread and uses no handler. Any byte received within the time counts as an
// answer; its content is not examined.
bool PelkorSerProtocol::Ping(int timeoutMs) {
    if (!CanStart()) return false;
    CircularRead ring(device_);
    device_.FlushDevice();
    // Every CircularRead sees the same ring, so it is emptied before the query goes out: a byte
    // left from earlier traffic would pass for an answer.
    ring.Fill();
    ring.Clear();
    if (serialLink_.Send(QR_Frame("MH")) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ring.Fill();
        answered = !ring.IsEmpty();
    }
    // The rest of the answer is dropped with it.
    if (answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Late bytes of the answer are collected and thrown away, so that the next operation does not
    // take them for its own reply.
    ring.Fill();
    ring.Clear();
    device_.FlushDevice();
    return answered;
}

// out is written only when a "QA" answer arrives; a query that fails before that leaves its old
// text.
int PelkorSerProtocol::QueryMhText(std::string& out, platform::WindowHandle window) {
    if (!CanStart()) return 1;
    queryOut_ = &out;
    BeginOperation(window, 100);
    return RunOperation(Op::Query, &PelkorSerProtocol::QueryHandler);
}

void PelkorSerProtocol::QueryHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            link_.Send(QR_Frame("MH"));
            state_ = 2;
            return;
        case 2: {
            if (!NextReply()) return;
            int n = 0;
            // Takes the characters between "QA" and the colon: "QAabc:" gives "abc". Null means
            // another kind of frame, which is skipped.
            const std::uint8_t* text = reply_.Arguments("QA", n);
            if (!text) continue;
            if (n > 0) {
                queryOut_->assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
                state_ = 3;
            } else {
                // An empty answer does not end the query: the state stays 2 and the following
                // frames are looked at.
                queryOut_->clear();
            }
            continue;
        }
        default:
            EndOperation(3, false);
            return;
        }
    }
}

// ---------------------------------------------------------------- firmware

bool PelkorSerProtocol::PrepareDownload(FlashProtocol& request) {
    // Reads the whole file once without sending anything, with the same frame capacity and segment
    // handling as WriteFlashHandler, so that a bad line is found while the old firmware is still
    // in the modem.
    FirmwareReader reader;
    if (!reader.Open(request.ImagePath())) {
        result_ = result::kFileError;
        return false;
    }
    WM_Frame frame;
    frame.SetCapacity(kFlashFrameCapacity);
    std::int32_t segment = 0;
    long dataBytes = 0;
    for (;;) {
        frame.SetSegment(segment);
        const FirmwareReader::Fill f = reader.FillFromFile(frame);
        // End may come with a last, partly filled frame; its bytes are still counted, and the loop
        // stops at the next call, when the frame stays empty.
        if (f == FirmwareReader::Fill::End && frame.DataLength() == 0) break;
        dataBytes += frame.DataLength();
        // A segment holds for the records after it until another one replaces it, so it is passed
        // on from frame to frame.
        segment = frame.Segment();
    }
    const bool complete = reader.ReadToEnd();
    reader.Close();
    // A file without a single data record (any other file, or an empty one) holds no
    // firmware: the flash is never erased for it.
    if (!complete || dataBytes == 0) {
        result_ = result::kFileError;
        return false;
    }
    return true;
}

// The file check comes before the erase because nothing can be undone after it. A start that is
// not possible, or a request of another kind, gives 1.
int PelkorSerProtocol::Download(FlashProtocol& request, platform::WindowHandle window) {
    if (!CanStart() || request.Kind() != kFlashRequest) return 1;
    SetOperationWindow(window);
    request_ = &request;
    result_ = FlashPrecheck();
    if (result_ != 0) return result_;
    if (!PrepareDownload(request)) return result_;
    if (EraseFlash(window) != 0) return result_;
    SetOperationWindow(window);
    // Starts from segment 0, as PrepareDownload does, so both passes over the file work out the
    // same addresses.
    carriedSegment_ = 0;
    return RunOperation(Op::WriteFlash, &PelkorSerProtocol::WriteFlashHandler);
}

int PelkorSerProtocol::EraseFlash(platform::WindowHandle window) {
    if (!CanStart()) return 1;
    result_ = FlashPrecheck();
    if (result_ != 0) return result_;
    device_.SetTimeout(500);
    std::uint8_t mode = IS_EMPTY;
    // A result of 0 means that the modem reports a firmware region and answered the reads. The
    // erase then runs whatever the comparison left in mode.
    int r = CheckFlashRegion(kFirmwareSectorType, nullptr, mode, window);
    if (r == 0) {
        SetOperationWindow(window);
        r = RunOperation(Op::Erase, &PelkorSerProtocol::EraseHandler);
    }
    device_.SetTimeout(500);
    return r;
}

// mode works both ways: it must come in as IS_EMPTY and goes out as NO_DIFFERENCE or
// DIFFERENCE_FOUND. The return value only says whether the check ran to its end, so mode means
// something only when that is 0.
int PelkorSerProtocol::CheckFlashRegion(int sectorType, const char* comparisonFile, std::uint8_t& mode,
                                        platform::WindowHandle window) {
    if (!CanStart()) return 1;
    // Without a comparison file the only check is against the erased state.
    if ((comparisonFile && *comparisonFile) || mode != IS_EMPTY) {
        result_ = result::kProtocolError;
        return result_;
    }
    SectorMap& map = Sectors();
    // The map is read from the modem only while it is not valid; one whose sum did not match is
    // therefore asked for again at the next check.
    if (!map.valid) {
        std::string value;
        const int r = ReadItem(ItemDirectory::kSectorMap, value, window);
        if (r != 0) return r;
        map.Load(reinterpret_cast<const std::uint8_t*>(value.data()), static_cast<int>(value.size()));
    }
    const std::int32_t start = map.FirstSectorOfType(sectorType);
    if (start < 0) {
        // The modem reports no firmware region: nothing can be erased or written.
        result_ = result::kProtocolError;
        return result_;
    }
    regionStart_ = static_cast<std::uint32_t>(start);
    regionLength_ = map.RunLength(regionStart_, sectorType);
    checkMode_ = mode;
    checkResult_ = NO_DIFFERENCE;
    comparisonPath_.clear();
    SetOperationWindow(window);
    const int r = RunOperation(Op::Check, &PelkorSerProtocol::CheckHandler);
    mode = checkResult_;
    return r;
}

// Compares the region with the erased state, frame by frame. flashFrame_ is not sent here: it
// holds the 0xFF pattern to compare with, and its address serves as the read position.
void PelkorSerProtocol::CheckHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            flashFrame_ = WM_Frame();
            flashFrame_.SetSegment(0);
            progressLow_ = 0;
            PostEvent(events::EV_PROGRESS, 0, 0);
            flashFrame_.SetCapacity(kFlashFrameCapacity);
            // Must follow SetCapacity, because it fills the room that the capacity leaves after
            // the header.
            flashFrame_.FillData(0xFF);
            // The position starts one frame before the region, so the first EndAddress() in state
            // 1 is exactly regionStart_. This needs the filled frame to hold kFlashFrameData
            // bytes.
            flashFrame_.SetAddress(regionStart_ - kFlashFrameData);
            progressHigh_ = static_cast<int>(regionLength_);
            state_ = 1;
            continue;
        case 1: {
            Progress(static_cast<int>(static_cast<std::int64_t>(flashFrame_.Address()) - regionStart_));
            const std::uint32_t next = flashFrame_.EndAddress();
            const std::uint32_t end = regionStart_ + regionLength_;
            // The second test catches an address that has wrapped past 32 bits, which would
            // otherwise look as if it were still before the end.
            if (next >= end || next < regionStart_) {
                state_ = 4;
                continue;
            }
            flashFrame_.SetAddress(next);
            // The last request is cut to the region: with 100 bytes left it asks for 100, not a
            // full frame.
            SendReadRequest(next, std::min<std::uint32_t>(end - next, kFlashFrameData));
            state_ = 2;
            return;
        }
        case 2:
            if (!FirstReply(nullptr)) return;
            state_ = 3;
            continue;
        case 3: {
            if (!NextReply()) return;
            if (!reply_.HasPrefix("DM")) continue;
            int n = 0;
            const std::uint8_t* d = reply_.Payload(n);
            // The length is tested first so that the comparison stays inside the pattern, and n >
            // 0 keeps out the null pointer of a reply without a colon. One difference settles the
            // matter and ends the reading early, still with a successful result.
            if (n > flashFrame_.DataLength() || (n > 0 && std::memcmp(d, flashFrame_.Data(), n) != 0)) {
                checkResult_ = DIFFERENCE_FOUND;
                state_ = 4;
                continue;
            }
            PostEvent(events::EV_VERIFYING);
            state_ = 1;
            continue;
        }
        default:
            EndOperation(4, true);
            return;
        }
    }
}

// Sends "E:", takes the first reply of any kind, then waits in state 2 for "IEF". OnTimer tests
// for that state by number, so the two must change together.
void PelkorSerProtocol::EraseHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            PostEvent(events::EV_PROGRESS_RESET);
            PostEvent(events::EV_ERASING);
            progressLow_ = 0;
            progressHigh_ = 100;
            Progress(0);
            if (link_.Send(PelkorFrame("E:", 0)) != 0) {
                Finish(result::kProtocolError);
                return;
            }
            state_ = 1;
            return;
        case 1:
            if (!NextReply()) return;
            Progress(progressCurrent_ + 1);
            state_ = 2;
            continue;
        case 2:
            if (!NextReply()) return;
            if (reply_.HasPrefix("IEF")) {
                state_ = 3;
                continue;
            }
            // Here "ST00" means failure and ends the erase; other frames are passed over.
            if (reply_.HasPrefix("ST00")) {
                Finish(result::kProtocolError);
                return;
            }
            continue;
        default:
            EndOperation(3, false);
            return;
        }
    }
}

void PelkorSerProtocol::OnTimer() {
    if (op_ == Op::Erase && state_ == 2) {
        // The modem is silent while it erases; every heartbeat moves the bar on.
        // The erase is given up at the heartbeat that finds the bar already full.
        if (EraseHasLimit() && progressCurrent_ >= kEraseHeartbeats)
            Finish(result::kProtocolError);
        else
            Progress(progressCurrent_ + 1);
        // The base class's timer handling is left out during this wait; in the other states and
        // operations it applies as usual.
        return;
    }
    Protocol::OnTimer();
}

// Opens the file a second time and sends it frame by frame, each one only after "IWM" has
// acknowledged the one before.
void PelkorSerProtocol::WriteFlashHandler() {
    for (;;) {
        switch (state_) {
        case 0:
            PostEvent(events::EV_WRITING);
            if (!request_ || !firmware_.Open(request_->ImagePath())) {
                Finish(result::kFileError);
                return;
            }
            // Progress follows the position in the hexadecimal file, not the bytes written to
            // flash. The limit keeps the size within an int where long is wider.
            RebaseProgress(static_cast<int>(std::min<long>(firmware_.Size(), 0x7FFFFFFF)));
            state_ = 1;
            continue;
        case 1: {
            // A fresh frame each time, so no data of the previous one is left; segment and
            // capacity must be set before it is filled.
            flashFrame_ = WM_Frame();
            flashFrame_.SetSegment(carriedSegment_);
            flashFrame_.SetCapacity(kFlashFrameCapacity);
            Progress(static_cast<int>(std::min<long>(firmware_.Position(), 0x7FFFFFFF)));
            const FirmwareReader::Fill f = firmware_.FillFromFile(flashFrame_);
            // A last frame with data is sent like the others; only the next pass, with an empty
            // frame, ends the file. ReadToEnd() then tells a proper end from a bad line.
            if (f == FirmwareReader::Fill::End && flashFrame_.DataLength() == 0) {
                if (firmware_.ReadToEnd()) {
                    firmware_.Close();
                    state_ = 4;
                    continue;
                }
                Finish(result::kFileError);
                return;
            }
            carriedSegment_ = flashFrame_.Segment();
            if (link_.Send(flashFrame_) != 0) {
                Finish(result::kProtocolError);
                return;
            }
            state_ = 2;
            return;
        }
        case 2:
            if (!FirstReply(nullptr)) return;
            state_ = 3;
            continue;
        case 3:
            if (!NextReply()) return;
            if (reply_.HasPrefix("IWM")) state_ = 1;
            continue;
        case 4:
        // Shares the steps of state 4, so a run that reaches its end this way also closes the file
        // and calls FirmwareWriteEnded().
        case kFinishing:
            firmware_.Close();
            FirmwareWriteEnded();
            // The request is activated only after a write without error.
            if (result_ == 0 && request_) request_->Activate();
            [[fallthrough]];
        default:
            EndOperation(4, true);
            return;
        }
    }
}
