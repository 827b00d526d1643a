// The main window and its dialogs as the user meets them: the real widgets,
// offscreen, with every box answered by the scripted desktop.
#include "AppTestSupport.h"

#include "app/WindowMessages.h"
#include "app/ui/Dialogs.h"
#include "app/ui/FormStyle.h"
#include "app/ui/QtDesktop.h"
#include "app/ui/TQuarnelForm.h"
#include "platform/StringTable.h"

#include <gtest/gtest.h>

#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTreeView>
#include <QHeaderView>
#include <QTest>
#include <QTimer>

using namespace platform;
using apptest::TempRegistry;
using ui::TQuarnelForm;

namespace {

// Both paths come from macros the build must define as string literals: the source folder leads to
// the pictures, the build folder takes the screenshots.
const std::string kSourceDir = QUARNEL_TEST_SOURCE_DIR;
const std::string kBuildDir = QUARNEL_TEST_BUILD_DIR;

// Each test gets its own settings store and its own scripted desktop, because GoogleTest builds a
// fresh fixture per test. Both members exist before SetUp runs and outlive TearDown, so a window
// closed there still finds them. A window made inside a test body is gone before TearDown starts.
class WidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Queued messages and a quit request outlive the test that caused them. Without this reset
        // a test that expects QuitRequested() to be false would depend on which test ran before
        // it.
        ResetMessagesForTesting();
        ::setenv("QUARNEL_ART_DIR", (kSourceDir + "/tools/quarnel/art").c_str(), 1);
        // The window reads its settings while it is constructed, so the store has to be filled
        // before a test creates a form. MissingSettingsEndTheProgram deletes the file again to get
        // the other outcome.
        registry.Install("/opt/quarnel/");
    }
    void TearDown() override {
        // Close whatever a failed test left open.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->hide();
        ResetMessagesForTesting();
    }

    // Searches the whole tree below the parent by object name and type, not just the direct
    // children. A miss is recorded as a failure without ending the test and null is returned, so a
    // caller that goes on must check the pointer first.
    template <typename T = QWidget>
    static T* Child(QWidget& parent, const char* name) {
        T* w = parent.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Runs `action` once the modal dialog runs its loop.
    static void WhenModal(std::function<void()> action) { QTimer::singleShot(0, std::move(action)); }
    // Delivers what was posted through the platform's message queue first, then Qt's own events,
    // so that layout or repaint work caused by a message is done as well. A positive ms keeps Qt's
    // event loop running for that long afterwards.
    static void Pump(int ms = 0) {
        ProcessMessages();
        QApplication::processEvents();
        if (ms > 0) QTest::qWait(ms);
    }
    // Renders the widget into a picture directly, so it also works offscreen. The name goes
    // without its extension, and a later shot with the same name replaces the earlier one. The
    // folder is created when needed, and mkpath also succeeds when it is already there.
    static void SaveShot(QWidget& w, const char* name) {
        const QString dir = QString::fromStdString(kBuildDir + "/screenshots");
        QDir().mkpath(dir);
        EXPECT_TRUE(w.grab().save(dir + "/" + name + ".png")) << name;
    }

    TempRegistry registry;
    ScriptedDesktop desktop;
};

// Gives the text a user would read on the control, whichever property holds it. A type not listed
// gives an empty string, just like a control without text, so the table in ControlTable uses a
// null caption to leave such controls unchecked.
std::string Caption(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title().toStdString();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
    return {};
}

// A settings store whose writes fail although its key opens: the temporary file a
// write goes through would get a name longer than the file system allows.
std::filesystem::path UnwritableStore(const std::filesystem::path& dir) {
    // File systems commonly allow 255 bytes for one name. These 250 characters fit, but a
    // temporary name made by adding more than five characters does not, so reading works while
    // writing through a temporary file fails.
    const std::filesystem::path file = dir / std::string(250, 'r');
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it. The path entry lets the settings open normally, which leaves the
    // later write as the one step that fails.
    std::ofstream(file) << "[Software\\Hadrel\\Quarnel\\2.0]\npath=/opt/quarnel/\n";
    ::setenv("QUARNEL_REGISTRY", file.c_str(), 1); // the fixture's registry puts it back
    return file;
}

// ---- The window ----

