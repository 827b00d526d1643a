/*
 * Builds four fixed-size modal dialogs in code and turns their clicks, keys and timer into modal
 * results. The constructors place the controls with the local helpers and connect the buttons to
 * the public Click methods; TDialog::showEvent runs FormActivate at each showing, where three of
 * the four beep. The dialogs are kept between showings, so a caller fills in texts and choices
 * before exec(). A click that has a checkbox to store calls done() after app::RememberHidden
 * answered true, and leaves the dialog open otherwise.
 */
#include "app/ui/Dialogs.h"

#include "app/AppSettings.h"
#include "app/ui/FormStyle.h"
#include "platform/Desktop.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

namespace ui {

// While MsgBox, SelectModem or WarnMsgDlg is null and none was set in its place, TQuarnelForm
// makes its own dialog on first use.
TMsgBox* MsgBox = nullptr;
TSelectModem* SelectModem = nullptr;
TSplashScreen* SplashScreen = nullptr;
TWarnMsgDlg* WarnMsgDlg = nullptr;

namespace {

QLabel* Icon(QWidget* parent, const char* name, QStyle::StandardPixmap which, int x, int y) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setPixmap(QApplication::style()->standardIcon(which).pixmap(32, 32));
    label->setGeometry(x, y, 32, 32);
    return label;
}

// A read-only memo without a border, on the given background role.
QPlainTextEdit* Memo(QWidget* parent, const char* name, QPalette::ColorRole background, QRect geometry) {
    // Display only: the memo takes no focus, selection or context menu, so Tab and Enter stay with
    // the buttons.
    auto* memo = new QPlainTextEdit(parent);
    memo->setObjectName(name);
    memo->setReadOnly(true);
    memo->setFrameShape(QFrame::NoFrame);
    memo->setFocusPolicy(Qt::NoFocus);
    memo->setContextMenuPolicy(Qt::NoContextMenu);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // sized for its texts
    memo->setTextInteractionFlags(Qt::NoTextInteraction);
    // A text edit paints its area with the Base colour; giving it the parent's colour makes the
    // memo look like a plain label.
    QPalette p = memo->palette();
    p.setColor(QPalette::Base, parent->palette().color(background));
    memo->setPalette(p);
    // Without the margin the text starts exactly at the memo's edge, and ShowInMemo has the full
    // width to wrap in.
    memo->document()->setDocumentMargin(0);
    memo->setGeometry(geometry);
    return memo;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption, QRect geometry) {
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    b->setObjectName(name);
    b->setGeometry(geometry);
    // Buttons in a QDialog are auto-default and would take over Enter when focused. Turned off,
    // the default stays with the button that setDefault names.
    b->setAutoDefault(false);
    return b;
}

// The callers treat false as "stay open": they return before done(), so the user can click again.
bool RememberHidden(const QCheckBox* box, const char* value) { return app::RememberHidden(box->isChecked(), value); }

} // namespace

TDialog::TDialog(QWidget* parent, const char* objectName, const char* caption, int width, int height)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(objectName);
    setWindowTitle(QString::fromLatin1(caption));
    setFont(FormFont());
    setFixedSize(width, height);
    setModal(true);
    // Centring reads the window's size, so it comes after setFixedSize. A 372 x 150 dialog on a
    // 1920 x 1080 screen at the origin lands at x = (1920 - 372) / 2 = 774, y = 465.
    CenterOnScreen(this);
}

void TDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FormActivate();
}

// ---- TMsgBox ----

TMsgBox::TMsgBox(QWidget* parent) : TDialog(parent, "MsgBox", "Information", 372, 150) {
    Image1 = Icon(this, "Image1", QStyle::SP_MessageBoxInformation, 12, 12);
    // Inside the class the plain name Memo means the member; the qualified name reaches the helper
    // function.
    Memo = ui::Memo(this, "Memo", QPalette::Window, QRect(56, 12, 304, 84));
    CheckBox = new QCheckBox(this);
    CheckBox->setObjectName("CheckBox");
    CheckBox->setGeometry(12, 116, 16, 20);
    Label = new QLabel("Do not show this message again", this);
    Label->setObjectName("Label");
    Label->setGeometry(32, 116, 190, 20);
    Label->setBuddy(CheckBox);
    OK = Button(this, "OK", "OK", QRect(284, 114, 76, 25));
    OK->setDefault(true);
    connect(OK, &QPushButton::clicked, this, [this] { OKClick(); });
}

void TMsgBox::FormActivate() { platform::CurrentDesktop().MessageBeep(platform::MB_ICONEXCLAMATION); }

void TMsgBox::OKClick() {
    if (!RememberHidden(CheckBox, app::kMsgBoxValue)) return;
    done(1);
}

// ---- TSelectModem ----

TSelectModem::TSelectModem(QWidget* parent) : TDialog(parent, "SelectModem", "Information", 372, 150) {
    Image1 = Icon(this, "Image1", QStyle::SP_MessageBoxQuestion, 12, 12);
    Memo = ui::Memo(this, "Memo", QPalette::Window, QRect(56, 12, 304, 70));
    ComboBox = new QComboBox(this);
    ComboBox->setObjectName("ComboBox");
    ComboBox->setEditable(false);
    ComboBox->setGeometry(56, 108, 140, 22);
    OKEJ = Button(this, "OKEJ", "OK", QRect(284, 106, 76, 25));
    OKEJ->setDefault(true);
    connect(OKEJ, &QPushButton::clicked, this, [this] { OKEJClick(); });
}

