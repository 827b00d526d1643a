#pragma once
// The four small windows that serve the main window. Each is created once at
// start-up and reused, centres itself when it is created, and is shown modally;
// exec() answers the modal result (1 = mrOk, 2 = mrCancel).
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace ui {

// The common frame: dialog border, the program's font, centred on creation.
class TDialog : public QDialog {
public:
    TDialog(QWidget* parent, const char* objectName, const char* caption, int width, int height);

protected:
    void showEvent(QShowEvent* e) override;
    // The window became active (each time it is shown).
    virtual void FormActivate() {}
};

// A notice with "Do not show this message again".
class TMsgBox : public TDialog {
public:
    explicit TMsgBox(QWidget* parent = nullptr);
    void OKClick();

    QLabel* Image1;
    QPlainTextEdit* Memo;
    QPushButton* OK;
    QCheckBox* CheckBox;
    QLabel* Label;

protected:
    void FormActivate() override;
};

// Asks for the modem model.
class TSelectModem : public TDialog {
public:
    explicit TSelectModem(QWidget* parent = nullptr);
    void OKEJClick();
    void reject() override;

    QLabel* Image1;
    QPlainTextEdit* Memo;
    QComboBox* ComboBox;
    QPushButton* OKEJ;

protected:
    void FormActivate() override;
};

// Shown for three seconds at start-up.
class TSplashScreen : public TDialog {
public:
    explicit TSplashScreen(QWidget* parent = nullptr);
    void TimerTimer();

    QLabel* ImageIcon;
    QLabel* LabelProduct;
    QLabel* LabelRelease;
    QLabel* LabelHadrel;
    QLabel* LabelRights;
    QTimer* Timer;

protected:
    // Only the timer ends it: Esc does not.
    void keyPressEvent(QKeyEvent* e) override;
};

// The warning before a download, with "Do not show this warning again".
class TWarnMsgDlg : public TDialog {
public:
    explicit TWarnMsgDlg(QWidget* parent = nullptr);
    void YesBtnClick();
    void NoBtnClick();
    // The title bar's close: modal result 2, as Yes.
    void reject() override;

    QLabel* StopIcon;
    QPlainTextEdit* WarnMsgText;
    QPushButton* YesBtn;
    QPushButton* NoBtn;
    QCheckBox* WarnMsgCheckBox;

protected:
    void FormActivate() override;
    void keyPressEvent(QKeyEvent* e) override;
};

// The windows of the program, made at start-up (null until then).
extern TMsgBox* MsgBox;
extern TSelectModem* SelectModem;
extern TSplashScreen* SplashScreen;
extern TWarnMsgDlg* WarnMsgDlg;

} // namespace ui
