#pragma once
// The main window as the user meets it, against the simulated modem on a
// pseudo-terminal: the real TQuarnelForm with its real logic and dialogs,
// offscreen, driven through clicks and typed text; message boxes and file dialogs
// answered by the scripted desktop, the window's own dialogs (the RSx notice, the
// model question, the download warning) answered by clicking their buttons.
//
//     class MyTest : public apptest::WindowE2eFixture {};
//     TEST_F(MyTest, Prepare) {
//         StartModem(modemsim::SimMode::BootLoader);   // "COM 1" is this modem
//         ChoosePort("COM 1");                         // the user picks the entry
//         EXPECT_EQ(Form().ConnectionStatus->text(), "Serial modem connected");
//         ChooseConfig(Install() / "sample.rcf");      // the file dialog answers
//         TypeRad("2345678");
//         dialogs.Queue(DialogAnswer::Yes);            // the download warning
//         Click(Form().Download);                      // runs the whole download
//     }
//
// Every click runs its workflow to the end before it returns, as on the desktop
// (the workflows run on the main thread inside the window's event). Something the
// user does in the middle of a workflow is set up beforehand with WhenProgress.
// Screenshots go to <build>/screenshots.
#include "AppTestSupport.h"
#include "ComModem.h"
#include "Simulator.h"

#include "app/ui/Dialogs.h"
#include "app/ui/FormStyle.h"
#include "app/ui/QtDesktop.h"
#include "app/ui/TQuarnelForm.h"
#include "errors/ErrorMgr.h"
#include "platform/Messages.h"
#include "platform/ScriptedDesktop.h"
#include "platform/StringTable.h"
#include "protocol/ProtocolState.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

// The memo shows the text with its line breaks as lines.
inline std::string AsShown(const std::string& text) { return ui::MemoText(text).toStdString(); }

// How the user answers the next dialog of the window.
enum class DialogAnswer {
    Ok,        // TMsgBox: OK
    OkHideNext, // TMsgBox: tick "Do not show this message again", then OK
    Yes,       // TWarnMsgDlg: Yes
    No,        // TWarnMsgDlg: No
    NoHideNext, // TWarnMsgDlg: tick "Do not show this warning again", then No
    Close,     // any: closed through the title bar
    Choose,    // TSelectModem: the entry given with it, then OK
};

// Answers the window's own modal dialogs when they come up, as a user clicks
// them, and records what each one said. A dialog without a queued answer gets OK
// or Yes, so that a test never hangs on an unexpected dialog. With real message
// boxes (WindowE2eFixture::UseRealBoxes) it answers those too: the queued button
// (IDOK, IDCANCEL, IDYES, IDNO) or else the box's default button.
class DialogAnswerer : public QObject {
public:
    struct Shown {
        enum Kind { MsgBox, SelectModem, WarnMsgDlg, MessageBox } kind;
        std::string text; // the memo's text as shown
        std::vector<std::string> choices;
    };

    DialogAnswerer() { qApp->installEventFilter(this); }
    ~DialogAnswerer() override { qApp->removeEventFilter(this); }

    void Queue(DialogAnswer answer, std::string choice = {}) { answers_.push_back({answer, std::move(choice)}); }
    void QueueBoxAnswer(int id) { boxAnswers_.push_back(id); }
    std::vector<Shown> shown;
    // Runs while the dialog is up, before it is answered (for example a screenshot).
    std::function<void(QDialog&)> whileShown;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Show) {
            if (auto* d = dynamic_cast<ui::TDialog*>(watched); d && d->isModal() && !dynamic_cast<ui::TSplashScreen*>(d))
                QTimer::singleShot(0, d, [this, d] { Answer(*d); });
            else if (auto* box = qobject_cast<QMessageBox*>(watched))
                QTimer::singleShot(0, box, [this, box] { AnswerBox(*box); });
        }
        return false;
    }

