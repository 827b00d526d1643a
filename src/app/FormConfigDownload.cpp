// The configuration download: choosing the data file and the RAD number, the one
// entry point of every download, the download with its backup, the download to an
// RSx modem, and writing the backup back.
#include "app/QuarnelFormCore.h"

#include "app/AppSettings.h"
#include "app/DataFileWriter.h"
#include "app/PathParts.h"
#include "app/WorkflowTexts.h"
#include "config/CfgFileStream.h"
#include "config/NetIDListParam.h"
#include "config/Params.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/Desktop.h"
#include "protocol/Protocol.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

// A read can fail the volumes' verification once on a bad line; the modem's
// configuration is taken as damaged only when it fails this many times.
constexpr int kVerifyReadTries = 3;

// The RAD numbers the modem takes: its RAD file holds at most 16 777 215.
constexpr long kRadMin = 100000;
constexpr long kRadMax = 16777215;
constexpr long kRadArrowMax = 16777216;

bool BoxCaption(const char* caption, const std::string& text, unsigned icon) {
    platform::CurrentDesktop().MessageBox(text, std::string(caption), platform::MB_OK | icon);
    return false;
}

} // namespace

bool QuarnelFormCore::ParseWholeNumber(const std::string& text, long& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || end == text.c_str()) return false;
    value = v;
    return true;
}

void QuarnelFormCore::ShowConversionError(const std::string& text) {
    app::ShowException("'" + text + "' is not a valid integer value");
}

void QuarnelFormCore::StepFailed() {
    WorkflowFailed = true;
}

void QuarnelFormCore::AbortConfig() {
    Config.reset();
    Proceed = false;
    StepFailed();
}

void QuarnelFormCore::ShowStepError(unsigned prefixId, int code) {
    // A workflow the user stopped goes quietly.
    if (!stopRequested_) ShowModemError(prefixId, code, 0);
}

void QuarnelFormCore::ShowStepText(unsigned textId, const char* caption, unsigned icon) {
    if (stopRequested_) return;
    LastMessageId = textId;
    LastErrorCode = 0;
    LoadText(textId);
    BoxCaption(caption, MessageBuffer, icon);
}

// ---- Choosing what is downloaded ----

void QuarnelFormCore::SelectConfigClick() {
    platform::FileDialogOptions o;
    o.title = "Select an RCF file";
    o.filter = "RCF files (*.rcf)|*.RCF";
    o.defaultExt = "RCF";
    o.initialDir = ConfigLoadPath;
    const std::optional<std::string> path = platform::CurrentDesktop().OpenFileDialog(o);
    if (!path) return;
    ConfigPath = *path;
    controls_.SetText(FormControl::ConfigText, app::NamePart(*path));
    controls_.SetHint(FormControl::ConfigText, *path);
    ConfigSelected = true;
    app::WriteSetting(app::kConfigLoadPathValue, app::FolderPart(*path));
}

void QuarnelFormCore::ConfigTextExit() {
    if (controls_.Text(FormControl::ConfigText).empty()) ConfigSelected = false;
}

void QuarnelFormCore::RadSpinChange() {
    if (controls_.Text(FormControl::RadSpin).empty()) controls_.SetText(FormControl::RadSpin, "0");
}

int QuarnelFormCore::UpDownChanging() const {
    // The arrows go back to their middle position after every click, so they never
    // reach the end of their range; RadSpin holds the number.
    return 0;
}

void QuarnelFormCore::UpDownClick(bool up) {
    const std::string text = controls_.Text(FormControl::RadSpin);
    long value = 0;
    if (!ParseWholeNumber(text, value)) {
        ShowConversionError(text);
        return;
    }
    if (up) {
        value = value < kRadArrowMax ? value + 1 : kRadArrowMax;
        controls_.SetText(FormControl::RadSpin, std::to_string(value));
    } else if (value > 0) {
        controls_.SetText(FormControl::RadSpin, std::to_string(value - 1));
    }
}

// ---- Download ----

void QuarnelFormCore::DownloadClick() {
    RunEntry([this] { DownloadSteps(); });
}

