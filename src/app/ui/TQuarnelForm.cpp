/*
 * Builds the fixed-size main window and links it in both directions with QuarnelFormCore, which
 * takes the decisions. Control events go through Run into the core's operations, and an exception
 * from them ends in a message. In the other direction, methods taking a FormControl value find the
 * widget with Widget() and read or change it. The progress bar and its percent label exist only
 * between CreateRunTimeControls and DestroyRunTimeControls, so code that touches them copes with
 * null. The Show methods fill a dialog, run it modally and hand its answer back.
 */
#include "app/ui/TQuarnelForm.h"

#include "app/AppSettings.h"
#include "app/ui/Dialogs.h"
#include "app/ui/FormStyle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOption>
#include <QToolButton>
#include <qdrawutil.h>

namespace ui {

// The destructor sets this back to null if it still points to the window being destroyed.
TQuarnelForm* QuarnelForm = nullptr;

namespace {

constexpr int kStatusBarHeight = 19;

QString Q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

// ---- TStatusBar ----

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) { setObjectName("StatusBar"); }

// The left edge is the sum of the widths before the panel, so panel 2 starts at kPanelWidths[0] +
// kPanelWidths[1]. The index is not checked here and must be 0 to 2.
QRect TStatusBar::PanelRect(int panel) const {
    int left = 0;
    for (int i = 0; i < panel; ++i) left += kPanelWidths[i];
    // The last panel takes what remains of the bar, but never less than its own nominal width.
    const int width = panel == 2 ? std::max(kPanelWidths[2], this->width() - left) : kPanelWidths[panel];
    return QRect(left, 0, width, height());
}

void TStatusBar::SetPanelText(int panel, const QString& text) {
    // Other panel numbers are ignored, and an unchanged text causes no repaint, so repeated status
    // reports do not flicker.
    if (panel < 0 || panel > 2 || texts_[panel] == text) return;
    texts_[panel] = text;
    // update() only schedules the painting; Repaint(FormControl::StatusBar) draws at once when the
    // event loop is held up.
    update();
}

QString TStatusBar::PanelText(int panel) const { return panel >= 0 && panel <= 2 ? texts_[panel] : QString(); }

void TStatusBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    for (int i = 0; i < 3; ++i) {
        // Leaves two pixels free above and to the right, which separates the sunken frames. A
        // panel 100 wide gets a frame of 98 and, after three pixels off each side, 92 for the
        // text.
        const QRect r = PanelRect(i).adjusted(0, 2, -2, 0);
        qDrawShadePanel(&p, r, palette(), true, 1);
        const QRect inner = r.adjusted(3, 1, -3, -1);
        const Qt::Alignment align = Qt::AlignVCenter | (i == 2 ? Qt::AlignRight : Qt::AlignLeft);
        // A text too long for its panel is cut with an ellipsis instead of running into the next
        // one.
        p.drawText(inner, align, fontMetrics().elidedText(texts_[i], Qt::ElideRight, inner.width()));
    }
}

// ---- TUpDown ----

TUpDown::TUpDown(QWidget* parent) : QWidget(parent) {
    setObjectName("UpDown");
    // The arrows take no focus, so a click leaves it where it was. With auto-repeat a held arrow
    // keeps sending clicks, each of which passes through Click with its checks.
    auto arrow = [this](Qt::ArrowType type, Button button) {
        auto* b = new QToolButton(this);
        b->setArrowType(type);
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRepeat(true);
        connect(b, &QToolButton::clicked, this, [this, button] { Click(button); });
        return b;
    };
    up_ = arrow(Qt::UpArrow, btNext);
    down_ = arrow(Qt::DownArrow, btPrev);
}

// Clamping keeps the position within Min() and Max() whatever the caller passes, including a step
// past either end.
void TUpDown::SetPosition(int position) { position_ = std::clamp(position, Min(), Max()); }