private:
    struct Pending {
        DialogAnswer answer;
        std::string choice;
    };
    void Answer(ui::TDialog& d) {
        if (!d.isVisible()) return;
        Pending a{DialogAnswer::Ok, {}};
        if (!answers_.empty()) {
            a = answers_.front();
            answers_.pop_front();
        }
        if (whileShown) whileShown(d);
        if (auto* box = dynamic_cast<ui::TMsgBox*>(&d)) {
            shown.push_back({Shown::MsgBox, box->Memo->toPlainText().toStdString(), {}});
            if (a.answer == DialogAnswer::Close) return void(box->close());
            box->CheckBox->setChecked(a.answer == DialogAnswer::OkHideNext);
            QTest::mouseClick(box->OK, Qt::LeftButton);
        } else if (auto* warn = dynamic_cast<ui::TWarnMsgDlg*>(&d)) {
            shown.push_back({Shown::WarnMsgDlg, warn->WarnMsgText->toPlainText().toStdString(), {}});
            if (a.answer == DialogAnswer::Close) return void(warn->close());
            if (a.answer == DialogAnswer::NoHideNext) QTest::mouseClick(warn->WarnMsgCheckBox, Qt::LeftButton);
            const bool no = a.answer == DialogAnswer::No || a.answer == DialogAnswer::NoHideNext;
            QTest::mouseClick(no ? warn->NoBtn : warn->YesBtn, Qt::LeftButton);
        } else if (auto* select = dynamic_cast<ui::TSelectModem*>(&d)) {
            Shown s{Shown::SelectModem, select->Memo->toPlainText().toStdString(), {}};
            for (int i = 0; i < select->ComboBox->count(); ++i)
                s.choices.push_back(select->ComboBox->itemText(i).toStdString());
            shown.push_back(s);
            if (a.answer != DialogAnswer::Choose) return void(select->close());
            select->ComboBox->setCurrentIndex(select->ComboBox->findText(QString::fromStdString(a.choice)));
            QTest::mouseClick(select->OKEJ, Qt::LeftButton);
        } else {
            d.close();
        }
    }

    void AnswerBox(QMessageBox& box) {
        if (!box.isVisible()) return;
        shown.push_back({Shown::MessageBox, box.text().toStdString(), {}});
        if (whileShown) whileShown(box);
        QAbstractButton* button = box.defaultButton();
        if (!boxAnswers_.empty()) {
            const int id = boxAnswers_.front();
            boxAnswers_.pop_front();
            const QMessageBox::StandardButton which = id == platform::IDCANCEL ? QMessageBox::Cancel
                                                      : id == platform::IDYES  ? QMessageBox::Yes
                                                      : id == platform::IDNO   ? QMessageBox::No
                                                                               : QMessageBox::Ok;
            if (QAbstractButton* b = box.button(which)) button = b;
        }
        if (button) QTest::mouseClick(button, Qt::LeftButton);
        else box.close();
    }

    std::deque<Pending> answers_;
    std::deque<int> boxAnswers_;
};

