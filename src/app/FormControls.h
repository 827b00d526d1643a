#pragma once
// What the main window's logic (QuarnelFormCore) needs of the window itself: its
// controls by name, the status bar, the port list, the run-time progress controls
// and the three modal dialogs. The widget window implements it; the command-line
// front end has a headless one and the tests a recording double.
//
// The progress bar's position and range are kept in range by QuarnelFormCore;
// SetProgress only shows them.
#include <string>
#include <vector>

// The window's controls, by their names in the window.
enum class FormControl {
    Form, // the whole window (for Repaint)
    GroupBox1,
    ConnectionStatus,
    NoModemConnected,
    ModemConnected,
    HadrelLogo,
    SelectedPort,
    PortNr,
    Retry,
    GroupBox2,
    ConfigText,
    SelectConfig,
    FirmwareText,
    SelectFirmware,
    RadLabel,
    RadSpin,
    UpDown,
    Download,
    StatusBar,
    ProgressBar,
    PercentLabel,
};

// The name of a control as the window knows it ("PortNr", ...).
const char* FormControlName(FormControl control);

// Panels of the status bar.
constexpr int kProgressPanel = 0; // the progress bar lies in it
constexpr int kPercentPanel = 1;  // the percent label lies over it
constexpr int kStatusPanel = 2;   // the status text of the running step

// The modal results of the dialogs.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;

class FormControls {
public:
    virtual ~FormControls() = default;

    virtual void SetEnabled(FormControl control, bool enabled) = 0;
    virtual bool IsEnabled(FormControl control) const = 0;
    virtual void SetVisible(FormControl control, bool visible) = 0;
    virtual bool IsVisible(FormControl control) const = 0;
    // Caption or text: ConnectionStatus, ConfigText, FirmwareText, RadSpin,
    // PercentLabel; for PortNr the entry now shown (setting it selects the entry
    // with that text without raising its change event; an unknown text selects none).
    virtual void SetText(FormControl control, const std::string& text) = 0;
    virtual std::string Text(FormControl control) const = 0;
    // The tooltip (ConfigText and FirmwareText show the full path of their file).
    virtual void SetHint(FormControl control, const std::string& hint) = 0;
    virtual std::string Hint(FormControl control) const = 0;
    // Paints the control now (FormControl::Form: the whole window).
    virtual void Repaint(FormControl control) = 0;
    // Gives the control the keyboard focus.
    virtual void SetFocus(FormControl /*control*/) {}

    virtual void SetStatusText(int panel, const std::string& text) = 0;
    virtual std::string StatusText(int panel) const = 0;

    // Shows the bar with a position within 0..maximum.
    virtual void SetProgress(int position, int maximum) = 0;

    virtual void AddPortEntry(const std::string& entry) = 0;
    virtual std::vector<std::string> PortEntries() const = 0;

    // Window set-up of the create event.
    virtual void CenterOnScreen() = 0;
    virtual void SetHintHidePause(int milliseconds) = 0;
    virtual std::string ApplicationHint() const = 0;
    // Creates ProgressBar in status panel 0 and PercentLabel over panel 1, with their
    // hints; destroys them again.
    virtual void CreateRunTimeControls() = 0;
    virtual void DestroyRunTimeControls() = 0;
    // Makes UpDown as high as RadSpin.
    virtual void MatchUpDownHeight() = 0;

    // The dialogs, shown modally; each answers its modal result.
    // TMsgBox with the notice in its memo.
    virtual int ShowMsgBox(const std::string& notice) = 0;
    // TSelectModem with the question in its memo and the choices in its list; the
    // text of the list when the dialog ends (empty when nothing was chosen).
    virtual std::string ShowSelectModem(const std::string& question,
                                        const std::vector<std::string>& choices) = 0;
    // TWarnMsgDlg with the warning in its memo.
    virtual int ShowWarnMsgDlg(const std::string& warning) = 0;
};