TEST_F(WidgetTest, ControlTable) {
    TQuarnelForm form;
    // Any leaves the focus policy unchecked. The other two demand that the Tab key does or does
    // not stop at the control.
    enum Tab { NoTab, TabStop, Any };
    // One expected control per row. A maxLength of 0 means it is not checked, and a row with
    // another value must name a QLineEdit, because the cast below is used without a test. The
    // parent is the object name of the direct parent widget.
    struct Row {
        const char* name;
        const char* kind;
        const char* caption; // null: not checked (images, lists)
        const char* hint;
        bool enabled, shown;
        Tab tab;
        int maxLength;
        const char* parent;
    } rows[] = {
        {"GroupBox1", "QGroupBox", "Modem", "", true, true, Any, 0, "QuarnelForm"},
        {"ConnectionStatus", "QLabel", "No radio modem connected",
         "This field indicates if a modem has currently been prepared by Quarnel", true, true, Any, 0, "GroupBox1"},
        {"NoModemConnected", "QLabel", nullptr, "", true, true, Any, 0, "GroupBox1"},
        {"ModemConnected", "QLabel", nullptr, "", true, false, Any, 0, "GroupBox1"},
        {"HadrelLogo", "QLabel", nullptr, "", true, true, Any, 0, "GroupBox1"},
        {"SelectedPort", "QLabel", "Port:", "", true, true, Any, 0, "GroupBox1"},
        {"PortNr", "QComboBox", "",
         "Select port, either COM1, COM2, COM3, COM4 or PC-Card, to which the modem to be used is connected", true,
         true, TabStop, 0, "GroupBox1"},
        {"Retry", "QPushButton", "Prepare/Retry new modem",
         "Press this button if you want to prepare/retry a modem of the same type as specified in the dropdown "
         "list to the left",
         false, true, TabStop, 0, "GroupBox1"},
        {"GroupBox2", "QGroupBox", "Download", "", true, true, Any, 0, "QuarnelForm"},
        {"ConfigText", "QLineEdit", "", "", true, true, NoTab, 0, "GroupBox2"},
        {"SelectConfig", "QPushButton", "Select configuration",
         "Select configuration that is to be downloaded to the vexa", true, true, TabStop, 0, "GroupBox2"},
        {"FirmwareText", "QLineEdit", "", "", true, true, NoTab, 0, "GroupBox2"},
        {"SelectFirmware", "QPushButton", "Select firmware", "Select firmware that is to be downloaded to the vexa",
         true, true, TabStop, 0, "GroupBox2"},
        {"RadLabel", "QLabel", "RAD number:", "", true, true, Any, 0, "GroupBox2"},
        {"RadSpin", "QLineEdit", "0", "Select RAD number to be downloaded to the vexa", true, true, TabStop, 8,
         "GroupBox2"},
        {"UpDown", "ui::TUpDown", nullptr, "", true, true, Any, 0, "GroupBox2"},
        {"Download", "QPushButton", "Download", "Downloads either configuration and firmware, or both to the vexa",
         false, true, TabStop, 0, "GroupBox2"},
        {"StatusBar", "ui::TStatusBar", nullptr, "This field informs about the current load status", true, true, Any,
         0, "QuarnelForm"},
        {"ProgressBar", "QProgressBar", nullptr, "This progress bar indicates when the current operation is completed",
         true, true, Any, 0, "StatusBar"},
        {"PercentLabel", "QLabel", "", "This field indicates when the current operation is completed", true, true,
         Any, 0, "StatusBar"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget* w = Child(form, r.name);
        if (!w) continue;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        // Controls whose kind starts with "ui::" are found by name alone, and their class is not
        // compared.
        if (std::string(r.kind).rfind("ui::", 0) != 0) { EXPECT_TRUE(w->inherits(r.kind)) << w->metaObject()->className(); }
        if (r.caption) { EXPECT_EQ(Caption(w), r.caption); }
        EXPECT_EQ(w->toolTip().toStdString(), r.hint);
        EXPECT_EQ(w->isEnabled(), r.enabled);
        // The form is never shown here, so isVisible() would be false for every child. isHidden()
        // tells whether the control itself was hidden, whatever state its window is in.
        EXPECT_EQ(!w->isHidden(), r.shown);
        // The policy is a set of bits, so the Tab bit is masked out. A control that takes focus by
        // click alone has other bits set and still counts as NoTab.
        if (r.tab != Any) { EXPECT_EQ((w->focusPolicy() & Qt::TabFocus) != 0, r.tab == TabStop); }
        if (r.maxLength) { EXPECT_EQ(qobject_cast<QLineEdit*>(w)->maxLength(), r.maxLength); }
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName().toStdString(), r.parent);
        // A child's position is relative to its own parent. mapTo brings its top left corner into
        // the window's coordinates, so controls nested in a group box or the status bar are
        // measured correctly too.
        EXPECT_TRUE(form.rect().contains(QRect(w->mapTo(&form, QPoint(0, 0)), w->size()))) << "inside the window";
    }
    // The control serves as a direction switch, not as a counter: it rests at 0 and has one step
    // to either side. The RAD number itself lives in RadSpin, as ControlsRunTheWindowsOperations
    // shows.
    EXPECT_EQ(form.UpDown->Min(), -1);
    EXPECT_EQ(form.UpDown->Max(), 1);
    EXPECT_EQ(form.UpDown->Position(), 0);
    EXPECT_FALSE(Child<QComboBox>(form, "PortNr")->isEditable());
    EXPECT_EQ(Child<QComboBox>(form, "PortNr")->currentIndex(), -1) << "no port chosen at start";
    // The two pictures lie exactly on top of each other and the table above has one shown and one
    // hidden. Changing the connection state is then a matter of visibility, and moving one picture
    // means moving both.
    EXPECT_EQ(Child<QWidget>(form, "NoModemConnected")->geometry(), Child<QWidget>(form, "ModemConnected")->geometry());
    // Qt leaves a null pixmap when a picture cannot be loaded, without any error. The hidden
    // ModemConnected picture is checked too, since its absence would otherwise show only once a
    // modem is connected.
    EXPECT_FALSE(Child<QLabel>(form, "NoModemConnected")->pixmap().isNull());
    EXPECT_FALSE(Child<QLabel>(form, "ModemConnected")->pixmap().isNull());
    EXPECT_FALSE(Child<QLabel>(form, "HadrelLogo")->pixmap().isNull());
}

