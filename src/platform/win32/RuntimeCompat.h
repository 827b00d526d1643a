#pragma once
// The few POSIX names that code shared by every OS uses for plain files and the
// environment, mapped onto the C runtime of Windows. Included first into every
// source of the Windows build (see the build files); nothing here reaches a device.
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0 // handles are not inherited by the programs we start
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

#ifndef S_ISSOCK
#define S_ISSOCK(mode) 0 // no sockets in the file system
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif

#ifndef SIGPIPE
#define SIGPIPE 13 // Windows raises no such signal: asking to ignore it changes nothing
#endif

#ifdef __cplusplus
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && ::getenv(name)) return 0;
    return ::_putenv_s(name, value) == 0 ? 0 : -1;
}
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
    return ::gmtime_s(out, t) == 0 ? out : nullptr;
}
inline struct tm* localtime_r(const time_t* t, struct tm* out) {
    return ::localtime_s(out, t) == 0 ? out : nullptr;
}
#endif
inline int unsetenv(const char* name) {
    return ::_putenv_s(name, "") == 0 ? 0 : -1;
}
#endif
