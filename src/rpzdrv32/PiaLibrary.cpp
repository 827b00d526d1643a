// The PIA functions over the driver's request interface. One connection record per PIAOpen; the
// requests go through the connection's channel with their buffers in the client window:
//
//   window + 0x000  the card information record (15 bytes)
//   window + 0x010  card handle word, + 0x012 result word
//   window + 0x020  small register transfers
//   window + 0x100  data transfers (up to kTransferRoom bytes)
#include "rpzdrv32/rpzdrv32.h"

#include "driver/DriverTypes.h"
#include "platform/Messages.h"
#include "rpzdrv32/PcCardChannel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace rpzvdd;

namespace {

constexpr std::uint32_t kRecordAt = 0x000, kHandleAt = 0x010, kResultAt = 0x012, kSmallAt = 0x020,
                        kTransferAt = 0x100;
constexpr std::uint32_t kTransferRoom = kChannelWindowSize - kTransferAt;
// Card registers the library drives (the card's own layout).
constexpr std::uint8_t kPortData = 0, kPortInterruptEnable = 1, kPortModemStatus = 6;
// Drain reads 0x11 to 0x13 in one request: the count's low byte, its high byte and the receiver
// status.
constexpr std::uint8_t kRegRxCount = 0x11, kRegRxStatus = 0x13, kRegQuality = 0x20;
constexpr std::uint8_t kRxOverrun = 0x01; // receiver status: bytes were lost
constexpr std::uint8_t kIndexOffset = 1, kControlOffset = 3, kControlMask = 0x80;
constexpr std::uint16_t kEventMask = 0x00C0; // card detect change and ready change
constexpr std::uint32_t kApcToken = 0x00510000, kEventToken = 0x00000E71;
// HeadPacket treats an announced length above this as damage.
constexpr int kMaxPacket = 644;
// While the data path runs, the event window gets a heartbeat (event code 12) this often: the
// clock of the protocols' time-outs and retries.
constexpr int kHeartbeatMs = 3000;

// Lives on the heap from PIAOpen until Release, at a fixed address, because the handle, the event
// sink and the heartbeat thread all point into it. The atomics are shared with the sink, which may
// run on another thread. The received bytes, shadows and flags are plain, so calls on one handle
// must not overlap.
struct Connection {
    std::array<std::uint8_t, PIA_RECORD_SIZE> record{}; // the handle points here
    std::unique_ptr<rpzdrv32::PcCardChannel> channel;
    std::uint32_t window = 0;
    std::uint16_t cardHandle = 0;
    std::array<std::uint8_t, kCardRecordSize> card{};
    std::atomic<std::uint32_t> eventWindow{0};
    std::atomic<std::uint32_t> errorLevel{0};
    // Set by Sink and never cleared: a removed card needs a new PIAOpen.
    std::atomic<bool> removed{false};
    // True while an event 4 is outstanding, so a burst of interrupts posts one message. PIARead
    // and PIAFlush clear it.
    std::atomic<bool> dataPosted{false};
    std::atomic<bool> errorPosted{false};
    bool started = false;
    bool initialised = false;
    // Receive capacity in units of PIA_BUFFER_SIZE; 0 until PIAInit, which makes it at least 1.
    std::uint8_t buffers = 0;
    std::deque<std::uint8_t> rx;
    std::int32_t timeoutMs = -1;
    // Keyed by register number; the values are already cut down to the mask of the selector that
    // stored them.
    std::map<std::uint32_t, std::uint8_t> shadowPort, shadowIndexed;
    std::thread heartbeat;
    std::mutex heartbeatLock;
    std::condition_variable heartbeatWake;
    bool heartbeatStop = false;

