#include "app/ui/QtDesktop.h"

#include "app/ui/FormStyle.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <utility>
#include <vector>

namespace ui {
namespace {

// The file dialog's smallest size: room for a name beside its size, type and date.
constexpr int kFileDialogWidth = 640, kFileDialogHeight = 400;

struct ButtonSpec {
    QMessageBox::StandardButton button;
    int answer;
};

std::vector<ButtonSpec> ButtonsFor(unsigned flags) {
    using B = QMessageBox;
    switch (flags & platform::MB_TYPEMASK) {
    case platform::MB_OKCANCEL: return {{B::Ok, platform::IDOK}, {B::Cancel, platform::IDCANCEL}};
    case platform::MB_ABORTRETRYIGNORE:
        return {{B::Abort, platform::IDABORT}, {B::Retry, platform::IDRETRY}, {B::Ignore, platform::IDIGNORE}};
    case platform::MB_YESNOCANCEL:
        return {{B::Yes, platform::IDYES}, {B::No, platform::IDNO}, {B::Cancel, platform::IDCANCEL}};
    case platform::MB_YESNO: return {{B::Yes, platform::IDYES}, {B::No, platform::IDNO}};
    case platform::MB_RETRYCANCEL: return {{B::Retry, platform::IDRETRY}, {B::Cancel, platform::IDCANCEL}};
    default: return {{B::Ok, platform::IDOK}};
    }
}

QMessageBox::Icon IconFor(unsigned flags) {
    switch (flags & platform::MB_ICONMASK) {
    case platform::MB_ICONSTOP: return QMessageBox::Critical;
    case platform::MB_ICONQUESTION: return QMessageBox::Question;
    case platform::MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case platform::MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

bool OnGuiThread() {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

int QtDesktop::MessageBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags) {
    if (!QCoreApplication::instance()) return platform::DefaultAnswer(flags);
    if (OnGuiThread()) return ShowBox(text, caption, flags);
    // Another thread: the box is shown by the main thread and the caller waits for it.
    int answer = platform::DefaultAnswer(flags);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { answer = ShowBox(text, caption, flags); },
        Qt::BlockingQueuedConnection);
    return answer;
}

int QtDesktop::ShowBox(const std::string& text, const std::optional<std::string>& caption, unsigned flags) {
    QMessageBox box(IconFor(flags), QString::fromStdString(caption.value_or(kDefaultCaption)),
                    QString::fromStdString(text), QMessageBox::NoButton, QApplication::activeWindow());
    box.setFont(FormFont());
    const std::vector<ButtonSpec> buttons = ButtonsFor(flags);
    std::vector<std::pair<QAbstractButton*, int>> answers;
    for (const ButtonSpec& b : buttons) answers.emplace_back(box.addButton(b.button), b.answer);
    std::size_t defaultIndex = (flags & platform::MB_DEFMASK) >> 8;
    if (defaultIndex >= answers.size()) defaultIndex = 0;
    box.setDefaultButton(static_cast<QPushButton*>(answers[defaultIndex].first));
    if (flags & platform::MB_SYSTEMMODAL) box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    for (const auto& [button, answer] : answers)
        if (button == clicked) return answer;
    // Closed through the title bar or Esc: Cancel where there is one, else the only button.
    for (const auto& [button, answer] : answers)
        if (answer == platform::IDCANCEL) return answer;
    return answers.size() == 1 ? answers[0].second : platform::IDCANCEL;
}

std::string QtDesktop::QtFilter(const std::string& filter) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= filter.size()) {
        const std::size_t bar = filter.find('|', start);
        parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string patterns = parts[i + 1];
        for (char& c : patterns)
            if (c == ';') c = ' ';
        if (!out.empty()) out += ";;";
        // Qt takes the patterns from the parentheses of the description.
        out += parts[i] + " (" + patterns + ")";
    }
    return out;
}

std::optional<std::string> QtDesktop::OpenFileDialog(const platform::FileDialogOptions& options) {
    return FileDialog(options, false);
}

std::optional<std::string> QtDesktop::SaveFileDialog(const platform::FileDialogOptions& options) {
    return FileDialog(options, true);
}

std::optional<std::string> QtDesktop::FileDialog(const platform::FileDialogOptions& options, bool save) {
    if (!OnGuiThread()) return std::nullopt;
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(options.title),
                       QString::fromStdString(options.initialDir));
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (!options.filter.empty()) dialog.setNameFilter(QString::fromStdString(QtFilter(options.filter)));
    // The list of types shows each description alone ("RCF files (*.rcf)"), not
    // the patterns Qt appends to it.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    // File names from the modem world come in either case ("*.FLA", "*.fla").
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!options.defaultExt.empty()) dialog.setDefaultSuffix(QString::fromStdString(options.defaultExt));
    if (!options.fileName.empty()) dialog.selectFile(QString::fromStdString(options.fileName));
    // The detail view's size, type and date columns keep the width of what they show (the
    // window's small font would otherwise leave "12....KiB"); the name takes the rest of a
    // dialog wide enough for all four.
    if (auto* view = dialog.findChild<QTreeView*>("treeView")) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    dialog.resize(std::max(dialog.width(), kFileDialogWidth), std::max(dialog.height(), kFileDialogHeight));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

void QtDesktop::MessageBeep(unsigned) {
    if (OnGuiThread()) QApplication::beep();
}

void QtDesktop::SetBusyCursor(bool busy) {
    if (!OnGuiThread() || busy == busy_) return;
    busy_ = busy;
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
}

} // namespace ui
