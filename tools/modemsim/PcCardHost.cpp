#include "PcCardHost.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace modemsim {

PcCardHost::PcCardHost(SimOptions options)
    : card_(kernel_, kIrq), modem_(card_, std::move(options)), driver_(kernel_), server_(driver_), comPort_(card_) {
    driver_.beforeRequest = [this] { comPort_.Serve(Inserted()); };
}

PcCardHost::~PcCardHost() {
    driver_.beforeRequest = nullptr;
    server_.Close();
}

bool PcCardHost::Initialise(std::string& error) {
    if (!modem_.Initialise(error)) return false;
    modem_.SetLinkQuality(200, 200);
    Insert();
    return true;
}

void PcCardHost::Insert() {
    if (Inserted()) return;
    // Powered up afresh: boot control clear, receiver empty, the flash firmware running.
    card_.SetIndexed(rpzvdd::sim::SimModemCard::kRegBootControl, 0);
    card_.ClearReceiver();
    kernel_.InsertCard(kSocket, card_.Card(kIoBase));
    driver_.Pump();
}

void PcCardHost::Remove() {
    kernel_.RemoveCard(kSocket);
    driver_.Pump();
}

void PcCardHost::Tick() {
    comPort_.Serve(Inserted());
    modem_.Tick();
    driver_.Pump();
}

void PcCardHost::Serve(int timeoutMs) {
    server_.Poll(timeoutMs);
    Tick();
}

bool PcCardHost::Listen(const std::string& path, std::string& error) {
    return server_.Listen(path, error);
}

std::string DefaultCardSocket() {
    if (const char* env = std::getenv("QUARNEL_PCCARD"); env && *env) return env;
    // The same private folder the program looks in: the runtime folder counts only when it is a
    // real folder of this user that nobody else can write to.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        struct stat st {};
        if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
            const std::string dir = std::string(xdg) + "/quarnel";
            if (rpzvdd::sim::EnsurePrivateFolder(dir)) return dir + "/pccard/socket";
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quarnel-" + std::to_string(::geteuid());
    return rpzvdd::sim::EnsurePrivateFolder(dir) ? dir + "/pccard/socket" : std::string();
}

} // namespace modemsim