    void StartHeartbeat() {
        // A repeated PIAInit finds the thread running and keeps it, so there is one heartbeat per
        // connection.
        if (heartbeat.joinable()) return;
        heartbeatStop = false;
        heartbeat = std::thread([this] {
            std::unique_lock<std::mutex> lock(heartbeatLock);
            // wait_for gives false when the interval passes without a stop, which posts a beat,
            // and true once heartbeatStop is set, which ends the thread without waiting out the
            // interval.
            while (!heartbeatWake.wait_for(lock, std::chrono::milliseconds(kHeartbeatMs),
                                           [this] { return heartbeatStop; }))
                Post(12);
        });
    }
    void StopHeartbeat() {
        if (!heartbeat.joinable()) return;
        {
            // The flag changes under the lock so that the thread cannot miss the wake-up between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> g(heartbeatLock);
            heartbeatStop = true;
        }
        heartbeatWake.notify_all();
        heartbeat.join();
    }

    // The flags sit in the record the handle points at, low byte first: 0x1234 is stored as 0x34
    // in byte 61 and 0x12 in byte 62.
    std::uint16_t Flags() const { return static_cast<std::uint16_t>(record[61] | (record[62] << 8)); }
    void SetFlags(std::uint16_t f) {
        record[61] = static_cast<std::uint8_t>(f);
        record[62] = static_cast<std::uint8_t>(f >> 8);
    }
    void Library(std::uint16_t bits, bool on) {
        std::uint16_t f = Flags();
        f = static_cast<std::uint16_t>(on ? (f | bits) : (f & ~bits));
        SetFlags(f);
    }
    void Post(std::int32_t code) {
        // The window is loaded once, so the test and the post use the same value even if it is
        // changed meanwhile. With no window the event is dropped.
        if (const std::uint32_t w = eventWindow.load()) platform::PostMessage(w, platform::WM_COMMNOTIFY, 0, code);
    }
    // An error the caller did not get as a result word goes into the error level and is announced
    // (event 1) once until the level is read.
    void RecordError(std::uint32_t bits) {
        // The bits go in before the post, so whoever handles event 1 finds them in the level.
        errorLevel |= bits;
        if (!errorPosted.exchange(true)) Post(1);
    }
};

// Guards the map only, not the connections in it. A pointer from Find outlives the lock, so
// PIAClose must not run beside another call on the same handle.
std::mutex registryLock;
std::map<const void*, Connection*>& Registry() {
    static std::map<const void*, Connection*> r;
    return r;
}

Connection* Find(PIAHANDLE handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> g(registryLock);
    // The handle serves only as a key and is not dereferenced, so an unknown pointer gives
    // nullptr.
    auto it = Registry().find(handle);
    return it == Registry().end() ? nullptr : it->second;
}

using Block = RequestBlock;

// Runs one request; the driver's status word, or 0xFFFF when the channel failed (recorded).
std::uint16_t Call(Connection& c, std::uint16_t code, const Block& block, std::uint32_t inAt = 0,
                   std::vector<std::uint8_t> in = {}, std::uint32_t outAt = 0, std::uint32_t outLength = 0,
                   std::vector<std::uint8_t>* out = nullptr) {
    DriverRequest r;
    r.code = code;
    r.block = block.b;
    r.inOffset = inAt;
    r.in = std::move(in);
    r.outOffset = outAt;
    r.outLength = outLength;
    DriverReply reply;
    // The reply must have exactly the length asked for. Callers index into the bytes without
    // checking the size again, and a short reply counts as a failed channel.
    if (!c.channel || !c.channel->Execute(r, reply) || reply.out.size() != outLength) {
        c.RecordError(PIA_ERR_NO_DRIVER);
        return 0xFFFF;
    }
    // The bytes are handed over whatever the driver's status is, so a caller must test the status
    // before using them.
    if (out) *out = std::move(reply.out);
    return reply.status;
}

// Turns a window offset into the guest address that goes into the request block; the channel gets
// the plain offset beside it.
std::uint32_t Addr(const Connection& c, std::uint32_t at) {
    return c.window + at;
}

bool ReadPort(Connection& c, std::uint8_t reg, std::uint16_t n, std::uint32_t at, std::vector<std::uint8_t>& out) {
    // On success out holds exactly n bytes, because Call refuses any other length.
    return Call(c, FN_READ_PORT, Block().u16(c.cardHandle).u8(reg).u32(Addr(c, at)).u16(n), 0, {}, at, n, &out) ==
           ST_OK;
}

bool WritePort(Connection& c, std::uint8_t reg, const std::uint8_t* data, std::uint16_t n, std::uint32_t at) {
    return Call(c, FN_WRITE_PORT, Block().u16(c.cardHandle).u8(reg).u32(Addr(c, at)).u16(n), at,
                std::vector<std::uint8_t>(data, data + n)) == ST_OK;
}

bool ReadIndexed(Connection& c, std::uint8_t first, std::uint16_t n, std::vector<std::uint8_t>& out) {
    return Call(c, FN_READ_INDEXED, Block().u16(c.cardHandle).u8(first).u16(n).u32(Addr(c, kSmallAt)), 0, {},
                kSmallAt, n, &out) == ST_OK;
}

bool WriteIndexed(Connection& c, std::uint8_t index, std::uint8_t value, std::uint8_t mode) {
    // The mode goes to the driver with the value. PIAMaskRegisterBits uses this to have bits set
    // or cleared in one request, passing the mask as the value.
    return Call(c, FN_WRITE_INDEXED, Block().u16(c.cardHandle).u8(index).u16(1).u32(Addr(c, kSmallAt)).u8(mode),
                kSmallAt, {value}) == ST_OK;
}

// Takes what the card's receiver holds into the library's buffers (as far as they have room).
// Bytes the receiver lost meanwhile are a driver error.
bool Drain(Connection& c) {
    std::vector<std::uint8_t> count;
    if (!ReadIndexed(c, kRegRxCount, 3, count)) {
        c.RecordError(PIA_ERR_REQUEST);
        return false;
    }
    // Low byte first: 0x2C, 0x01 means 300 bytes waiting.
    std::size_t waiting = static_cast<std::size_t>(count[0] | (count[1] << 8));
    // Tested before the status byte, since an absent card could also read 0xFF there and would
    // pass for an overrun.
    if (count[0] == 0xFF && count[1] == 0xFF) return false; // nothing answers: the card is out
    if (count[2] & kRxOverrun) c.RecordError(PIA_ERR_OVERRUN);
    const std::size_t capacity = static_cast<std::size_t>(c.buffers) * PIA_BUFFER_SIZE;
    // The comparison keeps the unsigned subtraction from wrapping when a later PIAInit has lowered
    // the capacity.
    const std::size_t room = capacity > c.rx.size() ? capacity - c.rx.size() : 0;
    // What does not fit the buffers or the transfer window stays in the card for a later call.
    const std::size_t take = std::min({waiting, room, static_cast<std::size_t>(kTransferRoom)});
    // An empty receiver and full buffers both count as success; PIAFlush tells that nothing came
    // by the unchanged size of rx.
    if (take == 0) return true;
    std::vector<std::uint8_t> bytes;
    if (!ReadPort(c, kPortData, static_cast<std::uint16_t>(take), kTransferAt, bytes)) {
        c.RecordError(PIA_ERR_REQUEST);
        return false;
    }
    c.rx.insert(c.rx.end(), bytes.begin(), bytes.end());
    return true;
}

// Length of the packet at the head of the received bytes; 0 while it is incomplete.
std::size_t HeadPacket(const std::deque<std::uint8_t>& rx) {
    if (rx.empty()) return 0;
    if (rx.size() < 2) return 0;
    // The first two bytes give the length of the whole packet, themselves included. With 0x05,
    // 0x00 at the head, four bytes received give 0 and five give 5. With 0x00, 0x03 the length
    // would be 768, above the 644 limit, so it is taken as damage.
    const std::size_t announced = static_cast<std::size_t>(rx[0] | (rx[1] << 8));
    // A length no packet can have is damage: hand out what there is (at most one packet's worth),
    // and let the protocol find it wrong.
    if (announced < 3 || announced > static_cast<std::size_t>(kMaxPacket))
        return std::min(rx.size(), static_cast<std::size_t>(kMaxPacket));
    return rx.size() >= announced ? announced : 0;
}

// May run on the channel's thread, even while a request is under way, so it touches only atomics
// and posts. It must not issue requests or change rx.
void Sink(Connection* c, ChannelEvent kind, std::uint32_t parameter) {
    if (kind == ChannelEvent::Interrupt) {
        if (!c->dataPosted.exchange(true)) c->Post(4);
        return;
    }
    const std::uint32_t event = parameter & 0xFF;
    // Other card events are ignored.
    if (event == 5) {
        // The flag and the error bits are in place before event 7 goes out. They bypass
        // RecordError, since event 7 already announces them and event 1 would be a second notice.
        c->removed = true;
        c->errorLevel |= PIA_ERR_REMOVED | PIA_ERR_NO_CARD;
        c->Post(7);
    }
}

void Release(Connection* c) {
    // The order matters: the heartbeat thread uses c, so it ends first; the closing requests need
    // the channel, so they come before Detach; and the sink holds c, so Detach comes before the
    // delete.
    c->StopHeartbeat();
    if (c->channel) {
        // Still 0 when opening the card failed, and then there is nothing to stop or close.
        if (c->cardHandle != 0) {
            if (c->started) Call(*c, FN_STOP_IRQ, Block().u16(c->cardHandle));
            Call(*c, FN_CLOSE_CARD, Block().u16(0));
        }
        c->channel->Detach();
    }
    delete c;
}

std::uint32_t Select(Connection*& c, PIAHANDLE handle) {
    // Returns 0 with c set, or the error with c null, so each function can leave on a nonzero
    // result before touching c.
    c = Find(handle);
    return c ? 0 : PIA_ERR_HANDLE;
}

bool ValidSelector(const PIA_REGSEL* s) {
    // 0xFF means that half of the selector names no register. The port half otherwise takes 1 to
    // 15, which excludes the data port 0, and both masks must fit a byte. The callers' casts to 8
    // bits rely on these ranges. A selector with both halves at 0xFF passes and touches nothing.
    if (!s) return false;
    const bool r1 = s->reg1 == 0xFF || (s->reg1 >= 1 && s->reg1 < 16);
    const bool r2 = s->reg2 == 0xFF || s->reg2 < 0xFF;
    return r1 && r2 && s->mask1 <= 0xFF && s->mask2 <= 0xFF;
}

} // namespace