void QuarnelFormCore::DownloadSteps() {
    platform::Desktop& desktop = platform::CurrentDesktop();
    WorkflowFailed = false;
    controls_.SetEnabled(FormControl::Download, false);

    // The RAD number.
    if (Proceed) {
        RadText = controls_.Text(FormControl::RadSpin);
        if (controls_.IsEnabled(FormControl::UpDown) && !KeepRadNumber) {
            long rad = 0;
            if (!ParseWholeNumber(RadText, rad)) {
                ShowConversionError(RadText);
                StepFailed();
                return;
            }
            if (rad > kRadMax || rad < kRadMin) {
                ShowStepText(app::kTxtRadRange, "Error", platform::MB_ICONINFORMATION);
                Proceed = false;
                StepFailed();
                controls_.SetEnabled(FormControl::Download, true);
            }
        }
    }
    // Something to download.
    if (Proceed && !FirmwareSelected && !ConfigSelected && !JavaSelected) {
        ShowStepText(app::kTxtNothingChosen, "Error", platform::MB_ICONINFORMATION);
        Proceed = false;
        StepFailed();
    }
    // The warning.
    const bool configChosen = ConfigSelected && controls_.IsEnabled(FormControl::SelectConfig);
    const bool firmwareChosen =
        (FirmwareSelected || JavaSelected) && controls_.IsEnabled(FormControl::SelectFirmware);
    const bool restoring = controls_.Text(FormControl::ConfigText) == BackupFileName;
    if (Proceed) {
        unsigned warning = 0;
        if (restoring)
            warning = app::kTxtRestoreBackup;
        else if (configChosen && firmwareChosen)
            warning = app::kTxtWarnBoth;
        else if (configChosen)
            warning = app::kTxtWarnErase;
        else if (firmwareChosen)
            warning = app::kTxtWarnFirmware;
        LastResult = warning ? LoadText(warning) : 0;
        if (warning == 0) {
            desktop.MessageBox("Error loading resource", std::string("Error"), platform::MB_ICONEXCLAMATION);
            Proceed = false;
            StepFailed();
        } else if (app::ReadSetting(app::kWarnMsgBoxValue) != app::kHide) {
            // No (modal result 1) stops; Yes and closing the dialog go on.
            if (controls_.ShowWarnMsgDlg(MessageBuffer) == mrOk) {
                Proceed = false;
                StepFailed();
            }
            controls_.Repaint(FormControl::GroupBox2);
            controls_.Repaint(FormControl::Form);
        }
    }
    // Without a prepared modem there is nothing to download into (the button is
    // disabled then; a front end may still call this).
    if (Proceed && !CurrentControl) {
        Proceed = false;
        StepFailed();
    }
    // The backup written back: nothing else is downloaded with it.
    if (Proceed && ConfigSelected && restoring) {
        desktop.SetBusyCursor(true);
        Busy = true;
        if (!RunBackupRestore()) StepFailed();
        if (!stopRequested_) SetStatus(app::kFinishedText);
        Busy = false;
        Proceed = false;
        desktop.SetBusyCursor(false);
    }
    // The configuration.
    if (Proceed && configChosen) {
        desktop.SetBusyCursor(true);
        Busy = true;
        if (RsxModem)
            RunConfigDownloadBin();
        else
            Proceed = RunConfigDownload();
        Busy = false;
        desktop.SetBusyCursor(false);
    }
    // Firmware or Java code.
    if (CanGoOn() && firmwareChosen) FirmwareStep();
    Proceed = true;
}

bool QuarnelFormCore::StoreRadNumber() {
    if (KeepRadNumber) return true;
    long value = 0;
    if (!ParseWholeNumber(RadText, value)) {
        if (!stopRequested_) ShowConversionError(RadText);
        AbortConfig();
        return false;
    }
    OwnRADParam rad;
    if (rad.Set(value) != 0) {
        // Never a RAD number other than the one asked for.
        ShowStepText(app::kTxtRadRange, "Error", platform::MB_ICONINFORMATION);
        AbortConfig();
        return false;
    }
    Config->StoreParam(rad);
    return true;
}

