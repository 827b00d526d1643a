#include "app/ui/FormStyle.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QWidget>

#include <vector>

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

namespace {

// The lines a greedy word wrap at `width` makes of a paragraph, as words per line.
std::vector<int> WrappedWords(const QStringList& words, const QFontMetrics& metrics, int width) {
    std::vector<int> lines;
    QString line;
    int count = 0;
    for (const QString& word : words) {
        const QString longer = line.isEmpty() ? word : line + ' ' + word;
        if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
            lines.push_back(count);
            line = word;
            count = 1;
        } else {
            line = longer;
            ++count;
        }
    }
    if (count > 0) lines.push_back(count);
    return lines;
}

} // namespace

void ShowInMemo(QPlainTextEdit* memo, const std::string& text) {
    const QFontMetrics metrics(memo->font());
    const int width = memo->contentsRect().width() - 2 * static_cast<int>(memo->document()->documentMargin());
    QStringList lines = MemoText(text).split('\n');
    for (QString& line : lines) {
        const QStringList words = line.split(' ');
        const std::vector<int> wrapped = WrappedWords(words, metrics, width);
        if (wrapped.size() < 2 || wrapped.back() > 1) continue;
        // The last word alone: a no-break space ties it to the word before, so the two
        // go down together (shown and copied as the plain space it stands for).
        const qsizetype gap = line.lastIndexOf(' ');
        if (gap > 0) line[gap] = QChar::Nbsp;
    }
    memo->setPlainText(lines.join('\n'));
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