uint32_t RPZDRV32_CALL PIAOpen(PIAHANDLE* handle, uint32_t eventWindow) {
    if (!handle) return PIA_ERR_REQUEST;
    *handle = nullptr;
    auto* c = new Connection();
    c->eventWindow = eventWindow;
    c->channel = rpzdrv32::MakeChannel();
    if (!c->channel) {
        delete c;
        return PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD;
    }
    // The sink can be called before Attach returns, so c must already be complete enough to
    // receive events.
    const auto attached = c->channel->Attach([c](ChannelEvent k, std::uint32_t p) { Sink(c, k, p); }, c->window);
    if (attached != rpzdrv32::PcCardChannel::AttachResult::Attached) {
        // The channel goes while c still exists, because its sink refers to c.
        c->channel.reset();
        delete c;
        return attached == rpzdrv32::PcCardChannel::AttachResult::Busy ? PIA_ERR_BUSY
                                                                       : (PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD);
    }

    std::uint32_t error = 0;
    std::vector<std::uint8_t> out;
    // One request returns the first 0x14 bytes of the window: card record, handle word and result
    // word. As the reply starts at offset 0, the window offsets also index into out.
    std::uint16_t st = Call(*c, FN_OPEN_CARD,
                            Block().u32(Addr(*c, kRecordAt)).u32(Addr(*c, kHandleAt)).u32(Addr(*c, kResultAt)).u16(0xFFFF).pad(2),
                            kHandleAt, {0, 0}, kRecordAt, 0x14, &out);
    if (st == ST_NO_CARD || st == ST_NO_CARD_SERVICES)
        error = PIA_ERR_NO_CARD;
    else if (st != ST_OK)
        error = st == 0xFFFF ? (PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD) : PIA_ERR_REQUEST;
    if (!error) {
        std::copy(out.begin(), out.begin() + kCardRecordSize, c->card.begin());
        c->cardHandle = static_cast<std::uint16_t>(out[kHandleAt] | (out[kHandleAt + 1] << 8));
        // An event registration that already exists is as good as a new one.
        st = Call(*c, FN_REGISTER_EVENTS, Block().u16(c->cardHandle).u16(kEventMask).u32(kApcToken));
        if (st != ST_OK && st != ST_APC_REGISTERED) error = PIA_ERR_REQUEST;
    }
    if (!error && Call(*c, FN_SET_REGISTERS, Block().u16(c->cardHandle).u8(kIndexOffset).u8(kControlOffset).u8(kControlMask)) != ST_OK)
        error = PIA_ERR_REQUEST;
    if (!error) {
        st = Call(*c, FN_START_IRQ, Block().u16(c->cardHandle).pad(4).u32(kEventToken).pad(4));
        // The card's port is held, or its interrupts are delivered elsewhere: another program has it.
        if (st == ST_FAILED || st == ST_ALREADY_STARTED)
            error = PIA_ERR_BUSY;
        else if (st != ST_OK)
            error = PIA_ERR_REQUEST;
        else
            c->started = true;
    }
    if (error) {
        // Undoes just the steps that succeeded, going by cardHandle and started.
        Release(c);
        return error;
    }
    c->SetFlags(PIA_FLAG_ACTIVE | PIA_FLAG_REGISTERS | PIA_FLAG_INTERRUPTS);
    {
        // Registered last, so that no other call can find a half-opened connection.
        std::lock_guard<std::mutex> g(registryLock);
        Registry()[c->record.data()] = c;
    }
    *handle = c->record.data();
    return 0;
}