// The order matters: onChanging may first set the position anew, then the step is added, then
// onClick sees the result. If onChanging sets 41, the up arrow gives 42, provided Max() allows it.
// At a limit the position stays, but onClick still runs.
void TUpDown::Click(Button button) {
    if (!isEnabled()) return;
    // A refusal leaves the position alone and skips onClick; without a handler the step is
    // allowed.
    if (onChanging && !onChanging()) return;
    SetPosition(position_ + (button == btNext ? 1 : -1));
    if (onClick) onClick(button);
}

void TUpDown::resizeEvent(QResizeEvent*) {
    // An odd height gives the extra pixel to the lower arrow: 21 splits into 10 and 11, leaving no
    // gap.
    const int half = height() / 2;
    up_->setGeometry(0, 0, width(), half);
    down_->setGeometry(0, half, width(), height() - half);
}

// ---- TQuarnelForm ----

TQuarnelForm::TQuarnelForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setObjectName("QuarnelForm");
    setWindowTitle(app::kApplicationTitle);
    setFont(FormFont());
    setFixedSize(kWidth, kHeight);
    // The order is fixed: the core receives this window and needs its controls, the handlers need
    // the core, and Construct runs last so that events its changes cause already reach the core.
    BuildControls();
    core_ = std::make_unique<QuarnelFormCore>(*this);
    WireEvents();
    // Under Run a failure in Construct is shown as a message and the window still comes into
    // being.
    Run([this] { core_->Construct(); });
}

TQuarnelForm::~TQuarnelForm() {
    // The core says goodbye while the controls still exist; Qt deletes them later, in the base
    // destructor. Run also keeps a std::exception from leaving the destructor, which would end the
    // program.
    Run([this] { core_->FormDestroy(); });
    core_.reset();
    if (QuarnelForm == this) QuarnelForm = nullptr;
}