void TSelectModem::FormActivate() { platform::CurrentDesktop().MessageBeep(platform::MB_ICONEXCLAMATION); }

void TSelectModem::OKEJClick() {
    // The text is empty while the index is -1, the state in which ShowSelectModem opens the
    // dialog, so OK cannot end it before a choice is made.
    if (ComboBox->currentText().isEmpty()) {
        platform::CurrentDesktop().MessageBox("Please choose a modem type", platform::kNoCaption, platform::MB_OK);
        return;
    }
    done(1);
}

// QDialog sends both Esc and the title bar's close here. ShowSelectModem reads the combo box and
// not the modal result, so an entry picked before closing has to be cleared.
void TSelectModem::reject() {
    // Closed without OK: nothing was chosen.
    ComboBox->setCurrentIndex(-1);
    done(2);
}

// ---- TSplashScreen ----

TSplashScreen::TSplashScreen(QWidget* parent) : TDialog(parent, "SplashScreen", "About Quarnel", 300, 150) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint); // no border icons
    ImageIcon = new QLabel(this);
    ImageIcon->setObjectName("ImageIcon");
    ImageIcon->setGeometry(16, 16, 32, 32);
    QPixmap icon;
    // If the picture cannot be loaded the label stays empty and the dialog is still usable.
    if (icon.load(QDir(ArtFolder()).filePath(kIconFile))) ImageIcon->setPixmap(icon.scaled(32, 32));
    auto label = [this](const char* name, const char* text, QRect r) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        l->setObjectName(name);
        l->setGeometry(r);
        return l;
    };
    LabelProduct = label("LabelProduct", "Quarnel", QRect(64, 16, 200, 20));
    QFont bold = FormFont();
    bold.setPointSize(10);
    bold.setBold(true);
    LabelProduct->setFont(bold);
    LabelRelease = label("LabelRelease", "Release R3A", QRect(64, 38, 200, 16));
    LabelHadrel = label("LabelHadrel", "Copyright (C) Hadrel. Packet-radio modems for the Norvane network.", QRect(16, 72, 270, 32));
    LabelHadrel->setWordWrap(true);
    LabelRights = label("LabelRights", "All rights reserved", QRect(16, 108, 270, 16));
    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(3000);
    // A coarse timer may fire up to 5 % early; the splash stays its full three seconds.
    Timer->setTimerType(Qt::PreciseTimer);
    connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(); });
    // The three seconds run from construction, not from the first showing, so the window should be
    // shown right after it is made.
    Timer->start();
}

void TSplashScreen::TimerTimer() {
    close();
    // The timer repeats by default; stopping it prevents another close() every three seconds.
    Timer->stop();
}

void TSplashScreen::keyPressEvent(QKeyEvent* e) {
    // QDialog would answer Esc with reject() and end the splash early.
    if (e->key() == Qt::Key_Escape) return;
    TDialog::keyPressEvent(e);
}

// ---- TWarnMsgDlg ----

TWarnMsgDlg::TWarnMsgDlg(QWidget* parent) : TDialog(parent, "WarnMsgDlg", "Warning", 320, 184) {
    StopIcon = Icon(this, "StopIcon", QStyle::SP_MessageBoxCritical, 12, 12);
    WarnMsgText = ui::Memo(this, "WarnMsgText", QPalette::Button, QRect(56, 12, 252, 112));
    WarnMsgText->setPlainText("WARNING!\n\nYou are about to erase the current settings in \nthe radio modem!\n"
                              "Proceed to download?");
    WarnMsgCheckBox = new QCheckBox("Do not show this warning again", this);
    WarnMsgCheckBox->setObjectName("WarnMsgCheckBox");
    WarnMsgCheckBox->setGeometry(12, 156, 220, 20);
    YesBtn = Button(this, "YesBtn", "Yes", QRect(72, 126, 76, 25));
    YesBtn->setDefault(true);
    NoBtn = Button(this, "NoBtn", "No", QRect(160, 126, 76, 25));
    connect(YesBtn, &QPushButton::clicked, this, [this] { YesBtnClick(); });
    connect(NoBtn, &QPushButton::clicked, this, [this] { NoBtnClick(); });
}

void TWarnMsgDlg::FormActivate() { platform::CurrentDesktop().MessageBeep(platform::MB_ICONHAND); }

// Yes ends with 2 and No with 1, so callers compare with these numbers and must not take 1 for
// consent.
void TWarnMsgDlg::YesBtnClick() {
    if (!RememberHidden(WarnMsgCheckBox, app::kWarnMsgBoxValue)) return;
    done(2);
}

void TWarnMsgDlg::NoBtnClick() {
    if (!RememberHidden(WarnMsgCheckBox, app::kWarnMsgBoxValue)) return;
    done(1);
}

void TWarnMsgDlg::reject() { done(2); }

void TWarnMsgDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        // Going through click() stores the checkbox as a mouse click would and ends with 1. Passed
        // on to QDialog, Esc would call reject(), which ends with 2.
        NoBtn->click(); // No is the cancel button
        return;
    }
    TDialog::keyPressEvent(e);
}

} // namespace ui