uint32_t RPZDRV32_CALL PIAClose(PIAHANDLE handle) {
    Connection* c = nullptr;
    {
        // Lookup and removal happen under one lock, so of two closes of a handle only one gets the
        // connection. The requests to the driver follow outside the lock.
        std::lock_guard<std::mutex> g(registryLock);
        auto it = Registry().find(handle);
        if (!handle || it == Registry().end()) return PIA_ERR_HANDLE;
        c = it->second;
        Registry().erase(it);
    }
    // A card still present is told to stop raising interrupts before the driver lets go of it. A
    // failure here does not hold up the close.
    if (!c->removed) {
        const std::uint8_t off = 0;
        WritePort(*c, kPortInterruptEnable, &off, 1, kSmallAt);
    }
    Release(c);
    return 0;
}

uint32_t RPZDRV32_CALL PIAGetConfig(PIAHANDLE handle, uint8_t* config) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!config) return PIA_ERR_REQUEST;
    // Bytes not filled below stay 0, byte 3 among them.
    std::uint8_t cfg[PIA_CONFIG_SIZE] = {};
    cfg[0] = c->card[0];
    cfg[1] = c->card[1];
    cfg[2] = c->card[9];
    cfg[4] = c->card[4];
    std::memcpy(cfg + 5, c->card.data() + 5, 4);
    cfg[9] = c->card[10];
    cfg[10] = c->card[11];
    cfg[11] = c->card[12];
    cfg[12] = c->buffers;
    std::uint32_t error = 0;
    std::vector<std::uint8_t> q;
    if (c->removed) {
        error = PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    } else if (ReadIndexed(*c, kRegQuality, 2, q)) {
        cfg[13] = q[0];
        cfg[14] = q[1];
    } else {
        error = PIA_ERR_REQUEST;
    }
    // Copied on failure too: the caller then has the data kept from PIAOpen, with bytes 13 and 14
    // at 0.
    std::memcpy(config, cfg, sizeof cfg);
    return error;
}

