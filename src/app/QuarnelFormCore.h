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
    // Loads a string-table text into MessageBuffer; the number of characters loaded.
    int LoadText(unsigned id);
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

    // ---- Members of the main window ----
    std::unique_ptr<ModemControl> PcCardControl; // the PC card's modem control
    std::unique_ptr<ModemRKxControl> SerialControl;
    ModemControl* CurrentControl = nullptr;
    std::unique_ptr<ModemRPxCfg> Config;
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

private:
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