TEST_F(WidgetTest, WindowFrameAndStatusBar) {
    TQuarnelForm form;
    EXPECT_EQ(form.windowTitle(), "Quarnel");
    EXPECT_EQ(form.size(), QSize(306, 301));
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "fixed size";
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_EQ(form.font().pointSize(), 8);
    EXPECT_EQ(form.font().families().front(), "MS Sans Serif");

    ui::TStatusBar* bar = form.StatusBar;
    EXPECT_EQ(bar->PanelWidth(0), 133);
    EXPECT_EQ(bar->PanelWidth(1), 41);
    EXPECT_GE(bar->PanelWidth(2), 45);
    // QRect::right() and bottom() give the last pixel inside the rectangle, hence the minus one.
    // With a window 301 high, the bar's bottom must be 300.
    EXPECT_EQ(bar->PanelRect(2).right(), bar->width() - 1);
    EXPECT_EQ(bar->geometry().bottom(), form.height() - 1);
    ASSERT_NE(form.ProgressBar, nullptr);
    // The bar is as wide as panel 0, 133 pixels. The percent label starts at 137, four pixels
    // further on, and with a width of 36 its last pixel is at 172. A change of the panel widths
    // has to be carried over to both.
    EXPECT_EQ(form.ProgressBar->geometry(), QRect(0, 3, 133, bar->height() - 5));
    EXPECT_EQ(form.PercentLabel->geometry(), QRect(137, 5, 36, bar->height() - 6));
    EXPECT_EQ(form.UpDown->height(), form.RadSpin->height());
    EXPECT_EQ(form.UpDown->y(), form.RadSpin->y());
    EXPECT_EQ(form.ProgressBar->toolTipDuration(), 10000);

    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Integer division rounds down: a window 306 wide on a screen 800 wide starts at 247, and one
    // 301 high on a screen 600 high starts at 149.
    EXPECT_EQ(form.x(), (screen.width() - form.width()) / 2);
    EXPECT_EQ(form.y(), (screen.height() - form.height()) / 2);
}

// At start the port list has the focus and shows its focus frame (the style draws it for a widget
// with the focus in a window driven by the keyboard).
TEST_F(WidgetTest, ThePortListShowsItsFocusFrameAtStart) {
    TQuarnelForm form;
    form.show();
    form.activateWindow();
    // Qt reports focus for a widget only while its window is the active one, and activation
    // arrives as an event. Checking hasFocus() before that would depend on timing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    Pump();
    EXPECT_TRUE(form.PortNr->hasFocus());
    // initFrom copies the widget's present state into the option that a style draws from, so the
    // two flags below are what decides whether the focus frame appears.
    QStyleOption o;
    o.initFrom(form.PortNr);
    EXPECT_TRUE(o.state & QStyle::State_HasFocus);
    EXPECT_TRUE(o.state & QStyle::State_KeyboardFocusChange);
    SaveShot(form, "window-start-focus");
    form.hide();
}