uint32_t RPZDRV32_CALL PIAGetStatus(PIAHANDLE handle, uint16_t* status) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!status) return PIA_ERR_REQUEST;
    *status = 0;
    std::vector<std::uint8_t> ms;
    // The read only probes whether the card answers; its value is not used. A failed read clears
    // the flags and reports no card, but unlike a removal it is not final: the next good read sets
    // them again.
    if (!c->removed && !ReadPort(*c, kPortModemStatus, 1, kSmallAt, ms)) c->RecordError(PIA_ERR_REQUEST);
    const bool present = !c->removed && ms.size() == 1;
    c->Library(PIA_FLAG_ACTIVE | PIA_FLAG_REGISTERS, present);
    c->Library(PIA_FLAG_INTERRUPTS, present && c->started);
    if (!present) return PIA_ERR_NO_CARD | (c->removed ? PIA_ERR_REMOVED : 0);
    *status = static_cast<std::uint16_t>(PIA_STATUS_PRESENT | (c->started ? PIA_STATUS_INTERRUPTS : 0) |
                                         (c->initialised ? PIA_STATUS_INIT : 0));
    return 0;
}

uint32_t RPZDRV32_CALL PIAInit(PIAHANDLE handle, uint8_t buffers) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (c->removed) return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    // A request for 0 buffers gives 1, as Drain could otherwise take nothing in.
    c->buffers = std::max<std::uint8_t>(1, buffers);
    c->rx.clear();
    const std::uint8_t on = 0x01; // received-data interrupt
    // Until this write succeeds the connection does not count as initialised, and PIARead and
    // PIAWrite refuse to work.
    if (!WritePort(*c, kPortInterruptEnable, &on, 1, kSmallAt)) return PIA_ERR_REQUEST;
    c->initialised = true;
    c->StartHeartbeat();
    return 0;
}

