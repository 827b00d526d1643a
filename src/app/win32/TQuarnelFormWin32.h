#pragma once
// The main window on the system's own controls: builds the controls, gives the
// window's logic (QuarnelFormCore) access to them through FormControls and passes
// their events on. Everything the window does lives in the core.
#include "app/FormControls.h"
#include "app/QuarnelFormCore.h"
#include "app/win32/Win32Ui.h"

#include <memory>

namespace win32ui {

class TMsgBox;
class TSelectModem;
class TWarnMsgDlg;

class TQuarnelForm : public Window, public FormControls {
public:
    static constexpr int kWidth = 336;
    static constexpr int kHeight = 301;
    // The status bar's panels: 133, 41 and the rest.
    static constexpr int kPanelWidths[2] = {133, 41};

    // Builds the window (hidden) and runs its construction (create event, settings).
    TQuarnelForm();
    ~TQuarnelForm() override;

    QuarnelFormCore& Core() { return *core_; }
    // The dialogs the window shows; its own (made on first use) unless set.
    void SetDialogs(TMsgBox* msgBox, TSelectModem* selectModem, TWarnMsgDlg* warnMsgDlg);
    void Show();
    // Brings the window (or its modal dialog) to the front (a second start asks it).
    void BringToFront();
    // The window of a control (FormControl::Form: the main window).
    HWND Control(FormControl control) const;

    // ---- FormControls ----
    void SetEnabled(FormControl control, bool enabled) override;
    bool IsEnabled(FormControl control) const override;
    void SetVisible(FormControl control, bool visible) override;
    bool IsVisible(FormControl control) const override;
    void SetText(FormControl control, const std::string& text) override;
    std::string Text(FormControl control) const override;
    void SetHint(FormControl control, const std::string& hint) override;
    std::string Hint(FormControl control) const override;
    void Repaint(FormControl control) override;
    void SetFocus(FormControl control) override;
    void SetStatusText(int panel, const std::string& text) override;
    std::string StatusText(int panel) const override;
    void SetProgress(int position, int maximum) override;
    void AddPortEntry(const std::string& entry) override;
    std::vector<std::string> PortEntries() const override;
    void CenterOnScreen() override;
    void SetHintHidePause(int milliseconds) override;
    std::string ApplicationHint() const override;
    void CreateRunTimeControls() override;
    void DestroyRunTimeControls() override;
    void MatchUpDownHeight() override;
    int ShowMsgBox(const std::string& notice) override;
    std::string ShowSelectModem(const std::string& question, const std::vector<std::string>& choices) override;
    int ShowWarnMsgDlg(const std::string& warning) override;

    // The up-down's position (-1..1).
    int UpDownPosition() const;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void BuildControls();
    // Logoff and shutdown wait while a workflow writes a modem: the answer to
    // WM_QUERYENDSESSION, with the reason the system shows.
    LRESULT QueryEndSession();
    void ReleaseShutdownBlock();
    void Command(int id, int code);
    void UpDownDelta(int delta);

    HWND controls_[static_cast<int>(FormControl::PercentLabel) + 1] = {};
    std::unique_ptr<Hints> hints_;
    std::string statusTexts_[3];
    std::string percentText_;
    int hintHidePause_ = 0;
    TMsgBox* msgBox_ = nullptr;
    TSelectModem* selectModem_ = nullptr;
    TWarnMsgDlg* warnMsgDlg_ = nullptr;
    std::unique_ptr<TMsgBox> ownMsgBox_;
    std::unique_ptr<TSelectModem> ownSelectModem_;
    std::unique_ptr<TWarnMsgDlg> ownWarnMsgDlg_;
    std::unique_ptr<QuarnelFormCore> core_;
    bool shutdownBlocked_ = false;
};

} // namespace win32ui
