#include "ProgramEntry.h"

#include "app/AppSettings.h"
#include "app/ui/Dialogs.h"
#include "app/ui/FormStyle.h"
#include "app/ui/QtDesktop.h"
#include "app/ui/TQuarnelForm.h"
#include "platform/Desktop.h"
#include "platform/Messages.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPixmap>

#include <memory>
#include <stdexcept>

namespace {

constexpr char kInstanceName[] = "QuarnelInstance";

// The application object: an exception that escapes an event handler is shown in
// the application's exception box and the program goes on.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* e) override {
        try {
            return QApplication::notify(receiver, e);
        } catch (const std::exception& ex) {
            app::ShowException(ex);
        } catch (...) {
            app::ShowException(std::string("Unknown exception"));
        }
        return false;
    }
};

// The icon file of the current folder; the platform's file error when it cannot be read.
QIcon LoadIconFile() {
    const QString path = QDir::current().filePath(ui::kIconFile);
    if (!QFile::exists(path)) throw std::runtime_error("Cannot open file \"" + path.toStdString() + "\"");
    QPixmap pixmap;
    if (!pixmap.load(path)) throw std::runtime_error("Invalid icon file \"" + path.toStdString() + "\"");
    return QIcon(pixmap);
}

} // namespace

int QuarnelMain(int argc, char** argv, const EntryHooks& hooks) {
    TApplication application(argc, argv);

    ui::QtDesktop desktop;
    platform::DesktopScope desktopScope(hooks.desktop ? *hooks.desktop : desktop);

    platform::SingleInstance instance(kInstanceName);
    if (!instance.Acquire()) {
        if (instance.UnsafeFolder().empty()) {
            instance.SignalRunning();
            return 0;
        }
        // A folder another user owns or others can enter is never used for the lock; the user
        // is told, and this copy runs without it.
        platform::CurrentDesktop().MessageBox(
            "The folder " + instance.UnsafeFolder() +
                " cannot hold the lock that keeps Quarnel to one running copy: it belongs to another user "
                "or others can open it. Quarnel starts without the lock; make sure that no other copy runs.",
            std::string("Warning"), platform::MB_OK | platform::MB_ICONEXCLAMATION);
    }
    std::unique_ptr<ui::TQuarnelForm> form;
    std::unique_ptr<ui::TMsgBox> msgBox;
    std::unique_ptr<ui::TSelectModem> selectModem;
    std::unique_ptr<ui::TWarnMsgDlg> warnMsgDlg;
    std::unique_ptr<ui::TSplashScreen> splash;
    try {
        QApplication::setApplicationName(app::kApplicationTitle);
        QApplication::setApplicationDisplayName(app::kApplicationTitle);
        QApplication::setQuitOnLastWindowClosed(false); // the main window's close ends the program

        splash = std::make_unique<ui::TSplashScreen>();
        splash->exec(); // its timer closes it after three seconds
        splash->repaint();

        form = std::make_unique<ui::TQuarnelForm>();
        ui::QuarnelForm = form.get();
        msgBox = std::make_unique<ui::TMsgBox>(form.get());
        ui::MsgBox = msgBox.get();
        selectModem = std::make_unique<ui::TSelectModem>(form.get());
        ui::SelectModem = selectModem.get();
        {
            // The splash window made with the others is not wanted: gone at once.
            ui::TSplashScreen second;
            second.hide();
        }
        warnMsgDlg = std::make_unique<ui::TWarnMsgDlg>(form.get());
        ui::WarnMsgDlg = warnMsgDlg.get();
        form->SetDialogs(msgBox.get(), selectModem.get(), warnMsgDlg.get());

        QApplication::setWindowIcon(LoadIconFile());

        instance.SetActivateHandler([&form, &hooks] {
            if (!form) return;
            form->BringToFront();
            if (hooks.onActivated) hooks.onActivated(*form);
        });
        if (!platform::QuitRequested()) {
            form->show();
            if (hooks.onShown) hooks.onShown(*form);
        }
        platform::RunMainLoop();
    } catch (const std::exception& e) {
        app::ShowException(e);
    }
    ui::MsgBox = nullptr;
    ui::SelectModem = nullptr;
    ui::WarnMsgDlg = nullptr;
    warnMsgDlg.reset();
    selectModem.reset();
    msgBox.reset();
    form.reset();
    return 0;
}