uint32_t RPZDRV32_CALL PIARead(PIAHANDLE handle, uint8_t* buffer, int32_t* count) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!count) return PIA_ERR_REQUEST;
    const std::int32_t room = *count;
    *count = 0;
    if (!buffer || room < 0) return PIA_ERR_REQUEST;
    // Cleared before the card is read, so that an interrupt arriving during Drain posts a new
    // event. Clearing it afterwards could swallow that notice.
    c->dataPosted = false;
    if (c->removed) return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    if (!c->initialised) return PIA_ERR_NOT_INIT;
    // The result is ignored: packets already held are still handed out, and the failure reaches
    // the owner through the error level. A return of 0 with a count of 0 means no whole packet
    // yet.
    Drain(*c);
    const std::size_t n = HeadPacket(c->rx);
    if (n > 0 && room > 0) {
        const std::size_t give = std::min(n, static_cast<std::size_t>(room));
        std::copy(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(give), buffer);
        // The packet leaves the queue whole, even if the caller took less: with 20 bytes queued
        // and room for 12, the last 8 are dropped. This keeps the next length word at the head. A
        // buffer of kMaxPacket bytes is always enough.
        c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(n));
        *count = static_cast<std::int32_t>(give);
    }
    // More packets waiting: they are announced again, one read each.
    if (HeadPacket(c->rx) > 0 && !c->dataPosted.exchange(true)) c->Post(4);
    return 0;
}

