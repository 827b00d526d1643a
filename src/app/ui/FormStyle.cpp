#include "app/ui/FormStyle.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace ui {

QFont FormFont() {
    QFont font;
    font.setFamilies({"MS Sans Serif", "DejaVu Sans Condensed", "DejaVu Sans"});
    font.setPointSize(8);
    return font;
}

void CenterOnScreen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !window) return;
    const QRect s = screen->geometry();
    window->move(s.x() + (s.width() - window->width()) / 2, s.y() + (s.height() - window->height()) / 2);
}

QString MemoText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return QString::fromStdString(out);
}

QString ArtFolder() {
    const QByteArray env = qgetenv("QUARNEL_ART_DIR");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return ArtFolderOf(QCoreApplication::applicationDirPath());
}

QString ArtFolderOf(const QString& programFolder) {
    // Installed: <prefix>/share/quarnel/art beside <prefix>/bin; in the build tree the
    // pictures lie beside the program.
    const QDir installed(programFolder + "/../share/quarnel/art");
    if (installed.exists()) return installed.canonicalPath();
    return programFolder;
}

QPixmap LoadArt(const char* fileName) {
    QPixmap p;
    p.load(QDir(ArtFolder()).filePath(QString::fromLatin1(fileName)));
    return p;
}

} // namespace ui
