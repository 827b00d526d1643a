#pragma once
// Shared set-up of the main-window tests: a private settings store, a scripted
// desktop, and a clean message queue.
#include "app/AppSettings.h"
#include "platform/Messages.h"
#include "platform/ScriptedDesktop.h"
#include "platform/Settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace apptest {

// Points QUARNEL_REGISTRY at a file in a fresh folder for the life of the object.
class TempRegistry {
public:
    TempRegistry() {
        char tmpl[] = "/tmp/quarnel-app-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        file_ = dir_ / "registry.ini";
        if (const char* old = std::getenv("QUARNEL_REGISTRY")) old_ = old;
        ::setenv("QUARNEL_REGISTRY", file_.c_str(), 1);
    }
    ~TempRegistry() {
        if (old_) ::setenv("QUARNEL_REGISTRY", old_->c_str(), 1);
        else ::unsetenv("QUARNEL_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    const std::filesystem::path& File() const { return file_; }
    void WriteRaw(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
    // Creates the program's key with the values given (as the installation does).
    void Install(const std::string& path) const {
        platform::SettingsStore s;
        s.OpenKey(app::kSettingsKey, true);
        s.WriteString(app::kPathValue, path);
    }
    void Set(const char* name, const std::string& value) const {
        platform::SettingsStore s;
        s.OpenKey(app::kSettingsKey, true);
        s.WriteString(name, value);
    }
    static std::string Get(const char* name) { return app::ReadSetting(name); }
    static bool Has(const char* name) {
        platform::SettingsStore s;
        return s.OpenKey(app::kSettingsKey, false) && s.ValueExists(name);
    }

private:
    std::filesystem::path dir_, file_;
    std::optional<std::string> old_;
};

} // namespace apptest
