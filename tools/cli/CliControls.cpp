/*
 * Keeps what the shared workflows set on the controls as plain state and passes some of those
 * writes on to CliOutput as they happen: the connection text, the percentage and the main status
 * panel. Reads come from the stored state, so a workflow sees its own earlier writes. Dialogs
 * return at once with a fixed answer or the given model name, and message boxes are reported, then
 * answered by their flags.
 */
#include "CliControls.h"

#include "app/QuarnelFormCore.h"

#include <cstdlib>

CliControls::CliControls(CliOutput& out, std::optional<std::string> modelName)
    : out_(out), modelName_(std::move(modelName)) {
    // As the window starts: nothing prepared, Retry and Download disabled.
    enabled_[FormControl::Retry] = false;
    enabled_[FormControl::Download] = false;
    texts_[FormControl::RadSpin] = "0";
}

void CliControls::SetEnabled(FormControl control, bool enabled) {
    enabled_[control] = enabled;
}

bool CliControls::IsEnabled(FormControl control) const {
    const auto it = enabled_.find(control);
    // A control never set counts as enabled, so the constructor has to enter Retry and Download as
    // false.
    return it == enabled_.end() || it->second;
}

void CliControls::SetVisible(FormControl control, bool visible) {
    visible_[control] = visible;
}

bool CliControls::IsVisible(FormControl control) const {
    const auto it = visible_.find(control);
    return it == visible_.end() || it->second;
}

void CliControls::SetText(FormControl control, const std::string& text) {
    texts_[control] = text;
    // The text for no modem is stored like the others but not reported as a connection.
    if (control == FormControl::ConnectionStatus && text != QuarnelFormCore::kNoModemText) {
        out_.Connected(text);
    } else if (control == FormControl::PercentLabel && !text.empty()) {
        // atoi stops at the percent sign, so "25%" is reported as 25.
        out_.Percent(std::atoi(text.c_str()));
    }
}

std::string CliControls::Text(FormControl control) const {
    const auto it = texts_.find(control);
    return it == texts_.end() ? std::string() : it->second;
}

void CliControls::SetHint(FormControl control, const std::string& hint) {
    hints_[control] = hint;
}

std::string CliControls::Hint(FormControl control) const {
    const auto it = hints_.find(control);
    return it == hints_.end() ? std::string() : it->second;
}

void CliControls::SetStatusText(int panel, const std::string& text) {
    // Keeps the index inside the three elements of status_.
    if (panel < 0 || panel > 2) return;
    status_[panel] = text;
    if (panel == kStatusPanel) out_.Status(text);
}

std::string CliControls::StatusText(int panel) const {
    return panel >= 0 && panel <= 2 ? status_[panel] : std::string();
}

int CliControls::ShowMsgBox(const std::string& notice) {
    out_.Notice(notice);
    return mrOk;
}

std::string CliControls::ShowSelectModem(const std::string&, const std::vector<std::string>& choices) {
    if (modelName_)
        for (const std::string& c : choices)
            if (c == *modelName_) return c;
    // No model given, or one not offered, gives the same empty answer as closing the window's
    // dialog.
    return {};
}

int CliControls::ShowWarnMsgDlg(const std::string&) {
    return mrCancel; // as the Yes button
}

int CliDesktop::MessageBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags) {
    std::string shown = caption ? *caption : std::string("Quarnel");
    const unsigned icon = flags & platform::MB_ICONMASK;
    const bool alarm = icon == platform::MB_ICONEXCLAMATION || icon == platform::MB_ICONSTOP;
    if (!caption && alarm) shown = "Error";
    // Boxes that ask (OK/Cancel, Yes/No) are questions, answered below; the others
    // with a warning icon or the caption "Error" report a failure.
    const bool asks = (flags & 0x0F) != platform::MB_OK;
    // A stop icon with only OK and no caption becomes "Error" and a failure; captioned
    // "Information", it does not count as one.
    out_.Box(text, shown, !asks && (shown == "Error" || (alarm && shown != "Information")));
    return platform::DefaultAnswer(flags);
}