class WindowE2eFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        errors::ResetForTesting();
        ::setenv("QUARNEL_ART_DIR", (std::string(QUARNEL_TEST_SOURCE_DIR) + "/tools/quarnel/art").c_str(), 1);
        install_ = registry.Dir() / "install";
        std::filesystem::create_directories(install_);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"})
            std::filesystem::copy_file(std::filesystem::path(DataDir()) / f, install_ / f);
        // As the installation leaves it: the folder with a trailing separator.
        registry.Install(install_.string() + "/");
    }
    void TearDown() override {
        CloseWindow();
        if (sim) sim->Stop();
        ::unsetenv("QUARNEL_COM1");
        quarneltest::ForgetTheLines();
        platform::ResetMessagesForTesting();
    }

    static std::string DataDir() {
        const char* build = std::getenv("QUARNEL_BUILD_DIR");
        return std::string(build && *build ? build : QUARNEL_TEST_BUILD_DIR) + "/data";
    }
    const std::filesystem::path& Install() const { return install_; }

    // Starts the simulated modem and maps "COM 1" to its pseudo-terminal.
    modemsim::Simulator& StartModem(modemsim::SimMode mode, modemsim::SimOptions options = {}) {
        options.mode = mode;
        sim = quarneltest::StartComModem(options);
        return *sim;
    }

    // The window as the program makes it: the main window, then its dialogs, shown.
    ui::TQuarnelForm& OpenWindow() {
        form_ = std::make_unique<ui::TQuarnelForm>();
        msgBox_ = std::make_unique<ui::TMsgBox>(form_.get());
        selectModem_ = std::make_unique<ui::TSelectModem>(form_.get());
        warnMsgDlg_ = std::make_unique<ui::TWarnMsgDlg>(form_.get());
        form_->SetDialogs(msgBox_.get(), selectModem_.get(), warnMsgDlg_.get());
        form_->show();
        Activate();
        return *form_;
    }
    // The window is the active one, so that the focus moves within it as on the desktop.
    void Activate() {
        form_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        Pump();
    }
    void CloseWindow() {
        warnMsgDlg_.reset();
        selectModem_.reset();
        msgBox_.reset();
        form_.reset();
    }
    ui::TQuarnelForm& Form() { return *form_; }
    QuarnelFormCore& Core() { return form_->Core(); }

    // ---- What the user does ----

    // Opens the port list and clicks the entry (also the one already shown: that
    // chooses it again).
    void ChoosePort(const std::string& entry) {
        QComboBox* combo = form_->PortNr;
        const int index = combo->findText(QString::fromStdString(entry));
        ASSERT_GE(index, 0) << entry;
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        const QRect item = view->visualRect(view->model()->index(index, 0));
        ASSERT_TRUE(item.isValid()) << entry;
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, item.center());
    }
    static void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    // Picks the file in the "Select configuration" dialog.
    void ChooseConfig(const std::filesystem::path& file) {
        desktop.QueueOpenAnswer(file.string());
        Click(form_->SelectConfig);
    }
    // Picks the file in the "Select firmware" dialog (firmware or Java code).
    void ChooseFirmware(const std::filesystem::path& file) {
        desktop.QueueOpenAnswer(file.string());
        Click(form_->SelectFirmware);
    }
    // Replaces the RAD number by typing over it.
    void TypeRad(const std::string& text) {
        QLineEdit* rad = form_->RadSpin;
        Activate();
        QTest::mouseClick(rad, Qt::LeftButton);
        rad->selectAll();
        QTest::keyClicks(rad, QString::fromStdString(text));
    }
    // Empties a file box and leaves it (the box acts when the focus leaves it).
    void ClearAndLeave(QLineEdit* box) {
        Activate();
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_TRUE(box->hasFocus()) << box->objectName().toStdString();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::mouseClick(form_->RadSpin, Qt::LeftButton);
        EXPECT_FALSE(box->hasFocus()) << box->objectName().toStdString();
    }
    // Runs `action` once, on the main thread inside the running workflow, as soon as
    // the window has handled the message that took the progress bar to `percent`
    // while status panel 2 showed `status`.
    void WhenProgress(const std::string& status, int percent, std::function<void()> action) {
        auto pending = std::make_shared<std::function<void()>>(std::move(action));
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = QObject::connect(form_->ProgressBar, &QProgressBar::valueChanged, form_.get(),
                                 [this, status, percent, pending, conn](int value) {
                                     const QProgressBar* bar = form_->ProgressBar;
                                     if (!*pending || form_->StatusBar->PanelText(kStatusPanel).toStdString() != status ||
                                         value * 100 < percent * bar->maximum())
                                         return;
                                     QObject::disconnect(*conn);
                                     QTimer::singleShot(0, form_.get(), [pending] {
                                         auto f = std::move(*pending);
                                         *pending = nullptr;
                                         if (f) f();
                                     });
                                 });
    }

    // Lets the window paint and handle what is queued.
    static void Pump() {
        platform::ProcessMessages();
        QApplication::processEvents();
    }
    static std::filesystem::path ShotDir() {
        return std::filesystem::path(QUARNEL_TEST_BUILD_DIR) / "screenshots";
    }
    static void SaveShot(QWidget& w, const std::string& name) {
        std::filesystem::create_directories(ShotDir());
        const QString file = QString::fromStdString((ShotDir() / (name + ".png")).string());
        EXPECT_TRUE(w.grab().save(file)) << name;
    }

    // The main window with the box that is up laid over its middle, as one picture.
    static void SaveShotWithBox(QWidget& window, QWidget& box, const std::string& name) {
        QPixmap main = window.grab();
        const QPixmap over = box.grab();
        QPixmap canvas(std::max(main.width(), over.width()), std::max(main.height(), over.height()));
        canvas.fill(Qt::darkGray);
        QPainter p(&canvas);
        p.drawPixmap((canvas.width() - main.width()) / 2, 0, main);
        p.drawPixmap((canvas.width() - over.width()) / 2, (canvas.height() - over.height()) / 2, over);
        p.end();
        std::filesystem::create_directories(ShotDir());
        EXPECT_TRUE(canvas.save(QString::fromStdString((ShotDir() / (name + ".png")).string()))) << name;
    }

    // What the window shows.
    std::string Status() { return form_->StatusBar->PanelText(kStatusPanel).toStdString(); }
    std::string Connection() { return form_->ConnectionStatus->text().toStdString(); }
    bool Prepared() { return !form_->ModemConnected->isHidden() && form_->NoModemConnected->isHidden(); }
    bool HasBackup() { return std::filesystem::exists(install_ / "backup.rcf"); }
    std::string LastBoxOr() { return desktop.BoxCount() ? BoxText() : std::string("(no box)"); }

    // The user downloads backup.rcf itself and answers the restore question (text 49)
    // with Yes: it goes through without a box, and the file goes.
    void RestoreTheBackup() {
        ChooseConfig(install_ / "backup.rcf");
        EXPECT_EQ(form_->ConfigText->text(), "backup.rcf");
        dialogs.shown.clear();
        const std::size_t boxes = desktop.BoxCount();
        Click(form_->Download);
        EXPECT_EQ(desktop.BoxCount(), boxes) << LastBoxOr();
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, AsShown(platform::LoadString(49)));
        EXPECT_FALSE(HasBackup());
        EXPECT_EQ(Status(), "Finished");
    }
    // Every file as it was, the modem's own RAD number aside: it is no part of a data
    // file (so of a backup either) and stays as the modem has it.
    using Files = std::map<std::string, std::string>;
    static void ExpectSameBesidesRad(Files now, Files before) {
        now.erase("SN10");
        before.erase("SN10");
        EXPECT_EQ(now, before);
    }

    std::string BoxText() const { return desktop.LastBox().text; }
    // Message boxes are shown as the program shows them (and answered by `dialogs`);
    // the scripted desktop still records each one with the answer it got.
    void UseRealBoxes() {
        desktop.OnBox([](const platform::ScriptedDesktop::Box& b) {
            ui::QtDesktop real;
            return real.MessageBox(b.text, b.caption, b.flags);
        });
    }

    TempRegistry registry;
    platform::ScriptedDesktop desktop;
    DialogAnswerer dialogs;
    std::unique_ptr<modemsim::Simulator> sim;

private:
    std::filesystem::path install_;
    std::unique_ptr<ui::TQuarnelForm> form_;
    std::unique_ptr<ui::TMsgBox> msgBox_;
    std::unique_ptr<ui::TSelectModem> selectModem_;
    std::unique_ptr<ui::TWarnMsgDlg> warnMsgDlg_;
};

} // namespace apptest