// Each control gets a parent, so Qt owns and deletes it. Positions are relative to that parent,
// the group box or the window.
void TQuarnelForm::BuildControls() {
    auto label = [](QWidget* parent, const char* name, const char* text, QRect r) {
        auto* l = new QLabel(QString::fromLatin1(text), parent);
        l->setObjectName(name);
        l->setGeometry(r);
        return l;
    };
    auto button = [](QWidget* parent, const char* name, const char* text, QRect r) {
        auto* b = new QPushButton(QString::fromLatin1(text), parent);
        b->setObjectName(name);
        b->setGeometry(r);
        return b;
    };
    auto image = [](QWidget* parent, const char* name, const char* art, QRect r) {
        auto* l = new QLabel(parent);
        l->setObjectName(name);
        l->setGeometry(r);
        l->setAlignment(Qt::AlignCenter);
        // A missing picture gives a null pixmap, so the label stays blank but keeps its place.
        l->setPixmap(LoadArt(art));
        return l;
    };

    GroupBox1 = new QGroupBox("Modem", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(8, 4, 290, 100);
    ConnectionStatus = label(GroupBox1, "ConnectionStatus", "No radio modem connected", QRect(52, 28, 160, 16));
    ConnectionStatus->setToolTip("This field indicates if a modem has currently been prepared by Quarnel");
    // The two pictures share one rectangle, so one of them has to be hidden; at the start that is
    // the connected one.
    NoModemConnected = image(GroupBox1, "NoModemConnected", kDisconnectedArt, QRect(12, 20, 32, 32));
    ModemConnected = image(GroupBox1, "ModemConnected", kConnectedArt, QRect(12, 20, 32, 32));
    ModemConnected->hide();
    HadrelLogo = image(GroupBox1, "HadrelLogo", kLogoArt, QRect(216, 14, 64, 40));
    SelectedPort = label(GroupBox1, "SelectedPort", "Port:", QRect(12, 67, 30, 16));
    PortNr = new QComboBox(GroupBox1);
    PortNr->setObjectName("PortNr");
    PortNr->setEditable(false);
    PortNr->setGeometry(44, 64, 80, 22);
    PortNr->setToolTip("Select port, either COM1, COM2, COM3, COM4 or PC-Card, to which the modem to be used is "
                       "connected");
    Retry = button(GroupBox1, "Retry", "Prepare/Retry new modem", QRect(132, 62, 148, 25));
    Retry->setToolTip("Press this button if you want to prepare/retry a modem of the same type as specified in "
                      "the dropdown list to the left");
    Retry->setEnabled(false);

    GroupBox2 = new QGroupBox("Download", this);
    GroupBox2->setObjectName("GroupBox2");
    GroupBox2->setGeometry(8, 108, 290, 166);
    ConfigText = new QLineEdit(GroupBox2);
    ConfigText->setObjectName("ConfigText");
    ConfigText->setGeometry(12, 24, 152, 21);
    ConfigText->setFocusPolicy(Qt::ClickFocus); // not a tab stop
    SelectConfig = button(GroupBox2, "SelectConfig", "Select configuration", QRect(172, 22, 108, 25));
    SelectConfig->setToolTip("Select configuration that is to be downloaded to the vexa");
    FirmwareText = new QLineEdit(GroupBox2);
    FirmwareText->setObjectName("FirmwareText");
    FirmwareText->setGeometry(12, 58, 152, 21);
    FirmwareText->setFocusPolicy(Qt::ClickFocus);
    SelectFirmware = button(GroupBox2, "SelectFirmware", "Select firmware", QRect(172, 56, 108, 25));
    SelectFirmware->setToolTip("Select firmware that is to be downloaded to the vexa");
    RadLabel = label(GroupBox2, "RadLabel", "RAD number:", QRect(12, 96, 72, 16));
    RadSpin = new QLineEdit("0", GroupBox2);
    RadSpin->setObjectName("RadSpin");
    RadSpin->setGeometry(86, 93, 62, 21);
    // Limits typing as well as SetText, as QLineEdit cuts a longer text to eight characters.
    RadSpin->setMaxLength(8);
    RadSpin->setToolTip("Select RAD number to be downloaded to the vexa");
    UpDown = new TUpDown(GroupBox2);
    UpDown->setGeometry(148, 93, 16, 21);
    Download = button(GroupBox2, "Download", "Download", QRect(172, 91, 108, 25));
    Download->setToolTip("Downloads either configuration and firmware, or both to the vexa");
    Download->setEnabled(false);

    StatusBar = new TStatusBar(this);
    // The bar fills the bottom 19 pixels across the whole width, which the last panel relies on
    // when it takes the rest.
    StatusBar->setGeometry(0, kHeight - kStatusBarHeight, kWidth, kStatusBarHeight);
    StatusBar->setToolTip("This field informs about the current load status");

    // Each call puts its second control right after the first, so the chain has to be built from
    // front to back.
    setTabOrder(PortNr, Retry);
    setTabOrder(Retry, SelectConfig);
    setTabOrder(SelectConfig, SelectFirmware);
    setTabOrder(SelectFirmware, RadSpin);
    setTabOrder(RadSpin, Download);
}

void TQuarnelForm::WireEvents() {
    // Each control's event runs the window's operation of the same name; the window
    // keeps no logic of its own.
    connect(PortNr, &QComboBox::activated, this, [this](int) { Run([this] { core_->PortNrChange(); }); });
    connect(Retry, &QPushButton::clicked, this, [this] { Run([this] { core_->RetryClick(); }); });
    connect(SelectConfig, &QPushButton::clicked, this, [this] { Run([this] { core_->SelectConfigClick(); }); });
    connect(SelectFirmware, &QPushButton::clicked, this, [this] { Run([this] { core_->SelectFirmwareClick(); }); });
    // textChanged also fires when SetText writes a different number, so RadSpinChange can run
    // while the core is still inside its own call. The port list uses activated instead, which
    // answers the user's choice alone.
    connect(RadSpin, &QLineEdit::textChanged, this, [this] { Run([this] { core_->RadSpinChange(); }); });
    connect(Download, &QPushButton::clicked, this, [this] { Run([this] { core_->DownloadClick(); }); });
    // Takes the core's number as the position before the step. If the core throws, Run shows the
    // error, allowed stays false and TUpDown::Click makes no step.
    UpDown->onChanging = [this] {
        bool allowed = false;
        Run([&] {
            UpDown->SetPosition(core_->UpDownChanging());
            allowed = true;
        });
        return allowed;
    };
    UpDown->onClick = [this](TUpDown::Button b) { Run([&] { core_->UpDownClick(b == TUpDown::btNext); }); };
    // The two file boxes act when the focus leaves them.
    ConfigText->installEventFilter(this);
    FirmwareText->installEventFilter(this);
}

bool TQuarnelForm::eventFilter(QObject* watched, QEvent* e) {
    // The core is missing while the window is built and after the destructor releases it; focus
    // changes at those times are passed over. FocusOut also comes when another window becomes
    // active, not just on leaving with Tab or the mouse.
    if (e->type() == QEvent::FocusOut && core_) {
        if (watched == ConfigText) Run([this] { core_->ConfigTextExit(); });
        else if (watched == FirmwareText) Run([this] { core_->FirmwareTextExit(); });
    }
    // The event still goes on to the line edit, which needs it to hide its cursor.
    return QWidget::eventFilter(watched, e);
}

// The boundary between Qt and the core: Qt does not support exceptions leaving an event handler,
// so they end here as a message. Handlers must therefore throw types derived from std::exception.
void TQuarnelForm::Run(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        app::ShowException(e);
    }
}

