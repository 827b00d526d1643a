#pragma once
// The main window's logic: its members, its start-up and shut-down, the stored
// settings it reads, the progress and status messages the modem layers post to it,
// the way it shows error numbers, and the workflows it runs for the user.
//
// The window itself (widgets, or the command-line front end's headless stand-in)
// is reached only through FormControls; boxes, file dialogs, beeps and the cursor
// through platform::CurrentDesktop(). The core is the window the modem layers post
// to: Handle() is handed to them, and their messages arrive in Dispatch on the main
// thread, whichever thread posted them.
#include "app/FormControls.h"
#include "config/ModemCfg.h"
#include "config/control/ModemControl.h"
#include "config/control/ModemRKxControl.h"
#include "platform/Messages.h"
#include "platform/StringTable.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

// The one exception of the modem workflows: error 25, the modem control ran out of
// memory. Nothing in the program catches it below the application's exception box.
class ModemControlFatal : public std::runtime_error {
public:
    ModemControlFatal() : std::runtime_error("Fatal: Modem Control out of memory") {}
};

// How a close request goes on (the window's close event may change it).
enum class CloseAction { None, Hide, Free, Minimize };

class QuarnelFormCore : public platform::MessageWindow {
public:
    // Status texts of the steps.
    static constexpr char kNoModemText[] = "No radio modem connected";
    static constexpr char kValidatingText[] = "Validating configuration";
    // The blink timer of "Validating configuration".
    static constexpr std::uint32_t kBlinkTimerId = 1;
    static constexpr std::uint32_t kBlinkIntervalMs = 750;

    explicit QuarnelFormCore(FormControls& controls);
    ~QuarnelFormCore() override;

    FormControls& Controls() { return controls_; }

    // The window's construction: the create event, then the text members, the
    // stored settings and the backup file name.
    void Construct();

    // Window events.
    void FormCreate();
    void FormClose(CloseAction& action);
    void FormDestroy();

    void ReadSettings();
    // Prepares the modem in the PC Card slot (the port entry "PC-Card").
    void PreparePcCard();
    void ResetModemState();
    void DeleteModemControls();
    bool ConfirmInterrupt();
    // Shows prefix text `prefixId` (0: none) followed by the description of `code`
    // in a box with the exclamation icon; answers the box's answer. Code 25 throws
    // ModemControlFatal and shows nothing.
    int ShowModemError(unsigned prefixId, int code, unsigned flags);
    bool IsMsgBoxHidden();

    // Routes a window message of the modem layers or the blink timer.
    void Dispatch(const platform::Message& msg);
    void HandleMessage(const platform::Message& msg) override { Dispatch(msg); }

    // Helpers the workflows share.
    // Status panel 2 = text, then the status bar repainted.
    void SetStatus(const std::string& text);
    // Loads a string-table text into MessageBuffer; the number of characters loaded
    // (0 when the table has none). Virtual so that the texts can come from elsewhere;
    // a load that fails with an exception leaves the error box its stand-in texts.
    virtual int LoadText(unsigned id);
    std::string MessageText() const { return MessageBuffer; }
    void StartBlinkTimer();
    void StopBlinkTimer();

    // The progress bar, always kept within 0..maximum.
    int ProgressPosition() const { return progressPosition_; }
    int ProgressMax() const { return progressMax_; }
    int ProgressStep() const { return progressStep_; }
    void SetProgressPosition(int position);
    void SetProgressMax(int maximum);
    void SetProgressStep(int step) { progressStep_ = step; }
    // Advances by the step; past the maximum the bar starts again from 0.
    void StepProgress();
    // PercentLabel = percent followed by "%".
    void ShowPercent(int percent);

    // ---- Preparation ----
    // The port entry chosen in PortNr is prepared; Retry prepares PreparedPort again.
    // While a workflow runs, either asks text 80 first: once the user agrees, the
    // running workflow is stopped, and the new preparation follows when it has
    // unwound (never while its modem control is still in use).
    void PortNrChange();
    void RetryClick();
    void PrepareSerialModem(int portNumber);
    void ShowModeNotice(FormControl control, unsigned textId);
    void ReadRadFromModem();
    std::uint16_t AskModelCode(std::uint16_t code);

    // ---- Configuration download ----
    void SelectConfigClick();
    void ConfigTextExit();
    void RadSpinChange();
    // The position the arrows are put back to after every change.
    int UpDownChanging() const;
    void UpDownClick(bool up);
    // The one entry point of every download: checks, warning, then the backup
    // restore, the configuration, and the firmware or Java code.
    void DownloadClick();
    bool RunConfigDownload();
    void RunConfigDownloadBin();
    bool RunBackupRestore();
    void CreateBackup();
    bool BackupExists();
    bool DeleteBackup();
    std::string BackupPath() const;

