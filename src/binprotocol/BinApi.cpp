// The exported C interface: one connection per process, kept in BinSession.
#include "binprotocol/binprotocol.h"

#include "binprotocol/BinCommLine.h"
#include "binprotocol/BinHost.h"
#include "platform/Messages.h"

#include <atomic>
#include <memory>
#include <span>

namespace binprotocol {
namespace {

// Posts to the window set with SetWindowHandle and lets it handle the message at
// once: the caller is blocked in the library while the bar should move.
class WindowProgress : public BinProgress {
public:
    void Post(std::uint32_t id, std::int32_t lParam) override {
        // The handle is read once into a local, so a SetWindowHandle from another thread cannot
        // change it between the test and the post. Zero means no window is set, and the message is
        // dropped.
        const platform::WindowHandle w = window.load();
        if (w == 0) return;
        // Handling messages here can run window code that calls back into the library; CallGuard
        // refuses such a nested call.
        if (platform::PostMessage(w, id, 0, lParam)) platform::ProcessMessages();
    }
    // Atomic because SetWindowHandle stores it without taking the CallGuard, possibly while a
    // transfer is posting.
    std::atomic<platform::WindowHandle> window{0};
};

// All state of the library.
struct BinSession {
    std::atomic<bool> inCall{false};
    WindowProgress progress;
    std::unique_ptr<BinCommLine> line;
    std::unique_ptr<BinHost> host;
};

// Built on first use; the language makes that first construction thread-safe.
BinSession& Session() {
    static BinSession s;
    return s;
}

// One call at a time; a nested or concurrent call is refused.
class CallGuard {
public:
    // exchange returns the previous value, so a guard owns the session just when the flag was
    // still false.
    CallGuard() : owned_(!Session().inCall.exchange(true)) {}
    ~CallGuard() {
        // A refused guard must leave the flag alone, or it would end the protection of the call
        // still running.
        if (owned_) Session().inCall.store(false);
    }
    explicit operator bool() const { return owned_; }

private:
    bool owned_;
};

// The order matters: Bye still needs an open port, and the host holds a reference to the line, so
// it is destroyed first. With nothing open this succeeds.
bool CloseSession(BinSession& s) {
    if (!s.line) return true;
    if (s.host) s.host->Bye();
    const bool closed = s.line->Close();
    s.host.reset();
    s.line.reset();
    return closed;
}

BinHost* OpenHost() {
    return Session().host.get();
}

} // namespace
} // namespace binprotocol

using namespace binprotocol;

extern "C" {

bool BINPROTOCOL_CALL Open(int port) {
    CallGuard g;
    if (!g) return false;
    BinSession& s = Session();
    // The old session ends before the new port is tried, so a failed Open leaves no session at
    // all.
    CloseSession(s);
    auto line = std::make_unique<BinCommLine>();
    if (!line->Open(port)) return false;
    s.line = std::move(line);
    s.host = std::make_unique<BinHost>(*s.line, &s.progress);
    return true;
}

bool BINPROTOCOL_CALL Close(void) {
    CallGuard g;
    if (!g) return false;
    return CloseSession(Session());
}

bool BINPROTOCOL_CALL CheckModemMode(uint8_t* mode) {
    CallGuard g;
    BinHost* h = OpenHost();
    if (!g || !h || !mode) return false;
    // A local takes the answer, so the caller's byte stays untouched on failure.
    std::uint8_t m = 0;
    if (!h->CheckModemMode(m)) return false;
    *mode = m;
    return true;
}

bool BINPROTOCOL_CALL ExitFactoryMode(void) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && h->ExitFactoryMode();
}

bool BINPROTOCOL_CALL ReadRad(char* buffer) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && buffer && h->ReadRad(buffer);
}

bool BINPROTOCOL_CALL ReadSwInfo(char* buffer) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && buffer && h->ReadSwInfo(buffer);
}

// Takes no guard, so the window can be set or cleared without a session and in the middle of a
// call.
void BINPROTOCOL_CALL SetWindowHandle(uint32_t window) {
    Session().progress.window.store(window);
}

bool BINPROTOCOL_CALL ChangeBaudFlash(int code) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && h->ChangeRate(code);
}

bool BINPROTOCOL_CALL Download(long length, const uint8_t* image, bool javaFlag) {
    CallGuard g;
    BinHost* h = OpenHost();
    // The sign is checked before the cast, since a negative length would become a huge size_t.
    if (!g || !h || !image || length <= 0) return false;
    return h->Download(std::span<const std::uint8_t>(image, static_cast<std::size_t>(length)), javaFlag);
}

bool BINPROTOCOL_CALL StoreBinConfig(long length, const uint8_t* image) {
    CallGuard g;
    BinHost* h = OpenHost();
    if (!g || !h || !image || length <= 0 || length > static_cast<long>(kVolumeASize)) return false;
    return h->StoreConfig(std::span<const std::uint8_t>(image, static_cast<std::size_t>(length)));
}

bool BINPROTOCOL_CALL FlashErase(int firstSector, int lastSector) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && h->FlashErase(firstSector, lastSector);
}

bool BINPROTOCOL_CALL FlashProgram(const char* path, uint32_t address) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && path && h->FlashProgramFile(path, address);
}

bool BINPROTOCOL_CALL FlashReadJar(const char* path) {
    CallGuard g;
    BinHost* h = OpenHost();
    return g && h && path && h->FlashReadJar(path);
}

} // extern "C"