// The dialogs given here go before the global ones and are not owned, so they must outlive their
// use by this window. Null falls back to the global dialog, then to one of the window's own.
void TQuarnelForm::SetDialogs(TMsgBox* msgBox, TSelectModem* selectModem, TWarnMsgDlg* warnMsgDlg) {
    msgBox_ = msgBox;
    selectModem_ = selectModem;
    warnMsgDlg_ = warnMsgDlg;
}

void TQuarnelForm::BringToFront() {
    // show() alone would leave a minimized window in the task bar.
    if (isMinimized()) showNormal();
    else show();
    raise();
    activateWindow();
    // A modal box of the running copy stays on top of its window.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
        // Raised after the main window, so that it ends up above it; it is the one that accepts
        // input.
        modal->raise();
        modal->activateWindow();
    }
}

// Answers null for the progress bar and percent label while they do not exist, and for an unknown
// value. Callers test for null, which makes operations on a missing control do nothing.
QWidget* TQuarnelForm::Widget(FormControl control) const {
    switch (control) {
    case FormControl::Form: return const_cast<TQuarnelForm*>(this);
    case FormControl::GroupBox1: return GroupBox1;
    case FormControl::ConnectionStatus: return ConnectionStatus;
    case FormControl::NoModemConnected: return NoModemConnected;
    case FormControl::ModemConnected: return ModemConnected;
    case FormControl::HadrelLogo: return HadrelLogo;
    case FormControl::SelectedPort: return SelectedPort;
    case FormControl::PortNr: return PortNr;
    case FormControl::Retry: return Retry;
    case FormControl::GroupBox2: return GroupBox2;
    case FormControl::ConfigText: return ConfigText;
    case FormControl::SelectConfig: return SelectConfig;
    case FormControl::FirmwareText: return FirmwareText;
    case FormControl::SelectFirmware: return SelectFirmware;
    case FormControl::RadLabel: return RadLabel;
    case FormControl::RadSpin: return RadSpin;
    case FormControl::UpDown: return UpDown;
    case FormControl::Download: return Download;
    case FormControl::StatusBar: return StatusBar;
    case FormControl::ProgressBar: return ProgressBar;
    case FormControl::PercentLabel: return PercentLabel;
    }
    return nullptr;
}

void TQuarnelForm::SetEnabled(FormControl control, bool enabled) {
    if (QWidget* w = Widget(control)) w->setEnabled(enabled);
}