TEST_F(WidgetTest, PortsByOperatingSystem) {
    // The number of entries stands for the whole choice: five are the four COM ports plus PC-Card,
    // four are the COM ports alone, and none means the system is refused with a box and a quit
    // request.
    struct Case {
        const char* name;
        OsVersion os;
        int entries;
    } cases[] = {
        {"win95", {kPlatformWindows9x, 4, 0}, 5},
        {"win98", {kPlatformWindows9x, 4, 10}, 4},
        {"nt", {kPlatformWindowsNT, 4, 0}, 4},
        {"other", {kPlatformOther, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts without messages, boxes or a quit request from the round before. The
        // system version must also be set before the form is built, since the constructor fills
        // the port list.
        ResetMessagesForTesting();
        desktop.Clear();
        desktop.SetOsVersion(c.os);
        TQuarnelForm form;
        ASSERT_EQ(form.PortNr->count(), c.entries);
        // Capped at four because a fifth entry is not a COM port and is checked separately below.
        // With no entries the loop does not run at all.
        for (int i = 0; i < std::min(c.entries, 4); ++i)
            EXPECT_EQ(form.PortNr->itemText(i).toStdString(), "COM " + std::to_string(i + 1));
        if (c.entries == 5) { EXPECT_EQ(form.PortNr->itemText(4), "PC-Card"); }
        EXPECT_EQ(QuitRequested(), c.entries == 0);
        if (c.entries == 0) {
            EXPECT_EQ(desktop.LastBox().text, "This OS is not supported by Quarnel");
        } else {
            EXPECT_EQ(desktop.BoxCount(), 0u);
        }
    }
}

TEST_F(WidgetTest, MissingSettingsEndTheProgram) {
    // The file has to go before the form is constructed: the constructor itself reads the
    // settings, shows the box and asks to quit, and no event has to be processed for the checks
    // below.
    std::filesystem::remove(registry.File());
    TQuarnelForm form;
    EXPECT_TRUE(QuitRequested());
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Error reading registry values. Please reinstall Quarnel");
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Error"));
}

TEST_F(WidgetTest, MessagesMoveTheBarAndTheStatus) {
    TQuarnelForm form;
    form.show();
    const WindowHandle h = form.Core().Handle();
    // Posting only queues the message, so each post is followed by a pump that lets the window
    // handle it before the next check. The ASSERT ends just this lambda, not the test.
    auto post = [&](std::uint32_t id, std::int32_t lParam) {
        ASSERT_TRUE(PostMessage(h, id, 0, lParam));
        Pump();
    };
    post(app::EV_BOOTING, 0);
    EXPECT_EQ(form.StatusBar->PanelText(2), "Booting modem");
    post(app::EV_PROGRESS, 40);
    EXPECT_EQ(form.ProgressBar->value(), 40);
    EXPECT_EQ(form.PercentLabel->text(), "40%");
    // Values outside 0 to 100 must not push the bar beyond its limits. Only the limits are
    // checked, so both ignoring and clamping such a value would pass.
    for (std::int32_t bad : {-1, 101, INT32_MIN, INT32_MAX, 0}) {
        post(app::EV_PROGRESS, bad);
        EXPECT_GE(form.ProgressBar->value(), form.ProgressBar->minimum());
        EXPECT_LE(form.ProgressBar->value(), form.ProgressBar->maximum());
    }
    // The value sent with this message becomes the bar's maximum, so later steps count in units of
    // that total. Step 4 of 10 puts the bar at 4 and the label at 4 * 100 / 10 = 40%.
    post(app::EV_BIN_WRITE, 10);
    EXPECT_EQ(form.ProgressBar->maximum(), 10);
    EXPECT_EQ(form.StatusBar->PanelText(2), "Writing firmware");
    post(app::EV_BIN_WRITE_STEP, 4);
    EXPECT_EQ(form.ProgressBar->value(), 4);
    EXPECT_EQ(form.PercentLabel->text(), "40%");
    // These are the awkward totals for a percentage: zero would be the divisor, negative ones make
    // no range, and the extremes times 100 do not fit in 32 bits. Each is tried as a range, then
    // as a step, and then followed by step 0.
    for (std::int32_t bad : {-5, 0, INT32_MAX, INT32_MIN}) {
        post(app::EV_BIN_RANGE, bad);
        post(app::EV_BIN_RANGE_STEP, bad);
        post(app::EV_BIN_RANGE_STEP, 0);
        EXPECT_GE(form.ProgressBar->value(), 0);
        EXPECT_LE(form.ProgressBar->value(), form.ProgressBar->maximum());
    }
    post(EV_VALIDATING, 0);
    EXPECT_EQ(form.StatusBar->PanelText(2), "Validating configuration");
    // The tick is posted by hand instead of waiting for the timer. One tick blanks the text and
    // the next brings the same text back, so the window must remember the status while the panel
    // is empty.
    post(WM_TIMER, QuarnelFormCore::kBlinkTimerId);
    EXPECT_EQ(form.StatusBar->PanelText(2), "");
    post(WM_TIMER, QuarnelFormCore::kBlinkTimerId);
    EXPECT_EQ(form.StatusBar->PanelText(2), "Validating configuration");
    // Ends the blinking while the form still exists.
    form.Core().StopBlinkTimer();
}

TEST_F(WidgetTest, CloseWhileBusyAsksFirst) {
    {
        TQuarnelForm form;
        form.show();
        EXPECT_TRUE(form.close()) << "nothing runs: no question";
        EXPECT_EQ(desktop.BoxCount(), 0u);
        EXPECT_TRUE(QuitRequested());
    }
    // Closing the first window left a quit request behind. Without this reset the check after
    // Cancel would find it and fail.
    ResetMessagesForTesting();
    TQuarnelForm form;
    form.show();
    // No operation is running: the flag alone decides whether closing asks first. Each answer must
    // be queued before close(), because the box is answered within that call.
    form.Core().Busy = true;
    desktop.QueueAnswer(IDCANCEL);
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible()) << "Cancel keeps the window";
    EXPECT_FALSE(QuitRequested());
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, LoadString(80));
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Warning"));
    desktop.QueueAnswer(IDOK);
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(QuitRequested());
}

TEST_F(WidgetTest, ControlsRunTheWindowsOperations) {
    TQuarnelForm form;
    form.show();
    QTest::mouseClick(form.SelectConfig, Qt::LeftButton);
    ASSERT_EQ(desktop.Dialogs().size(), 1u) << "the configuration is chosen in a file dialog";
    EXPECT_FALSE(desktop.Dialogs()[0].save);
    QTest::mouseClick(form.SelectFirmware, Qt::LeftButton);
    EXPECT_EQ(desktop.Dialogs().size(), 2u);

    form.RadSpin->setText("41");
    form.UpDown->Click(ui::TUpDown::btNext);
    EXPECT_EQ(form.RadSpin->text(), "42");
    // Two presses the same way show the re-centring at work: 42 goes to 41 and then to 40. The
    // position ranges only from -1 to 1, so without it the second press would already stand at the
    // end.
    form.UpDown->Click(ui::TUpDown::btPrev);
    form.UpDown->Click(ui::TUpDown::btPrev);
    EXPECT_EQ(form.RadSpin->text(), "40");
    EXPECT_EQ(form.UpDown->Position(), -1) << "put back to the middle before each move, never at an end";
}

// An exception out of a control's event is shown as the application shows one, and
// the window goes on: here the chosen file's folder cannot be stored.
TEST_F(WidgetTest, AnExceptionOfAnEventIsShownAndTheWindowGoesOn) {
    // Points the settings at the unwritable file before the form is made. Construction only needs
    // to read it, so the failure first appears when the chosen folder is stored.
    UnwritableStore(registry.Dir());
    TQuarnelForm form;
    form.show();
    desktop.QueueOpenAnswer("/data/net/sample.rcf");
    QTest::mouseClick(form.SelectConfig, Qt::LeftButton);
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Failed to set data for 'loadpath_rcf'");
    EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Quarnel"));
    EXPECT_EQ(desktop.LastBox().flags, MB_OK | MB_ICONSTOP);
    EXPECT_EQ(form.ConfigText->text(), "sample.rcf") << "the choice itself stands";
    EXPECT_TRUE(form.isVisible());
    // No value stands for a cancelled dialog. Nothing is chosen this time, so the click shows that
    // the button still works without running into the failing write again.
    desktop.QueueOpenAnswer(std::nullopt);
    QTest::mouseClick(form.SelectConfig, Qt::LeftButton);
    EXPECT_EQ(desktop.Dialogs().size(), 2u) << "the window still answers";
}

