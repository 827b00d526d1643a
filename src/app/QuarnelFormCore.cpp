/*
 * Takes the main window from creation to destruction and turns the messages of the modem layers
 * into status texts, progress and error boxes. Construct sets up the controls and then loads the
 * stored paths; ResetModemState is the common way back to a window without a modem. Dispatch hands
 * each message to a small handler, and the handlers share the progress position, its maximum and
 * LastPercent. Texts are loaded into the one MessageBuffer, so a text has to be shown or copied
 * before the next load. PcCardControl and SerialControl own the modem controls, while
 * CurrentControl only points at one.
 */
#include "app/QuarnelFormCore.h"

#include "app/AppSettings.h"
#include "app/WindowMessages.h"
#include "app/WorkflowTexts.h"
#include "platform/Desktop.h"
#include "platform/Settings.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kRegistryErrorText[] = "Error reading registry values. Please reinstall Quarnel";
constexpr char kUnsupportedOsText[] = "This OS is not supported by Quarnel";
constexpr int kOutOfMemoryError = 25;
constexpr int kUnknownError = 8;
constexpr int kCloseFailedError = 13;

} // namespace

const char* FormControlName(FormControl control) {
    switch (control) {
    case FormControl::Form: return "QuarnelForm";
    case FormControl::GroupBox1: return "GroupBox1";
    case FormControl::ConnectionStatus: return "ConnectionStatus";
    case FormControl::NoModemConnected: return "NoModemConnected";
    case FormControl::ModemConnected: return "ModemConnected";
    case FormControl::HadrelLogo: return "HadrelLogo";
    case FormControl::SelectedPort: return "SelectedPort";
    case FormControl::PortNr: return "PortNr";
    case FormControl::Retry: return "Retry";
    case FormControl::GroupBox2: return "GroupBox2";
    case FormControl::ConfigText: return "ConfigText";
    case FormControl::SelectConfig: return "SelectConfig";
    case FormControl::FirmwareText: return "FirmwareText";
    case FormControl::SelectFirmware: return "SelectFirmware";
    case FormControl::RadLabel: return "RadLabel";
    case FormControl::RadSpin: return "RadSpin";
    case FormControl::UpDown: return "UpDown";
    case FormControl::Download: return "Download";
    case FormControl::StatusBar: return "StatusBar";
    case FormControl::ProgressBar: return "ProgressBar";
    case FormControl::PercentLabel: return "PercentLabel";
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // about a missing case.
    return "";
}

QuarnelFormCore::QuarnelFormCore(FormControls& controls) : controls_(controls) {}

QuarnelFormCore::~QuarnelFormCore() {
    // The modem controls close their lines first, while the rest of the window is still
    // whole: a close waits with the message loop running, and messages of the modem
    // layers (and the blink timer they start) still reach this window meanwhile.
    DeleteModemControls();
    platform::KillTimer(Handle(), kBlinkTimerId);
    CurrentControl = nullptr;
}

// The quit that FormCreate or ReadSettings may ask for is only a request, so the remaining steps
// still run. ReadSettings fills only the install and load paths, which are not among the texts
// cleared here.
void QuarnelFormCore::Construct() {
    FormCreate();
    ConfigPath.clear();
    FirmwarePath.clear();
    JavaPath.clear();
    BlinkText.clear();
    RadText.clear();
    ModemRadText.clear();
    PreparedPort.clear();
    ReadSettings();
    BackupFileName = "backup.rcf";
}

// ---- Start-up and shut-down ----

void QuarnelFormCore::ReadSettings() {
    platform::Desktop& desktop = platform::CurrentDesktop();
    platform::SettingsStore store;
    if (!store.OpenKey(app::kSettingsKey, false)) {
        desktop.MessageBox(kRegistryErrorText, std::string("Error"), platform::MB_OK | platform::MB_ICONSTOP);
        platform::RequestQuit();
        return;
    }
    InstallPath = store.ReadString(app::kPathValue);
    // There is no return here, unlike above, so the load paths are still read and the key is
    // closed. A load path without a stored value then stays empty too.
    if (InstallPath.empty()) {
        desktop.MessageBox(kRegistryErrorText, std::string("Error"), platform::MB_OK | platform::MB_ICONSTOP);
        platform::RequestQuit();
    }
    ConfigLoadPath = store.ReadString(app::kConfigLoadPathValue);
    if (ConfigLoadPath.empty()) ConfigLoadPath = InstallPath;
    FirmwareLoadPath = store.ReadString(app::kFirmwareLoadPathValue);
    if (FirmwareLoadPath.empty()) FirmwareLoadPath = InstallPath;
    store.CloseKey();
}

void QuarnelFormCore::FormCreate() {
    Config.reset();
    controls_.SetHintHidePause(10000);
    controls_.SetStatusText(kProgressPanel, controls_.ApplicationHint());

    platform::Desktop& desktop = platform::CurrentDesktop();
    const platform::OsVersion os = desktop.GetOsVersion();
    if (os.platform == platform::kPlatformWindows9x || os.platform == platform::kPlatformWindowsNT) {
        // The form "COM n" matters, because PortNumberOf takes the port number from it.
        for (const char* entry : {"COM 1", "COM 2", "COM 3", "COM 4"}) controls_.AddPortEntry(entry);
        // The PC card is served on Windows 95 only.
        if (os.platform == platform::kPlatformWindows9x && os.minor == 0) controls_.AddPortEntry("PC-Card");
    } else {
        desktop.MessageBox(kUnsupportedOsText, std::string("Error"), platform::MB_OK);
        platform::RequestQuit();
    }

    controls_.CenterOnScreen();
    controls_.CreateRunTimeControls();
    controls_.MatchUpDownHeight();
    ResetModemState();
}

// The controls are deleted before the flags change, so Busy keeps its old value while a line
// closes. Proceed becomes true so that the next PreparePcCard creates and opens a new card control
// instead of returning at once. The maximum of the progress bar and a running blink timer are left
// alone.
void QuarnelFormCore::ResetModemState() {
    controls_.SetText(FormControl::ConnectionStatus, kNoModemText);
    DeleteModemControls();
    PcCardControl.reset();
    SerialControl.reset();
    CurrentControl = nullptr;
    controls_.SetEnabled(FormControl::Download, false);
    for (FormControl c : {FormControl::SelectFirmware, FormControl::SelectConfig, FormControl::FirmwareText,
                          FormControl::ConfigText, FormControl::RadSpin, FormControl::UpDown})
        controls_.SetEnabled(c, true);
    controls_.SetVisible(FormControl::NoModemConnected, true);
    controls_.SetVisible(FormControl::ModemConnected, false);
    SetProgressPosition(0);
    controls_.SetText(FormControl::PercentLabel, "");
    controls_.SetStatusText(kPercentPanel, "");
    controls_.SetStatusText(kStatusPanel, "");
    ModemReady = false;
    Proceed = true;
    Busy = false;
    RsxModem = false;
    platform::CurrentDesktop().SetBusyCursor(false);
    controls_.Repaint(FormControl::ConnectionStatus);
    controls_.Repaint(FormControl::NoModemConnected);
}

void QuarnelFormCore::DeleteModemControls() {
    // CurrentControl owns nothing, so it is cleared before its owner deletes the object; otherwise
    // it would dangle.
    if (CurrentControl == PcCardControl.get() || CurrentControl == SerialControl.get()) CurrentControl = nullptr;
    // reset() empties the pointer before it deletes the object. A lost-connection message handled
    // while the card closes therefore finds PcCardControl null, and OnConnectionLost returns.
    PcCardControl.reset();
    SerialControl.reset();
}

// When no workflow runs, `action` stays as the caller set it and the close goes on.
void QuarnelFormCore::FormClose(CloseAction& action) {
    if (!Busy) return;
    // Once a stop has been requested, the user is not asked a second time.
    if (!stopRequested_ && !ConfirmInterrupt()) {
        action = CloseAction::None;
        return;
    }
    // The window closes and the program ends: the running workflow stops as it does
    // for a new preparation, quietly (the user asked for it), and nothing follows.
    RequestStop({false, {}, false});
}

void QuarnelFormCore::FormDestroy() {
    DeleteModemControls();
    controls_.DestroyRunTimeControls();
}

bool QuarnelFormCore::ConfirmInterrupt() {
    platform::Desktop& desktop = platform::CurrentDesktop();
    // The result is a character count, not an error number. With 0 there is no question to show,
    // and the answer is false, so the running workflow goes on.
    const int loaded = LoadText(app::kTxtInterruptQuestion);
    if (loaded > 0) {
        LastResult = loaded;
        const int answer = desktop.MessageBox(MessageBuffer, std::string("Warning"),
                                              platform::MB_OKCANCEL | platform::MB_ICONSTOP);
        return answer == platform::IDOK;
    }
    desktop.MessageBox("Error loading resource", std::string("Error"),
                       platform::MB_ICONEXCLAMATION | platform::MB_SYSTEMMODAL);
    return false;
}

int QuarnelFormCore::ShowModemError(unsigned prefixId, int code, unsigned flags) {
    ClearMessageBuffer();
    // The throw comes before the two members below are set, so they still describe the previous
    // error box.
    if (code == kOutOfMemoryError) throw ModemControlFatal();
    LastMessageId = prefixId;
    LastErrorCode = code;

    std::string message;
    if (prefixId != 0) {
        // Prefix and description have separate try blocks, so a failed load of one still leaves
        // the other in the box.
        try {
            LoadText(prefixId);
            message = MessageBuffer;
        } catch (const std::exception&) {
            message = "No message found";
        }
    }
    try {
        const unsigned descriptionId = platform::ErrorDescriptionId(code);
        // The prefix is already copied into `message`. Clearing the buffer keeps it from being
        // appended twice if the second load writes nothing.
        ClearMessageBuffer();
        LoadText(descriptionId);
        message += MessageBuffer;
    } catch (const std::exception&) {
        message += "Error description could not be loaded";
    }
    return platform::CurrentDesktop().MessageBox(message, platform::kNoCaption,
                                                 flags | platform::MB_ICONEXCLAMATION);
}

bool QuarnelFormCore::IsMsgBoxHidden() {
    platform::SettingsStore store;
    if (!store.OpenKey(app::kSettingsKey, false)) return false;
    // A missing or empty value is stored as kShow, so boxes appear until the value is set to
    // kHide.
    if (store.ReadString(app::kMsgBoxValue).empty()) store.WriteString(app::kMsgBoxValue, app::kShow);
    const bool hidden = store.ReadString(app::kMsgBoxValue) == app::kHide;
    store.CloseKey();
    return hidden;
}

// ---- Messages ----

void QuarnelFormCore::Dispatch(const platform::Message& msg) {
    using namespace app;
    switch (msg.id) {
    case platform::WM_TIMER: OnBlinkTimer(); break;
    case EV_PROGRESS_RESET:
    case EV_PROGRESS_DONE: SetProgressPosition(0); break;
    case EV_PROGRESS:
        // A percentage: the label shows it, the bar within its own range.
        SetProgressPosition(msg.lParam);
        ShowPercent(std::clamp<std::int32_t>(msg.lParam, 0, 100));
        break;
    case EV_CONNECTION_LOST: OnConnectionLost(); break;
    case EV_BOOTING: SetStatus("Booting modem"); break;
    case EV_PREPARING: SetStatus("Preparing modem"); break;
    case EV_ERASING: SetStatus("Erasing flash memory"); break;
    case EV_WRITING: SetStatus("Writing firmware"); break;
    case EV_VERIFYING: SetStatus("Verifying flash memory"); break;
    case EV_VALIDATING:
        SetStatus(kValidatingText);
        StartBlinkTimer();
        // SetStatus has just shown the text, so the first tick, 750 ms later, must hide it.
        // BlinkOn says whether the text is visible now.
        BlinkOn = true;
        BlinkText = kValidatingText;
        break;
    case EV_BIN_ERASE_STEP:
    case EV_BIN_WRITE_STEP:
    case EV_BIN_RANGE_STEP: OnBinStep(msg.lParam); break;
    case EV_BIN_ERASE: OnBinRange(msg.lParam, "Erasing flash memory"); break;
    case EV_BIN_WRITE: OnBinRange(msg.lParam, "Writing firmware"); break;
    case EV_BIN_RANGE: OnBinRange(msg.lParam, nullptr); break;
    default: break; // nothing else changes the window
    }
}

void QuarnelFormCore::OnBlinkTimer() {
    if (BlinkOn) {
        controls_.SetStatusText(kStatusPanel, "");
        BlinkOn = false;
    } else {
        controls_.SetStatusText(kStatusPanel, BlinkText);
        BlinkOn = true;
    }
    controls_.Repaint(FormControl::StatusBar);
}

void QuarnelFormCore::OnConnectionLost() {
    // Only a PC card that is idle is handled here; during a workflow the message is ignored, so
    // the control in use is not deleted.
    if (!PcCardControl || Busy) return;
    ShowModemError(0, kUnknownError, 0);
    LastResult = PcCardControl->Close();
    if (LastResult != 0) ShowModemError(0, kCloseFailedError, 0);
    ResetModemState();
}

// The percentage is cut, not rounded: position 50 of 200 gives 25, and 199 of 200 gives 99. So 100
// appears only when the bar is full.
void QuarnelFormCore::OnBinStep(std::int32_t lParam) {
    // After 100 percent further steps are ignored until OnBinRange sets LastPercent back to 0.
    if (LastPercent == 100) return;
    // A value other than 0 is the new position itself; 0 means one step on, and a bar already at
    // its maximum goes back to 0.
    if (lParam != 0) {
        SetProgressPosition(lParam);
    } else {
        progressPosition_ = progressPosition_ >= progressMax_ ? 0 : progressPosition_ + 1;
        ShowProgress();
    }
    // An empty range counts as not begun.
    LastPercent = progressMax_ > 0
                      ? static_cast<std::int32_t>(static_cast<double>(progressPosition_) / progressMax_ * 100.0)
                      : 0;
    ShowPercent(LastPercent);
    controls_.Repaint(FormControl::PercentLabel);
    // Lets the window react during long work. Other handlers can run inside this call and change
    // members, so it comes last.
    platform::ProcessMessages();
}

// A null `status` changes only the range and the percentage. The step of 1 is for StepProgress;
// OnBinStep counts by one on its own.
void QuarnelFormCore::OnBinRange(std::int32_t lParam, const char* status) {
    SetProgressMax(lParam);
    if (status) {
        progressStep_ = 1;
        SetStatus(status);
    }
    ShowPercent(0);
    LastPercent = 0;
}

// ---- Helpers ----

void QuarnelFormCore::SetStatus(const std::string& text) {
    controls_.SetStatusText(kStatusPanel, text);
    controls_.Repaint(FormControl::StatusBar);
}

int QuarnelFormCore::LoadText(unsigned id) {
    return platform::LoadString(id, MessageBuffer, static_cast<int>(sizeof MessageBuffer));
}

void QuarnelFormCore::ClearMessageBuffer() { std::memset(MessageBuffer, 0, sizeof MessageBuffer); }

void QuarnelFormCore::StartBlinkTimer() { platform::SetTimer(Handle(), kBlinkTimerId, kBlinkIntervalMs); }

void QuarnelFormCore::StopBlinkTimer() { platform::KillTimer(Handle(), kBlinkTimerId); }

void QuarnelFormCore::SetProgressPosition(int position) {
    // std::clamp needs a maximum of at least 0, which SetProgressMax guarantees.
    progressPosition_ = std::clamp(position, 0, progressMax_);
    ShowProgress();
}

void QuarnelFormCore::SetProgressMax(int maximum) {
    progressMax_ = std::max(maximum, 0);
    // The position is cut, not rescaled: 80 with a new maximum of 50 becomes 50.
    progressPosition_ = std::min(progressPosition_, progressMax_);
    ShowProgress();
}

void QuarnelFormCore::StepProgress() {
    // The sum is formed in long long so that a large step cannot overflow int. With maximum 100
    // and step 10, 90 goes to 100, and the next step would reach 110 and so goes to 0. A negative
    // step that passes below 0 also ends at 0.
    const long long next = static_cast<long long>(progressPosition_) + progressStep_;
    progressPosition_ = next > progressMax_ || next < 0 ? 0 : static_cast<int>(next);
    ShowProgress();
}

// The number is shown as given, so callers keep it within 0 to 100, as the EV_PROGRESS case does.
void QuarnelFormCore::ShowPercent(int percent) {
    controls_.SetText(FormControl::PercentLabel, std::to_string(percent) + "%");
}

// Each change of position or maximum ends here, so the bar receives both values together.
void QuarnelFormCore::ShowProgress() { controls_.SetProgress(progressPosition_, progressMax_); }