bool TQuarnelForm::IsEnabled(FormControl control) const {
    QWidget* w = Widget(control);
    // Qt counts the parents too: a button inside a disabled group box reads as disabled even if it
    // was enabled itself.
    return w && w->isEnabled();
}

void TQuarnelForm::SetVisible(FormControl control, bool visible) {
    if (QWidget* w = Widget(control)) w->setVisible(visible);
}

bool TQuarnelForm::IsVisible(FormControl control) const {
    QWidget* w = Widget(control);
    // isHidden() tells the control's own state. isVisible() would also be false for controls of a
    // window that has not been shown yet.
    return w && !w->isHidden();
}

void TQuarnelForm::SetText(FormControl control, const std::string& text) {
    const QString t = Q(text);
    switch (control) {
    case FormControl::Form: setWindowTitle(t); break;
    case FormControl::PortNr: {
        const QSignalBlocker block(PortNr);
        // A text that is not in the list gives index -1, which leaves nothing chosen, and Text
        // then answers an empty string.
        PortNr->setCurrentIndex(PortNr->findText(t, Qt::MatchExactly));
        break;
    }
    case FormControl::ConfigText: ConfigText->setText(t); break;
    case FormControl::FirmwareText: FirmwareText->setText(t); break;
    case FormControl::RadSpin: RadSpin->setText(t); break;
    case FormControl::PercentLabel:
        // Kept apart from the label because the text may be set while no label exists;
        // CreateRunTimeControls puts it in.
        percentText_ = t;
        if (PercentLabel) PercentLabel->setText(t);
        break;
    case FormControl::GroupBox1: GroupBox1->setTitle(t); break;
    case FormControl::GroupBox2: GroupBox2->setTitle(t); break;
    case FormControl::Retry: Retry->setText(t); break;
    case FormControl::SelectConfig: SelectConfig->setText(t); break;
    case FormControl::SelectFirmware: SelectFirmware->setText(t); break;
    case FormControl::Download: Download->setText(t); break;
    case FormControl::ConnectionStatus: ConnectionStatus->setText(t); break;
    case FormControl::SelectedPort: SelectedPort->setText(t); break;
    case FormControl::RadLabel: RadLabel->setText(t); break;
    default: break; // images, the status bar and the progress bar have no text
    }
}

std::string TQuarnelForm::Text(FormControl control) const {
    switch (control) {
    case FormControl::Form: return windowTitle().toStdString();
    case FormControl::PortNr: return PortNr->currentText().toStdString();
    case FormControl::ConfigText: return ConfigText->text().toStdString();
    case FormControl::FirmwareText: return FirmwareText->text().toStdString();
    case FormControl::RadSpin: return RadSpin->text().toStdString();
    // Read from the kept copy, so the answer is the same with or without the label.
    case FormControl::PercentLabel: return percentText_.toStdString();
    case FormControl::GroupBox1: return GroupBox1->title().toStdString();
    case FormControl::GroupBox2: return GroupBox2->title().toStdString();
    case FormControl::Retry: return Retry->text().toStdString();
    case FormControl::SelectConfig: return SelectConfig->text().toStdString();
    case FormControl::SelectFirmware: return SelectFirmware->text().toStdString();
    case FormControl::Download: return Download->text().toStdString();
    case FormControl::ConnectionStatus: return ConnectionStatus->text().toStdString();
    case FormControl::SelectedPort: return SelectedPort->text().toStdString();
    case FormControl::RadLabel: return RadLabel->text().toStdString();
    default: return {};
    }
}

// For the progress bar and percent label a hint lasts until they are destroyed;
// CreateRunTimeControls gives new ones their standard hints.
void TQuarnelForm::SetHint(FormControl control, const std::string& hint) {
    if (QWidget* w = Widget(control)) w->setToolTip(Q(hint));
}