// ---- The dialogs ----

TEST_F(WidgetTest, DialogFrames) {
    ui::TMsgBox msgBox;
    ui::TSelectModem select;
    ui::TSplashScreen splash;
    ui::TWarnMsgDlg warn;
    struct Row {
        QDialog* dialog;
        const char* name;
        const char* caption;
    } rows[] = {
        {&msgBox, "MsgBox", "Information"},
        {&select, "SelectModem", "Information"},
        {&splash, "SplashScreen", "About Quarnel"},
        {&warn, "WarnMsgDlg", "Warning"},
    };
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QDialog& d = *r.dialog;
        EXPECT_EQ(d.objectName(), r.name);
        EXPECT_EQ(d.windowTitle(), r.caption);
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.minimumSize(), d.maximumSize()) << "a dialog border: fixed size";
        EXPECT_FALSE(d.windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
        EXPECT_EQ(d.font().families().front(), "MS Sans Serif");
        EXPECT_EQ(d.font().pointSize(), 8);
        // Centred when it is created.
        EXPECT_EQ(d.x(), screen.x() + (screen.width() - d.width()) / 2);
        EXPECT_EQ(d.y(), screen.y() + (screen.height() - d.height()) / 2);
    }
}

// A ticked box whose "hide" cannot be stored: the failure is shown as the
// application shows an exception, and the dialog stays until it can close.
TEST_F(WidgetTest, DialogsShowAFailingSettingsWrite) {
    UnwritableStore(registry.Dir());
    ui::TMsgBox msgBox;
    ui::TWarnMsgDlg warn;
    struct Row {
        // The name of the stored value, which also appears in the failure text. WarnMsgBox has two
        // rows because Yes and No both store the tick before they close.
        const char* value;
        QDialog* dialog;
        QCheckBox* box;
        QPushButton* button;
        // What exec() returns. The warning gives 2 for Yes and 1 for No, so its 1 must not be read
        // as Qt's Accepted.
        int result;
    } rows[] = {
        {"MsgBox", &msgBox, msgBox.CheckBox, msgBox.OK, 1},
        {"WarnMsgBox", &warn, warn.WarnMsgCheckBox, warn.YesBtn, 2},
        {"WarnMsgBox", &warn, warn.WarnMsgCheckBox, warn.NoBtn, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.button->objectName().toStdString());
        desktop.Clear();
        bool stayed = false;
        WhenModal([&] {
            r.box->setChecked(true);
            QTest::mouseClick(r.button, Qt::LeftButton);
            stayed = r.dialog->isVisible();
            // Unticking removes the need to write, so the second click can close the dialog. Left
            // ticked, it would fail the same way again and exec() would not return.
            r.box->setChecked(false);
            QTest::mouseClick(r.button, Qt::LeftButton);
        });
        EXPECT_EQ(r.dialog->exec(), r.result);
        EXPECT_TRUE(stayed);
        ASSERT_EQ(desktop.BoxCount(), 1u);
        EXPECT_EQ(desktop.LastBox().text, std::string("Failed to set data for '") + r.value + "'");
        EXPECT_EQ(desktop.LastBox().caption, std::optional<std::string>("Quarnel"));
        EXPECT_EQ(desktop.LastBox().flags, MB_OK | MB_ICONSTOP);
        EXPECT_EQ(TempRegistry::Get(r.value), "");
    }
}

TEST_F(WidgetTest, MsgBoxRemembersHideOnlyWhenTicked) {
    ui::TMsgBox box;
    EXPECT_EQ(box.windowTitle(), "Information");
    EXPECT_EQ(box.Label->text(), "Do not show this message again");
    EXPECT_EQ(box.OK->text(), "OK");
    EXPECT_TRUE(box.Memo->isReadOnly());
    EXPECT_EQ(box.Memo->frameShape(), QFrame::NoFrame);

    // The click is scheduled before exec(), which blocks until the dialog closes. The timer fires
    // once the dialog's own event loop is running.
    WhenModal([&] { QTest::mouseClick(box.OK, Qt::LeftButton); });
    EXPECT_EQ(box.exec(), 1);
    // An unticked box writes no value at all, which differs from storing an empty one. That is why
    // Has is asked here and not Get.
    EXPECT_FALSE(TempRegistry::Has(app::kMsgBoxValue));
    EXPECT_EQ(desktop.Beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});

    WhenModal([&] {
        box.CheckBox->setChecked(true);
        QTest::mouseClick(box.OK, Qt::LeftButton);
    });
    EXPECT_EQ(box.exec(), 1);
    EXPECT_EQ(TempRegistry::Get(app::kMsgBoxValue), "hide");

    // Without the key nothing is written and the box still closes.
    std::filesystem::remove(registry.File());
    // A missing key is treated differently from a write that fails: here the box closes without a
    // message and no new file appears, while in DialogsShowAFailingSettingsWrite it stays open.
    WhenModal([&] { QTest::mouseClick(box.OK, Qt::LeftButton); });
    EXPECT_EQ(box.exec(), 1);
    EXPECT_FALSE(std::filesystem::exists(registry.File()));
}