bool QuarnelFormCore::ReplaceFromFile(const std::string& path, bool backupFile) {
    CfgFileStream s(path.c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) {
        if (backupFile)
            ShowStepError(app::kTxtBackupOpen, 0);
        else
            ShowStepText(app::kTxtOpenDataFile, "Error", platform::MB_ICONEXCLAMATION);
        AbortConfig();
        return false;
    }
    ErrorMgr em;
    Config->ReplaceFromDataFile(s);
    if (const int code = em.Error()) {
        ShowStepError(app::DataFilePrefix(code), code);
        AbortConfig();
        return false;
    }
    return true;
}

bool QuarnelFormCore::SetConfigModel() {
    int code = 0;
    std::uint16_t model = 0;
    {
        ErrorMgr em;
        model = CurrentControl->GetModemType();
        code = em.Error();
        if (code == 0 && !stopRequested_) model = AskModelCode(model);
        if (!code) code = em.Error();
    }
    if (code || stopRequested_) {
        ShowStepError(app::ModemQueryPrefix(code), code);
        AbortConfig();
        return false;
    }
    Config->SetModel(static_cast<std::uint8_t>(model >> 8));
    Config->SetFamily(static_cast<std::uint8_t>(model & 0xFF));
    return true;
}

bool QuarnelFormCore::RunConfigDownload() {
    bool makeBackup = true;
    bool backupMade = false;
    ConfigBefore.reset();
    ConfigWritten.reset();
    if (CanGoOn()) {
        Config = std::make_unique<ModemRPxCfg>();
        SetStatus("Reading configuration");
        for (int attempt = 1;; ++attempt) {
            ErrorMgr em;
            LastResult = CurrentControl->ReadConfig(Config.get(), Handle());
            const int code = em.Error();
            if (stopRequested_) {
                AbortConfig();
                break;
            }
            if (code == app::kErrVolumesDamaged) {
                // Volumes that fail verification hold nothing worth keeping: the
                // download goes on without a backup.
                if (attempt < kVerifyReadTries) continue;
                makeBackup = false;
                break;
            }
            if (code != 0 || LastResult != 0) {
                ShowStepError(app::kTxtReadSettings, code);
                AbortConfig();
            }
            break;
        }
    }
    if (CanGoOn()) SetConfigModel();
    if (CanGoOn()) ConfigBefore = std::make_unique<ModemRPxCfg>(*Config);
    if (CanGoOn() && makeBackup) {
        if (BackupExists()) {
            ShowStepText(app::kTxtBackupExists, "Error", platform::MB_ICONINFORMATION);
            AbortConfig();
        } else {
            CreateBackup();
            backupMade = Proceed;
        }
    }
    if (CanGoOn() && ConfigSelected) {
        // An unusable data file: the backup made for it goes again. One that cannot
        // be opened at all leaves it.
        CfgFileStream probe(ConfigPath.c_str(), CfgFileStream::ForReading);
        const bool opens = probe.IsOpen();
        probe.Close();
        if (!ReplaceFromFile(ConfigPath, false) && opens && backupMade) DeleteBackup();
    }
    if (CanGoOn()) StoreRadNumber();
    if (CanGoOn()) {
        SetStatus("Writing configuration");
        if (WriteConfigStep()) {
            // Only the backup this download made goes: one left from an earlier
            // failure is the user's to restore or delete.
            if (backupMade) DeleteBackup();
            SetStatus(app::kFinishedText);
        }
    }
    if (Proceed) ConfigWritten = std::move(Config);
    return Proceed && !stopRequested_;
}

void QuarnelFormCore::RunConfigDownloadBin() {
    if (!CanGoOn()) return;
    SetStatus("Writing configuration");
    Config = std::make_unique<ModemRPxCfg>();
    {
        ErrorMgr em;
        const std::uint16_t model = CurrentControl->GetModemTypeBinary();
        if (const int code = em.Error(); code || stopRequested_) {
            ShowStepError(app::ModemQueryPrefix(code), code);
            AbortConfig();
            return;
        }
        Config->SetModel(static_cast<std::uint8_t>(model >> 8));
        Config->SetFamily(static_cast<std::uint8_t>(model & 0xFF));
    }
    if (ConfigSelected && !ReplaceFromFile(ConfigPath, false)) return;
    if (!StoreRadNumber()) return;
    {
        ErrorMgr em;
        CurrentControl->WriteConfigBinary(Config.get(), Handle());
        if (const int code = em.Error(); code || stopRequested_) {
            ShowStepError(app::ModemQueryPrefix(code), code);
            AbortConfig();
            return;
        }
    }
    SetStatus(app::kFinishedText);
    Config.reset();
}