std::string TQuarnelForm::Hint(FormControl control) const {
    QWidget* w = Widget(control);
    return w ? w->toolTip().toStdString() : std::string();
}

void TQuarnelForm::Repaint(FormControl control) {
    // repaint() draws before it returns, so a change shows even while a long operation keeps the
    // event loop from running. A control that is not on screen is skipped.
    if (QWidget* w = Widget(control); w && w->isVisible()) w->repaint();
}

void TQuarnelForm::SetFocus(FormControl control) {
    // Taking the focus from one of the two file boxes sends it a FocusOut, so its Exit operation
    // can run before this call returns.
    if (QWidget* w = Widget(control)) w->setFocus(Qt::OtherFocusReason);
}

void TQuarnelForm::SetStatusText(int panel, const std::string& text) { StatusBar->SetPanelText(panel, Q(text)); }

std::string TQuarnelForm::StatusText(int panel) const { return StatusBar->PanelText(panel).toStdString(); }

void TQuarnelForm::SetProgress(int position, int maximum) {
    if (!ProgressBar) return;
    // An empty range would make the bar run as a busy indicator; it stays empty.
    ProgressBar->setRange(0, std::max(maximum, 1));
    // The value stays within the range: position 250 of 200 shows 200, a negative one shows 0, and
    // a maximum of 0 shows 0 in a range of 0 to 1.
    ProgressBar->setValue(std::clamp(position, 0, std::max(maximum, 0)));
}

void TQuarnelForm::AddPortEntry(const std::string& entry) {
    // Qt selects the first item added to an empty list by itself. With the signals blocked,
    // neither that nor the return to the former index is announced.
    const QSignalBlocker block(PortNr);
    // The former index stays valid because items are added at the end: with nothing chosen, the
    // first entry moves it from -1 to 0 and the last line sets it back.
    const int shown = PortNr->currentIndex() < 0 ? -1 : PortNr->currentIndex();
    PortNr->addItem(Q(entry));
    PortNr->setCurrentIndex(shown); // nothing is chosen until the user chooses
}

std::vector<std::string> TQuarnelForm::PortEntries() const {
    std::vector<std::string> out;
    for (int i = 0; i < PortNr->count(); ++i) out.push_back(PortNr->itemText(i).toStdString());
    return out;
}

// The qualifier is needed: the plain name would find this method and not the shared function.
void TQuarnelForm::CenterOnScreen() { ui::CenterOnScreen(this); }

void TQuarnelForm::SetHintHidePause(int milliseconds) {
    // Kept for the progress bar and percent label, which may be made later and are then missed by
    // the loop below.
    hintHidePause_ = milliseconds;
    setToolTipDuration(milliseconds);
    for (QWidget* w : findChildren<QWidget*>()) w->setToolTipDuration(milliseconds);
}

std::string TQuarnelForm::ApplicationHint() const { return {}; }

void TQuarnelForm::CreateRunTimeControls() {
    // A second call keeps the existing pair, so nothing is made twice or loses its value.
    if (ProgressBar) return;
    const QRect panel0 = StatusBar->PanelRect(kProgressPanel);
    ProgressBar = new QProgressBar(StatusBar);
    ProgressBar->setObjectName("ProgressBar");
    // Placed from the bar's left edge, so the progress panel has to be the first one. In a bar 19
    // high it covers 14 pixels from y = 3, inside the panel's frame.
    ProgressBar->setGeometry(0, 3, panel0.width(), StatusBar->height() - 5);
    ProgressBar->setToolTip("This progress bar indicates when the current operation is completed");
    ProgressBar->setToolTipDuration(hintHidePause_);
    ProgressBar->setTextVisible(false);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    // A child added to a window already on screen stays hidden until it is shown explicitly.
    ProgressBar->show();

    PercentLabel = new QLabel(StatusBar);
    PercentLabel->setObjectName("PercentLabel");
    PercentLabel->setGeometry(panel0.width() + 4, 5, StatusBar->PanelWidth(kPercentPanel) - 5,
                              StatusBar->height() - 6);
    PercentLabel->setToolTip("This field indicates when the current operation is completed");
    PercentLabel->setToolTipDuration(hintHidePause_);
    PercentLabel->setText(percentText_);
    PercentLabel->show();
}