TEST_F(WidgetTest, SelectModemNeedsAChoice) {
    ui::TSelectModem box;
    EXPECT_EQ(box.windowTitle(), "Information");
    EXPECT_FALSE(box.ComboBox->isEditable());
    box.ComboBox->addItems({"RKA", "RLA"});
    // Filling an empty combo box makes Qt select its first item, so the selection is taken back to
    // get the state with nothing chosen.
    box.ComboBox->setCurrentIndex(-1);
    bool stayed = false;
    WhenModal([&] {
        QTest::mouseClick(box.OKEJ, Qt::LeftButton);
        stayed = box.isVisible();
        box.ComboBox->setCurrentIndex(1);
        QTest::mouseClick(box.OKEJ, Qt::LeftButton);
    });
    EXPECT_EQ(box.exec(), 1);
    EXPECT_TRUE(stayed) << "OK without a choice keeps the dialog";
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Please choose a modem type");
    EXPECT_EQ(desktop.LastBox().caption, std::nullopt);
    EXPECT_EQ(desktop.LastBox().flags, MB_OK);
    EXPECT_EQ(box.ComboBox->currentText(), "RLA");
    EXPECT_EQ(desktop.Beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});

    // Closed through the title bar: nothing chosen.
    WhenModal([&] {
        // An entry is selected first, so the empty text afterwards must come from closing the
        // dialog and not from a list that had no selection anyway.
        box.ComboBox->setCurrentIndex(0);
        box.close();
    });
    box.exec();
    EXPECT_EQ(box.ComboBox->currentText(), "");
}

TEST_F(WidgetTest, SelectModemThroughTheWindow) {
    TQuarnelForm form;
    // The dialog has the form as its Qt parent and is declared after it, so it is destroyed first
    // and leaves the form's list of children. In the other order the form would delete an object
    // on the stack.
    ui::TSelectModem select(&form);
    form.SetDialogs(nullptr, &select, nullptr);
    // These checks run inside ShowSelectModem, after it has filled the dialog and started it. The
    // list must start without a selection, and picking index 2 of RKA, RKB and RWD makes the call
    // return "RWD".
    WhenModal([&] {
        EXPECT_EQ(select.Memo->toPlainText(), "Which one?");
        EXPECT_EQ(select.ComboBox->count(), 3);
        EXPECT_EQ(select.ComboBox->currentIndex(), -1);
        select.ComboBox->setCurrentIndex(2);
        QTest::mouseClick(select.OKEJ, Qt::LeftButton);
    });
    EXPECT_EQ(form.ShowSelectModem("Which one?", {"RKA", "RKB", "RWD"}), "RWD");
}

