#pragma once
// What the program's windows share: their font, centring on the screen, and the
// pictures installed beside the program.
#include <QFont>
#include <QPixmap>
#include <QString>

#include <string>

class QPlainTextEdit;
class QWidget;

namespace ui {

// "MS Sans Serif", 8 point (a narrow sans serif where that font is missing).
QFont FormFont();
// Left = (screen width - window width) / 2, top likewise.
void CenterOnScreen(QWidget* window);
// The folder the program's pictures are installed in: $QUARNEL_ART_DIR when set,
// else share/quarnel/art of the installation, else the program's own folder.
QString ArtFolder();
// The pictures' folder of a program installed in `programFolder` (without the variable).
QString ArtFolderOf(const QString& programFolder);
// A picture of that folder; a null picture when it is missing or unreadable.
QPixmap LoadArt(const char* fileName);

// A text of the program for a memo: its line breaks ("\r\n", or a lone '\r' or
// '\n') as the memo's lines.
QString MemoText(const std::string& text);
// Puts a text of the program into a memo (as MemoText), its lines wrapped as the memo
// wraps them, except that a wrapped line never leaves its last word alone below it: the
// line breaks a word earlier instead. The text itself is unchanged (toPlainText gives
// MemoText(text)).
void ShowInMemo(QPlainTextEdit* memo, const std::string& text);

// The pictures.
inline constexpr char kConnectedArt[] = "modem-connected.xpm";
inline constexpr char kDisconnectedArt[] = "modem-disconnected.xpm";
inline constexpr char kLogoArt[] = "hadrel-logo.xpm";
inline constexpr char kIconFile[] = "quarnel.ico";

} // namespace ui
