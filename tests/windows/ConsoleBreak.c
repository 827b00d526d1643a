/* Sends Ctrl-Break to a program's console at a chosen moment, as an operator does:
 *
 *   console_break FILE TEXT PROGRAM [ARGS...]
 *
 * starts PROGRAM in this program's console (made when there is none), waits until
 * FILE holds TEXT, sends CTRL_BREAK_EVENT to every process of the console, and ends
 * with PROGRAM's exit status (125 when it cannot do its part). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static BOOL WINAPI Ignore(DWORD event) {
    (void)event;
    return TRUE;
}

static int FileHolds(const char* path, const char* text) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    static char buffer[1 << 20];
    const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    return strstr(buffer, text) != NULL;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: console_break FILE TEXT PROGRAM [ARGS...]\n");
        return 125;
    }
    /* A console of our own, whatever we were started from (a Unix shell under Wine
     * gives one that takes no control events). */
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
                 err = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    AllocConsole();
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    SetConsoleCtrlHandler(Ignore, TRUE);
    char line[32768] = "";
    size_t used = 0;
    for (int i = 3; i < argc; ++i) {
        const int n = snprintf(line + used, sizeof line - used, "%s\"%s\"", i > 3 ? " " : "", argv[i]);
        if (n < 0 || (size_t)n >= sizeof line - used) return 125;
        used += (size_t)n;
    }
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "console_break: cannot start %s (%lu)\n", argv[3], GetLastError());
        return 125;
    }
    int sent = 0;
    for (int waited = 0; waited < 600000; waited += 100) {
        if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
        if (FileHolds(argv[1], argv[2])) {
            sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
            fprintf(stderr, sent ? "console_break: Ctrl-Break sent\n" : "console_break: Ctrl-Break not sent (%lu)\n",
                    GetLastError());
            break;
        }
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 125;
    GetExitCodeProcess(pi.hProcess, &status);
    if (!sent) {
        fprintf(stderr, "console_break: no Ctrl-Break was delivered\n");
        return 124;
    }
    return (int)status;
}
