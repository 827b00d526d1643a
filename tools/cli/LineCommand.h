#pragma once
// The command lines of the production line: `line` (the line process) and
// `line-worker` (a worker that the line starts; not for users).
#include "line/LineStatus.h"

#include <functional>
#include <string>

// The exit code of quarnel-cli for how the line (or one of its actions) ended.
int LineExitCode(LineStatus status);

// argv[1] is "line". defaultInstall: the installation folder when none is given.
int LineCommandMain(int argc, char** argv, const std::function<std::string()>& defaultInstall);
// argv[1] is "line-worker". portEntry: the window's port entry for a device path
// ("" when none is free).
int LineWorkerMain(int argc, char** argv, const std::function<std::string(const std::string&)>& portEntry);
