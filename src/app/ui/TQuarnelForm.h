#pragma once
// The main window: the widgets of the window, shown as the user meets them. The
// window's behaviour lives in QuarnelFormCore; this class builds the controls,
// gives the core access to them (FormControls) and passes their events on.
#include "app/FormControls.h"
#include "app/QuarnelFormCore.h"

#include <QWidget>

#include <functional>
#include <memory>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace ui {

class TMsgBox;
class TSelectModem;
class TWarnMsgDlg;

// A status bar of three panels (133, 41 and the rest, the last right-aligned).
class TStatusBar : public QWidget {
public:
    static constexpr int kPanelWidths[3] = {133, 41, 45};
    explicit TStatusBar(QWidget* parent);
    void SetPanelText(int panel, const QString& text);
    QString PanelText(int panel) const;
    // The panel's rectangle (the last one runs to the right edge).
    QRect PanelRect(int panel) const;
    int PanelWidth(int panel) const { return PanelRect(panel).width(); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QString texts_[3];
};

// The up/down arrows beside RadSpin: a position within -1..1; each click first asks
// whether the change may happen, then moves and reports which arrow was pressed.
class TUpDown : public QWidget {
public:
    enum Button { btNext, btPrev };
    explicit TUpDown(QWidget* parent);
    int Position() const { return position_; }
    void SetPosition(int position);
    int Min() const { return -1; }
    int Max() const { return 1; }
    std::function<bool()> onChanging;   // answers whether the change is allowed
    std::function<void(Button)> onClick;
    void Click(Button button);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QWidget* up_;
    QWidget* down_;
    int position_ = 0;
};

class TQuarnelForm : public QWidget, public FormControls {
public:
    static constexpr int kWidth = 306;
    static constexpr int kHeight = 301;

    // Builds the window and runs its construction (create event, settings).
    explicit TQuarnelForm(QWidget* parent = nullptr);
    ~TQuarnelForm() override;

    QuarnelFormCore& Core() { return *core_; }
    // The dialogs the window shows; the program's globals unless set.
    void SetDialogs(TMsgBox* msgBox, TSelectModem* selectModem, TWarnMsgDlg* warnMsgDlg);
    // Brings the window to the front (a second start of the program asks for it).
    void BringToFront();
    // The widget of a control.
    QWidget* Widget(FormControl control) const;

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

    // The controls, by their names.
    QGroupBox* GroupBox1;
    QLabel* ConnectionStatus;
    QLabel* NoModemConnected;
    QLabel* ModemConnected;
    QLabel* HadrelLogo;
    QLabel* SelectedPort;
    QComboBox* PortNr;
    QPushButton* Retry;
    QGroupBox* GroupBox2;
    QLineEdit* ConfigText;
    QPushButton* SelectConfig;
    QLineEdit* FirmwareText;
    QPushButton* SelectFirmware;
    QLabel* RadLabel;
    QLineEdit* RadSpin;
    TUpDown* UpDown;
    QPushButton* Download;
    TStatusBar* StatusBar;
    // Made by the create event, destroyed by the destroy event.
    QProgressBar* ProgressBar = nullptr;
    QLabel* PercentLabel = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildControls();
    void WireEvents();
    // Runs an event of the window; an exception that escapes it is shown as the
    // application shows exceptions, and the window goes on.
    void Run(const std::function<void()>& handler);

    TMsgBox* msgBox_ = nullptr;
    TSelectModem* selectModem_ = nullptr;
    TWarnMsgDlg* warnMsgDlg_ = nullptr;
    std::unique_ptr<TMsgBox> ownMsgBox_;
    std::unique_ptr<TSelectModem> ownSelectModem_;
    std::unique_ptr<TWarnMsgDlg> ownWarnMsgDlg_;
    std::unique_ptr<QuarnelFormCore> core_;
    QString percentText_;
    int hintHidePause_ = 0;
};

extern TQuarnelForm* QuarnelForm;

} // namespace ui
