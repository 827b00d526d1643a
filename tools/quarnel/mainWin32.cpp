// quarnel.exe: the desktop program on Windows. One running copy per user; a second
// start brings the running copy's window to the front and ends. The program takes
// no arguments.
#include "ProgramEntryWin32.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return QuarnelMainWin32(); }