TEST_F(WidgetTest, WarnMsgDlgAnswers) {
    ui::TWarnMsgDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Warning");
    EXPECT_EQ(dlg.WarnMsgText->toPlainText(),
              "WARNING!\n\nYou are about to erase the current settings in \nthe radio modem!\nProceed to download?");
    EXPECT_TRUE(dlg.YesBtn->isDefault());
    EXPECT_EQ(dlg.WarnMsgCheckBox->text(), "Do not show this warning again");

    struct Case {
        const char* name;
        bool tick;
        std::function<void()> act;
        // Esc and closing by the title bar differ: Esc counts as No and gives 1, whereas a close
        // gives 2, the same as Yes.
        int result;
        // The row that stores "hide" has to stay last. The registry is not emptied between rounds,
        // so any row after it would find the value already set.
        bool hidden;
    } cases[] = {
        {"yes", false, [&] { QTest::mouseClick(dlg.YesBtn, Qt::LeftButton); }, 2, false},
        {"no", false, [&] { QTest::mouseClick(dlg.NoBtn, Qt::LeftButton); }, 1, false},
        {"esc presses no", false, [&] { QTest::keyClick(&dlg, Qt::Key_Escape); }, 1, false},
        {"title bar close goes on as yes", false, [&] { dlg.close(); }, 2, false},
        {"no with the box ticked", true, [&] { QTest::mouseClick(dlg.NoBtn, Qt::LeftButton); }, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.Clear();
        WhenModal([&] {
            dlg.WarnMsgCheckBox->setChecked(c.tick);
            c.act();
        });
        EXPECT_EQ(dlg.exec(), c.result);
        EXPECT_EQ(TempRegistry::Get(app::kWarnMsgBoxValue), c.hidden ? "hide" : "");
        EXPECT_EQ(desktop.Beeps(), std::vector<unsigned>{MB_ICONHAND});
    }
}

TEST_F(WidgetTest, SplashClosesAfterThreeSeconds) {
    ui::TSplashScreen splash;
    EXPECT_EQ(splash.windowTitle(), "About Quarnel");
    EXPECT_EQ(splash.LabelProduct->text(), "Quarnel");
    EXPECT_TRUE(splash.LabelProduct->font().bold());
    EXPECT_EQ(splash.LabelProduct->font().pointSize(), 10);
    EXPECT_EQ(splash.LabelRelease->text(), "Release R3A");
    EXPECT_EQ(splash.LabelRights->text(), "All rights reserved");
    EXPECT_FALSE(splash.LabelHadrel->text().isEmpty());
    EXPECT_EQ(splash.Timer->interval(), 3000);
    EXPECT_EQ(splash.Timer->timerType(), Qt::PreciseTimer); // never ends early
    // The timer already runs after construction, before the dialog has been shown, so the three
    // seconds count from there.
    EXPECT_TRUE(splash.Timer->isActive());
    EXPECT_FALSE(splash.windowFlags() & Qt::WindowCloseButtonHint);
    // Esc does not end it; the timer's tick closes it and stops the timer.
    bool stayed = false;
    WhenModal([&] {
        QTest::keyClick(&splash, Qt::Key_Escape);
        stayed = splash.isVisible();
        // Calls the timer's handler directly, which spares the test the wait of three seconds. The
        // interval itself was checked above.
        splash.TimerTimer();
    });
    splash.exec();
    EXPECT_TRUE(stayed);
    EXPECT_FALSE(splash.isVisible());
    EXPECT_FALSE(splash.Timer->isActive());
}

// Installed, the pictures lie in share/quarnel/art beside the program's bin folder; in the build
// tree, beside the program.
TEST_F(WidgetTest, WhereThePicturesAre) {
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const QString bin = prefix.path() + "/bin";
    ASSERT_TRUE(QDir().mkpath(bin));
    // The shared folder does not exist yet, so the program's own folder is the answer. Once the
    // folder is created below, the same call prefers it.
    EXPECT_EQ(ui::ArtFolderOf(bin), bin);
    ASSERT_TRUE(QDir().mkpath(prefix.path() + "/share/quarnel/art"));
    // The canonical path is compared because a temporary folder may be reached through a symbolic
    // link, and the result is expected with links and ".." resolved.
    EXPECT_EQ(ui::ArtFolderOf(bin), QDir(prefix.path() + "/share/quarnel/art").canonicalPath());
}

TEST_F(WidgetTest, MemoLines) {
    // A CR LF pair is one line break, but LF CR counts as two, as does any lone CR or LF. So
    // "b\n\rc" gets an empty line in between, while "c\rd" does not.
    EXPECT_EQ(ui::MemoText("a\r\n\r\nb\n\rc\rd\ne"), "a\n\nb\n\nc\nd\ne");
    EXPECT_EQ(ui::MemoText(""), "");
}

TEST_F(WidgetTest, DesktopFilterForQt) {
    // The input alternates description and pattern, separated by bars. Qt wants each pair as
    // "description (patterns)" with ";;" between pairs. A description that already names its
    // pattern keeps it, so the pattern then appears twice.
    EXPECT_EQ(ui::QtDesktop::QtFilter("Norvane Data File (*.rcf)|*.rcf|All files (*.*)|*.*"),
              "Norvane Data File (*.rcf) (*.rcf);;All files (*.*) (*.*)");
    // Several patterns for one type are separated by semicolons in the input and by spaces for Qt.
    // An empty pattern, as in the last case below, still gives a pair of empty brackets.
    EXPECT_EQ(ui::QtDesktop::QtFilter("Firmware|*.FLA;*.JAR"), "Firmware (*.FLA *.JAR)");
    EXPECT_EQ(ui::QtDesktop::QtFilter(""), "");
    EXPECT_EQ(ui::QtDesktop::QtFilter("odd|"), "odd ()");
}

// The file dialog as the user meets it: the types listed by their descriptions,
// the folder given, names in either case, and only a file that exists.
TEST_F(WidgetTest, FileDialogPicksAnExistingFile) {
    const std::filesystem::path dir = registry.Dir() / "files";
    std::filesystem::create_directories(dir);
    // The text file is there to be filtered out. The other two differ in case from each other
    // while the pattern is *.RCF, so both must be listed whatever the case of their extension.
    for (const char* f : {"sample.rcf", "OTHER.RCF", "notes.txt"}) std::ofstream(dir / f) << "x";
    const platform::FileDialogOptions options{"Select an RCF file", "RCF files (*.rcf)|*.RCF", dir.string(), "RCF", ""};
    struct Case {
        // The second case types a name without an extension: "OTHER" has to become OTHER.RCF
        // before the dialog finds an existing file and accepts it.
        const char* typed; // nothing: the dialog is cancelled
        std::optional<std::string> result;
    } cases[] = {
        {"sample.rcf", (dir / "sample.rcf").string()},
        {"OTHER", (dir / "OTHER.RCF").string()}, // the default extension is added
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "cancel");
        std::string title, type;
        QStringList listed;
        WhenModal([&] {
            // OpenFileDialog creates its dialog internally, so the test gets hold of it as the
            // active modal widget. The names used to find its parts are those of Qt's own file
            // dialog, which a native one would not have.
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle().toStdString();
            type = dialog->findChild<QComboBox*>("fileTypeCombo")->currentText().toStdString();
            QTest::qWait(200); // the folder is listed in the background
            auto* view = dialog->findChild<QAbstractItemView*>("listView");
            for (int i = 0; view && i < view->model()->rowCount(view->rootIndex()); ++i)
                listed << view->model()->index(i, 0, view->rootIndex()).data().toString();
            if (!c.typed) return void(dialog->reject());
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            name->setText(QString::fromLatin1(c.typed));
            QTest::keyClick(name, Qt::Key_Return);
        });
        EXPECT_EQ(ui::QtDesktop().OpenFileDialog(options), c.result);
        EXPECT_EQ(title, "Select an RCF file");
        EXPECT_EQ(type, "RCF files (*.rcf)");
        // Sorting makes the check independent of the order in the view. The comparison is by
        // character code, so the upper case name comes first.
        listed.sort();
        EXPECT_EQ(listed, QStringList({"OTHER.RCF", "sample.rcf"}));
    }
}

