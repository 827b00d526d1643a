#pragma once
// The program's stored settings and the application-wide boxes around them.
//
// All values live under one key of the current user. The program never creates
// that key (the installation does): every access opens it without creating it and
// skips the read or write when that fails. A failing write of an opened key throws
// platform::RegistryException ("Failed to set data for '...'").
#include <exception>
#include <string>

namespace app {

inline constexpr char kSettingsKey[] = "Software\\Hadrel\\Quarnel\\2.0";

// Values of the key.
inline constexpr char kPathValue[] = "path";
inline constexpr char kConfigLoadPathValue[] = "loadpath_rcf";
inline constexpr char kFirmwareLoadPathValue[] = "loadpath_fla";
inline constexpr char kMsgBoxValue[] = "MsgBox";
inline constexpr char kWarnMsgBoxValue[] = "WarnMsgBox";
inline constexpr char kHide[] = "hide";
inline constexpr char kShow[] = "show";

// The value's text; empty when the key or the value is missing.
std::string ReadSetting(const char* name);
// Writes the value when the key opens; nothing happens when it does not. Throws
// platform::RegistryException when the write of the opened key fails.
void WriteSetting(const char* name, const std::string& value);

// A dialog's "do not show again" box: when ticked, "hide" goes into the value. False
// when that write failed; the failure has been shown as the application shows an
// exception, and the dialog stays up.
bool RememberHidden(bool ticked, const char* value);

// The application's title, the caption of its exception box.
inline constexpr char kApplicationTitle[] = "Quarnel";
// The application's standard box for an exception nobody caught: its text, the
// application's title as caption, the stop icon.
void ShowException(const std::exception& e);
void ShowException(const std::string& text);

} // namespace app