// The pointers go back to null because other methods test them to see whether the controls exist.
// Calling this with none present does no harm, and percentText_ survives for the next pair.
void TQuarnelForm::DestroyRunTimeControls() {
    delete ProgressBar;
    ProgressBar = nullptr;
    delete PercentLabel;
    PercentLabel = nullptr;
}

// Keeps the column and width and takes row and height from the edit field; a changed height makes
// TUpDown::resizeEvent divide the arrows anew.
void TQuarnelForm::MatchUpDownHeight() { UpDown->setGeometry(UpDown->x(), RadSpin->y(), UpDown->width(), RadSpin->height()); }

int TQuarnelForm::ShowMsgBox(const std::string& notice) {
    TMsgBox* box = msgBox_ ? msgBox_ : MsgBox;
    if (!box) {
        // Made at the first need and reused afterwards. It has no parent, so the unique_ptr is its
        // sole owner.
        if (!ownMsgBox_) ownMsgBox_ = std::make_unique<TMsgBox>();
        box = ownMsgBox_.get();
    }
    // The text goes in before exec(), which returns only after the dialog has ended.
    ShowInMemo(box->Memo, notice);
    return box->exec();
}

// Answers the chosen entry, or an empty string if the dialog was closed without OK.
std::string TQuarnelForm::ShowSelectModem(const std::string& question, const std::vector<std::string>& choices) {
    TSelectModem* box = selectModem_ ? selectModem_ : SelectModem;
    if (!box) {
        if (!ownSelectModem_) ownSelectModem_ = std::make_unique<TSelectModem>();
        box = ownSelectModem_.get();
    }
    ShowInMemo(box->Memo, question);
    // The dialog is reused, so the choices of an earlier question have to go first.
    box->ComboBox->clear();
    for (const std::string& c : choices) box->ComboBox->addItem(Q(c));
    // Adding the first item selects it; going back to -1 makes the user choose, as OK refuses an
    // empty choice.
    box->ComboBox->setCurrentIndex(-1);
    box->exec();
    return box->ComboBox->currentText().toStdString();
}

// Answers the modal result as it is: 2 from the Yes button, 1 from No or Esc.
int TQuarnelForm::ShowWarnMsgDlg(const std::string& warning) {
    TWarnMsgDlg* box = warnMsgDlg_ ? warnMsgDlg_ : WarnMsgDlg;
    if (!box) {
        if (!ownWarnMsgDlg_) ownWarnMsgDlg_ = std::make_unique<TWarnMsgDlg>();
        box = ownWarnMsgDlg_.get();
    }
    // Replaces the text the constructor put in, so the warning can differ from one download to the
    // next.
    ShowInMemo(box->WarnMsgText, warning);
    return box->exec();
}

void TQuarnelForm::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The port list has the focus at start, and its focus frame shows it: a keyboard user
    // sees where they are before pressing a key (the style draws the frame only once the
    // window counts as driven by the keyboard).
    setAttribute(Qt::WA_KeyboardFocusChange, true);
    // Applies when no control has the focus yet; on later showings the user's place is kept.
    if (!focusWidget()) PortNr->setFocus(Qt::ActiveWindowFocusReason);
}

void TQuarnelForm::closeEvent(QCloseEvent* e) {
    // Closing is the starting assumption: unless the core sets None, the window closes, even if
    // FormClose throws before deciding.
    CloseAction action = CloseAction::Hide;
    Run([&] { core_->FormClose(action); });
    if (action == CloseAction::None) {
        // An ignored close event leaves the window open, and the program goes on.
        e->ignore();
        return;
    }
    e->accept();
    // The main window closing ends the program.
    platform::RequestQuit();
}

} // namespace ui