// The file dialog's columns are wide enough for what they show: no size cut to "12....KiB".
TEST_F(WidgetTest, FileDialogColumnsAreNotCut) {
    const std::filesystem::path dir = registry.Dir() / "wide";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "sample.rcf") << std::string(12345, 'x');
    // The long name competes with the other columns for width. The two sizes also differ in length
    // when shown: 12345 bytes are about 12.06 KiB and 123456 bytes about 120.56 KiB.
    std::ofstream(dir / "a-rather-long-data-file-name-of-a-workshop.rcf") << std::string(123456, 'x');
    const platform::FileDialogOptions options{"Select an RCF file", "RCF files (*.rcf)|*.RCF", dir.string(), "RCF", ""};
    struct Cut {
        int column;
        int width, needed;
    };
    // Findings are gathered while the dialog is open and reported after it has closed, so each
    // narrow column gives its own failure with its numbers.
    std::vector<Cut> cut;
    int rows = 0;
    WhenModal([&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* view = dialog->findChild<QTreeView*>("treeView");
        ASSERT_NE(view, nullptr);
        // Waits up to 300 times 10 ms, about three seconds, for both files to appear, and stops as
        // soon as they do.
        for (int i = 0; i < 300 && view->model()->rowCount(view->rootIndex()) < 2; ++i)
            QTest::qWait(10); // the folder is listed in the background
        Pump(100);
        rows = view->model()->rowCount(view->rootIndex());
        // Column 0, the file name, is left out of the check. Hidden columns are skipped as well,
        // because their width of 0 would look like a cut.
        for (int column = 1; column < view->header()->count(); ++column) {
            if (view->isColumnHidden(column)) continue;
            // A column needs the larger of its widest cell and its header. The cast is required
            // because QTreeView overrides sizeHintForColumn as protected, while it is public in
            // the base class.
            const int needed = std::max(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column), view->header()->sectionSizeHint(column));
            if (view->columnWidth(column) < needed) cut.push_back({column, view->columnWidth(column), needed});
        }
        SaveShot(*dialog, "file-dialog");
        dialog->reject();
    });
    EXPECT_EQ(ui::QtDesktop().OpenFileDialog(options), std::nullopt);
    // Without this check an empty view would pass, since no cell would need any width.
    EXPECT_EQ(rows, 2);
    for (const Cut& c : cut)
        ADD_FAILURE() << "column " << c.column << " is " << c.width << " wide, its contents need " << c.needed;
}

// The warnings' lines that are too long for the memo wrap, but never so that one word stands alone
// on the last line; the texts themselves are shown as they are.
TEST_F(WidgetTest, WarningLinesAreNotWrapped) {
    for (unsigned id : {24u, 49u, 68u, 75u}) {
        SCOPED_TRACE(id);
        ui::TWarnMsgDlg warn;
        ui::ShowInMemo(warn.WarnMsgText, LoadString(id));
        // The lines are broken for the memo's real width only once the dialog is shown and its
        // events have run, so the line counts are read after that.
        warn.show();
        Pump();
        const QTextDocument* doc = warn.WarnMsgText->document();
        // A block is one line of the original text, and the layout tells how many screen lines it
        // was broken into. A block on a single line cannot leave a word behind and is skipped.
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            ASSERT_NE(b.layout(), nullptr);
            const int lines = b.layout()->lineCount();
            if (lines < 2) continue;
            const QTextLine last = b.layout()->lineAt(lines - 1);
            QString lastLine = b.text().mid(last.textStart(), last.textLength());
            // Words held together by a no-break space are still separate words to the reader, so
            // it counts as a space here. Trimming removes the blanks at the ends, which would
            // otherwise make a single word look like two.
            lastLine = lastLine.replace(QChar::Nbsp, QLatin1Char(' ')).trimmed();
            EXPECT_TRUE(lastLine.contains(' ')) << b.text().toStdString() << ": \"" << lastLine.toStdString()
                                                << "\" alone on its line";
        }
        // toPlainText gives no-break spaces back as ordinary ones, so any used to steer the
        // wrapping do not count as a change of the text.
        EXPECT_EQ(warn.WarnMsgText->toPlainText(), ui::MemoText(LoadString(id)));
        EXPECT_LE(doc->size().height(), warn.WarnMsgText->viewport()->height()) << "all of it is shown";
        if (id == 49) SaveShot(warn, "dialog-warning-restore");
        warn.hide();
    }
}

// ---- Screenshots for review ----

TEST_F(WidgetTest, Screenshots) {
    TQuarnelForm form;
    form.show();
    Pump();
    SaveShot(form, "main-idle");

    // The window in the real flows (prepared, downloading, a failure, the RSx
    // notice) is taken by the end-to-end tests (WindowE2eTest).

    ui::TMsgBox msgBox;
    msgBox.Memo->setPlainText(ui::MemoText(LoadString(86)));
    // Shown with show() and not exec(), so no event loop blocks the test and nobody has to answer.
    // The dialogs go when the test's scope ends.
    msgBox.show();
    SaveShot(msgBox, "dialog-msgbox");
    ui::TSelectModem select;
    select.Memo->setPlainText(ui::MemoText(LoadString(90)));
    select.ComboBox->addItems({"RKA", "RLA"});
    select.show();
    SaveShot(select, "dialog-selectmodem");
    ui::TSplashScreen splash;
    splash.show();
    SaveShot(splash, "dialog-splash");
    ui::TWarnMsgDlg warn;
    warn.WarnMsgText->setPlainText(ui::MemoText(LoadString(24)));
    warn.show();
    SaveShot(warn, "dialog-warning");
    for (const char* name : {"main-idle", "dialog-msgbox", "dialog-selectmodem", "dialog-splash",
                             "dialog-warning"})
        EXPECT_TRUE(std::filesystem::exists(kBuildDir + "/screenshots/" + name + ".png")) << name;
}

} // namespace
