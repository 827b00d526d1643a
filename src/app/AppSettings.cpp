/*
 * Reads and writes the program's settings through a store opened afresh on each call, and shows
 * exceptions in a stop box. RememberHidden joins the two: it writes through WriteSetting and hands
 * a failure to ShowException.
 */
#include "app/AppSettings.h"

#include "platform/Desktop.h"
#include "platform/Settings.h"

namespace app {

std::string ReadSetting(const char* name) {
    platform::SettingsStore store;
    if (!store.OpenKey(kSettingsKey, false)) return {};
    return store.ReadString(name);
}

void WriteSetting(const char* name, const std::string& value) {
    platform::SettingsStore store;
    if (!store.OpenKey(kSettingsKey, false)) return;
    store.WriteString(name, value);
}

bool RememberHidden(bool ticked, const char* value) {
    if (!ticked) return true;
    try {
        // A key that does not open raises nothing, so true does not prove that the value was
        // stored.
        WriteSetting(value, kHide);
        return true;
    } catch (const platform::RegistryException& e) {
        ShowException(e);
        return false;
    }
}

void ShowException(const std::exception& e) { ShowException(std::string(e.what())); }

void ShowException(const std::string& text) {
    platform::CurrentDesktop().MessageBox(text, std::string(kApplicationTitle),
                                          platform::MB_OK | platform::MB_ICONSTOP);
}

} // namespace app
