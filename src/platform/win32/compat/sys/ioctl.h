#pragma once
// The one terminal query the shared code makes, the size of the console window
// (TIOCGWINSZ), answered by the Windows console. Other requests fail with EINVAL.
#include <errno.h>
#include <io.h>
#include <stdarg.h>
#include <windows.h>

struct winsize {
    unsigned short ws_row;
    unsigned short ws_col;
    unsigned short ws_xpixel;
    unsigned short ws_ypixel;
};

#define TIOCGWINSZ 0x5413

static inline int ioctl(int fd, unsigned long request, ...) {
    if (request != TIOCGWINSZ) {
        errno = EINVAL;
        return -1;
    }
    va_list args;
    va_start(args, request);
    struct winsize* ws = va_arg(args, struct winsize*);
    va_end(args);
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) {
        errno = ENOTTY;
        return -1;
    }
    ws->ws_col = (unsigned short)(info.srWindow.Right - info.srWindow.Left + 1);
    ws->ws_row = (unsigned short)(info.srWindow.Bottom - info.srWindow.Top + 1);
    ws->ws_xpixel = 0;
    ws->ws_ypixel = 0;
    return 0;
}