// Writes the configuration into the modem; a failure (or a stop asked for meanwhile)
// shows the write step's error and ends the workflow.
bool QuarnelFormCore::WriteConfigStep() {
    int code = 0;
    {
        ErrorMgr em;
        LastResult = CurrentControl->WriteConfig(Config.get(), Handle());
        code = em.Error();
    }
    StopBlinkTimer();
    if (LastResult != 0 || stopRequested_) {
        ShowStepError(app::kTxtWriteSettings, code);
        AbortConfig();
        return false;
    }
    return true;
}

// The backup's entry for the model the configuration is for (its RAD numbers are
// what a data file's entry leaves out).
bool QuarnelFormCore::ReadBackupEntry(ModemRPxCfg& entry) {
    CfgFileStream s(BackupPath().c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) return false;
    ErrorMgr quiet;
    CompoundCfg c;
    c.ReadFrom(s);
    if (quiet.Error() != 0) return false;
    entry.SetModel(Config->Model());
    entry.SetFamily(Config->Family());
    c.Select(entry, Config->Model(), Config->Family());
    return quiet.Error() == 0;
}

bool QuarnelFormCore::RunBackupRestore() {
    ConfigBefore.reset();
    ConfigWritten.reset();
    if (!CanGoOn()) return false;
    Config = std::make_unique<ModemRPxCfg>();
    SetStatus("Reading configuration");
    {
        ErrorMgr em;
        LastResult = CurrentControl->ReadConfig(Config.get(), Handle());
        const int code = em.Error();
        // Volumes that fail verification (a download cut short) are just what the
        // backup is there to repair: the restore goes on.
        if (stopRequested_ || (LastResult != 0 && code != app::kErrVolumesDamaged)) {
            ShowStepError(app::kTxtReadSettings, code);
            AbortConfig();
            return false;
        }
    }
    // The model as for any download: where the modem cannot tell it exactly, the user
    // names it. The backup need not come from the modem now on the port; a backup
    // without an entry for that model stops here, and stays.
    if (!SetConfigModel()) return false;
    ConfigBefore = std::make_unique<ModemRPxCfg>(*Config);
    if (!ReplaceFromFile(BackupPath(), true)) return false;
    // A data file's entry brings no RAD numbers: they belong to the modem, and its own
    // come back from the backup.
    if (ModemRPxCfg backup; ReadBackupEntry(backup)) {
        NetRADParam net(&backup);
        Config->StoreParam(net);
        AllRADParam all(&backup);
        Config->StoreParam(all);
        OwnRADParam own;
        if (backup.Files() && own.LoadFromFiles(*backup.Files()) == 0) Config->StoreParam(own);
    }
    SetStatus("Restoring configuration");
    if (!WriteConfigStep()) return false;
    DeleteBackup();
    ConfigWritten = std::move(Config);
    return true;
}

std::string QuarnelFormCore::BackupPath() const {
    return Protocol::JoinPath(InstallPath, BackupFileName);
}

void QuarnelFormCore::CreateBackup() {
    platform::CurrentDesktop().SetCurrentFolder(InstallPath);
    // Written whole to a temporary file, flushed and renamed into place: a crash
    // never leaves a truncated backup behind.
    if (!Config || !WriteDataFile(BackupPath(), *Config)) {
        ShowStepError(app::kTxtBackupOpen, 0);
        AbortConfig();
    }
}

bool QuarnelFormCore::BackupExists() {
    platform::CurrentDesktop().SetCurrentFolder(InstallPath);
    std::error_code ec;
    return std::filesystem::exists(BackupPath(), ec);
}

bool QuarnelFormCore::DeleteBackup() {
    platform::CurrentDesktop().SetCurrentFolder(InstallPath);
    return platform::CurrentDesktop().DeleteFile(BackupPath());
}