    // ---- Firmware and Java code ----
    void SelectFirmwareClick();
    void FirmwareTextExit();
    void FirmwareStep();
    bool RunFirmwareDownload();
    void RunFirmwareDownloadBin();
    void RunJavaDownload();

    // The COM port number of a port entry "COM n" (1..9); 0 for any other entry.
    static int PortNumberOf(const std::string& entry);
    // The code of a model name of the model list ("RKA" ...); 0 when unknown.
    static std::uint16_t ModelCodeOf(const std::string& name);
    static bool ParseWholeNumber(const std::string& text, long& value);

    // True once the user asked to stop the running workflow; it stays set until
    // the workflow has unwound and the new preparation begins.
    bool StopRequested() const { return stopRequested_; }

    // ---- Members of the main window ----
    std::unique_ptr<ModemControl> PcCardControl; // the PC card's modem control
    std::unique_ptr<ModemRKxControl> SerialControl;
    ModemControl* CurrentControl = nullptr;
    std::unique_ptr<ModemRPxCfg> Config;
    // The last configuration download or restore that went through: the modem's
    // configuration as it was read before the write, and the one written.
    std::unique_ptr<ModemRPxCfg> ConfigBefore;
    std::unique_ptr<ModemRPxCfg> ConfigWritten;
    std::string ConfigPath, FirmwarePath, JavaPath;
    char MessageBuffer[platform::kStringBufferSize] = {};
    std::int32_t LastResult = 0;
    std::int32_t LastPercent = 0;
    bool Proceed = false;
    bool ConfigSelected = false, FirmwareSelected = false, JavaSelected = false;
    bool ModemReady = false;
    bool Busy = false;
    bool BlinkOn = false;
    bool RsxModem = false;
    std::string ConfigLoadPath, FirmwareLoadPath, InstallPath;
    std::string BlinkText;
    std::string RadText;
    std::string ModemRadText; // as the binprotocol library delivers it (12 characters)
    std::string BackupFileName;
    std::string PreparedPort;
    // Front ends without a RAD entry (the command line without a RAD number): the
    // modem's RAD number is left as it is, and firmware goes in without writing the
    // configuration back first.
    bool KeepRadNumber = false;
    // How the next preparation on a COM port probes for the modem (the window: every
    // mode; a production line's worker watching its port: SerialVexa::ProbeScope).
    SerialVexa::ProbeScope SerialProbeScope = SerialVexa::ProbeScope::Every;
    // Set when the last download stopped at a failure, a refusal or the user's No.
    bool WorkflowFailed = false;
    // What the last error box of a workflow showed: its prefix text (0: none) and
    // the error number (0: a refusal or a text of its own). Front ends that report
    // outcomes to scripts read them; the window itself does not need them.
    unsigned LastMessageId = 0;
    int LastErrorCode = 0;

private:
    // ---- Workflow helpers ----
    struct PendingPreparation {
        bool retry = false;
        std::string entry;
        bool prepare = true; // false: the window closes; nothing follows the stop
    };
    // Runs an entry point of the user; when the outermost one returns, a preparation
    // the user asked for in the middle of it follows.
    void RunEntry(const std::function<void()>& body);
    void RequestStop(const PendingPreparation& next);
    void RunPendingPreparation();
    void PrepareEntry(const std::string& entry);
    void ShowRsxConnected();
    bool CanGoOn() const;
    void DownloadSteps();
    void StepFailed();
    void AbortConfig();
    void ShowStepError(unsigned prefixId, int code);
    void ShowStepText(unsigned textId, const char* caption, unsigned icon);
    void ShowConversionError(const std::string& text);
    bool StoreRadNumber();
    bool ReplaceFromFile(const std::string& path, bool backupFile);
    bool SetConfigModel();
    bool ReadBackupEntry(ModemRPxCfg& entry);
    bool WriteConfigStep();
    bool OpenLibraryForFlash();
    void CloseLibraryAfterFlash();

    int entryDepth_ = 0;
    bool stopRequested_ = false;
    PendingPreparation pending_;

    void ClearMessageBuffer();
    void ShowProgress();
    void OnBlinkTimer();
    void OnConnectionLost();
    void OnBinStep(std::int32_t lParam);
    void OnBinRange(std::int32_t lParam, const char* status);

    FormControls& controls_;
    int progressPosition_ = 0;
    int progressMax_ = 100;
    int progressStep_ = 10;
};
