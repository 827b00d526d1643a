// The settings file is plain text anybody may edit: whatever it holds, reading it
// never crashes, and a value written through an open key reads back unchanged.
#include "platform/Settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A private folder for the store, removed when the run ends.
struct StoreFolder {
    std::string dir, file;
    StoreFolder() {
        char tmpl[] = "/tmp/quarnel-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        file = dir + "/registry.ini";
        ::setenv("QUARNEL_REGISTRY", file.c_str(), 1);
    }
    ~StoreFolder() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

std::string StoreFile() {
    static StoreFolder folder;
    return folder.file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string path = StoreFile();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    platform::SettingsStore store;
    if (store.OpenKey("Software\\Hadrel\\Quarnel\\2.0", false)) {
        (void)store.ReadString("path");
        (void)store.ReadString("loadpath_rcf");
        store.WriteString("MsgBox", "hide");
        if (store.ReadString("MsgBox") != "hide") std::abort();
    }
    (void)platform::SettingsStore::KeyExists("Software\\Hadrel\\Quarnel\\2.0\\Ports");
    return 0;
}