uint32_t RPZDRV32_CALL PIAWrite(PIAHANDLE handle, const uint8_t* buffer, int32_t* count) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!count) return PIA_ERR_REQUEST;
    const std::int32_t total = *count;
    *count = 0;
    if (!buffer || total < 0) return PIA_ERR_REQUEST;
    if (c->removed) {
        // Bytes for a card that is gone are lost on the bus, as the port writes would be; the
        // removal itself is announced by its event.
        *count = total;
        return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    }
    if (!c->initialised) return PIA_ERR_NOT_INIT;
    std::int32_t done = 0;
    while (done < total) {
        // Pieces of at most 0x8000 bytes keep the length within the request's 16-bit count: 70000
        // bytes go as 32768, 32768 and 4464.
        const auto n = static_cast<std::uint16_t>(std::min<std::int32_t>(total - done, 0x8000));
        if (!WritePort(*c, kPortData, buffer + done, n, kTransferAt)) {
            *count = done;
            return PIA_ERR_REQUEST | (c->removed ? PIA_ERR_NO_CARD | PIA_ERR_REMOVED : 0);
        }
        done += n;
    }
    *count = done;
    // The card can go while the loop runs. The caller then gets the full count together with the
    // removal error.
    if (c->removed) return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    // What the card answers meanwhile is taken in at once, so that an answer lost in the
    // receiver is told while the caller still waits for it.
    Drain(*c);
    return 0;
}

uint32_t RPZDRV32_CALL PIAFlush(PIAHANDLE handle) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    c->rx.clear();
    // Lets the next interrupt post event 4 again, since the earlier one may have been dropped with
    // the queue.
    c->dataPosted = false;
    // The caller may just have dropped the queued notifications: an error notice whose level
    // has not been read yet is told again (it is not posted anew until the level is read).
    if (c->errorPosted) c->Post(1);
    if (c->removed) {
        // The caller may just have dropped the queued notifications: the removal is told again.
        c->Post(7);
        return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    }
    if (!c->initialised) return 0;
    // What the card holds is dropped too (bounded: the receiver is finite).
    for (int i = 0; i < 8; ++i) {
        const std::size_t before = c->rx.size();
        // Each round takes at most what the buffers and the window hold, so a full receiver may
        // need several. The loop ends early once a round brings nothing or fails.
        if (!Drain(*c)) break;
        const bool got = c->rx.size() > before;
        // Emptied in each round, or Drain would find no room in the next.
        c->rx.clear();
        if (!got) break;
    }
    return 0;
}

uint32_t RPZDRV32_CALL PIASetCommTimeout(PIAHANDLE handle, int32_t milliseconds) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    c->timeoutMs = milliseconds;
    return 0;
}

uint32_t RPZDRV32_CALL PIASetEventCallback(PIAHANDLE handle, uint32_t window) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    // A window of 0 keeps the present one.
    if (window != 0) c->eventWindow = window;
    return 0;
}

uint32_t RPZDRV32_CALL PIAResetErrorLevel(PIAHANDLE handle, uint32_t* level) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!level) return PIA_ERR_REQUEST;
    // Cleared before the level is taken, so an error recorded in between posts a new event 1. In
    // the opposite order it could stay in the level unannounced. The bits are ORed into the
    // caller's value, so the caller must set that beforehand.
    c->errorPosted = false;
    *level |= c->errorLevel.exchange(0);
    return 0;
}

namespace {

// Reads the selector's registers under their masks: port bits, indexed bits.
std::uint32_t ReadSelector(Connection& c, const PIA_REGSEL& s, std::uint8_t& port, std::uint8_t& indexed) {
    // A half without a register gives 0, so callers can OR the two halves.
    port = indexed = 0;
    if (c.removed) return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    std::vector<std::uint8_t> v;
    if (s.reg1 != 0xFF) {
        if (!ReadPort(c, static_cast<std::uint8_t>(s.reg1), 1, kSmallAt, v)) return PIA_ERR_REQUEST;
        port = static_cast<std::uint8_t>(v[0] & s.mask1);
    }
    if (s.reg2 != 0xFF) {
        if (!ReadIndexed(c, static_cast<std::uint8_t>(s.reg2), 1, v)) return PIA_ERR_REQUEST;
        indexed = static_cast<std::uint8_t>(v[0] & s.mask2);
    }
    return 0;
}

} // namespace

