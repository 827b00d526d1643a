// The Windows program's answer to `line`: the production line runs its workers as
// child processes and keeps its journal through POSIX backends that this build does
// not have yet. Asked for a line, it says so and ends with the usage status.
#include "LineCommand.h"

#include <cstdio>

namespace {
int NotInThisBuild() {
    std::fprintf(stderr, "quarnel-cli: the production line (line) is not part of this build; "
                         "run it with the Linux program\n");
    return 2;
}
} // namespace

int LineCommandMain(int, char**, const std::function<std::string()>&) {
    return NotInThisBuild();
}

int LineWorkerMain(int, char**, const std::function<std::string(const std::string&)>&) {
    return NotInThisBuild();
}