uint32_t RPZDRV32_CALL PIAGetRegisterBits(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t* value) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!ValidSelector(selector) || !value) return PIA_ERR_REQUEST;
    std::uint8_t port, indexed;
    // Both halves share one byte of the result. Port 0x81 under mask 0x80 and indexed 0x05 under
    // mask 0x01 give 0x81, and a bit set in both masks does not tell which half it came from.
    const std::uint32_t e = ReadSelector(*c, *selector, port, indexed);
    *value = e ? 0 : static_cast<std::uint32_t>(port | indexed);
    return e;
}

uint32_t RPZDRV32_CALL PIAGetRegisterMask(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t* mask) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    // Works from the selector alone, so it also answers after the card is removed.
    if (!ValidSelector(selector) || !mask) return PIA_ERR_REQUEST;
    *mask = (selector->reg1 != 0xFF ? selector->mask1 : 0) | (selector->reg2 != 0xFF ? selector->mask2 : 0);
    return 0;
}

uint32_t RPZDRV32_CALL PIAMaskRegisterBits(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t mode) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!ValidSelector(selector) || (mode != PIA_MASK_SET && mode != PIA_MASK_CLEAR)) return PIA_ERR_REQUEST;
    if (c->removed) return PIA_ERR_NO_CARD | PIA_ERR_REMOVED;
    if (selector->reg1 != 0xFF) {
        std::vector<std::uint8_t> v;
        const auto reg = static_cast<std::uint8_t>(selector->reg1);
        // The port half is changed here by reading, altering and writing back, which takes two
        // requests. With 0x53 read, setting mask 0x08 writes 0x5B and clearing mask 0x10 writes
        // 0x43. It stays changed if the indexed half then fails.
        if (!ReadPort(*c, reg, 1, kSmallAt, v)) return PIA_ERR_REQUEST;
        const auto m = static_cast<std::uint8_t>(selector->mask1);
        const std::uint8_t nv = static_cast<std::uint8_t>(mode == PIA_MASK_SET ? (v[0] | m) : (v[0] & ~m));
        if (!WritePort(*c, reg, &nv, 1, kSmallAt)) return PIA_ERR_REQUEST;
    }
    if (selector->reg2 != 0xFF &&
        !WriteIndexed(*c, static_cast<std::uint8_t>(selector->reg2), static_cast<std::uint8_t>(selector->mask2),
                      static_cast<std::uint8_t>(mode)))
        return PIA_ERR_REQUEST;
    return 0;
}

uint32_t RPZDRV32_CALL PIAUpdateShadow(PIAHANDLE handle, const PIA_REGSEL* selector) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!ValidSelector(selector)) return PIA_ERR_REQUEST;
    std::uint8_t port, indexed;
    // Both halves are read before either shadow changes, so a failure leaves the old pair intact.
    if (const std::uint32_t e = ReadSelector(*c, *selector, port, indexed)) return e;
    // Replaces the whole entry. If 0x3A is stored under mask 0x0F, the shadow is 0x0A, and a later
    // test of bit 0x20 finds it clear.
    if (selector->reg1 != 0xFF) c->shadowPort[selector->reg1] = port;
    if (selector->reg2 != 0xFF) c->shadowIndexed[selector->reg2] = indexed;
    return 0;
}

uint32_t RPZDRV32_CALL PIACompareShadowBits(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t* match) {
    Connection* c;
    if (const std::uint32_t e = Select(c, handle)) return e;
    if (!ValidSelector(selector) || !match) return PIA_ERR_REQUEST;
    // Looks only at the stored values and does not read the card, so PIAUpdateShadow must come
    // first. One masked bit set in either half makes a match; a register that has no shadow counts
    // as no match.
    bool hit = false;
    if (selector->reg1 != 0xFF) {
        auto it = c->shadowPort.find(selector->reg1);
        hit = hit || (it != c->shadowPort.end() && (it->second & selector->mask1) != 0);
    }
    if (selector->reg2 != 0xFF) {
        auto it = c->shadowIndexed.find(selector->reg2);
        hit = hit || (it != c->shadowIndexed.end() && (it->second & selector->mask2) != 0);
    }
    *match = hit ? 1 : 0;
    return 0;
}
