#pragma once
// The worker of one port of a production line: a process of its own started by the
// line, with its own installation folder (so its own backup.rcf) and the engine's
// state to itself. It serves one modem after another: waits until a modem answers on
// its port, prepares it as the window does, keeps its old configuration, asks the
// line for the modem's RAD number, downloads the data file's entry with it (and the
// firmware when asked), reads the configuration back and checks it, reports the
// result, and waits until the modem is taken away. What it does with the modem is the
// job its program gives it (LineJob.h); what it says to the line is LineProtocol.h.
#include "line/LineJob.h"
#include "line/LineStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct LineWorkerOptions {
    std::string device;  // the port's device, as the line found it
    std::string label;   // the port as the line names it in its report
    std::string install; // the worker's own installation folder
    std::string dataFile;
    std::string firmware; // "" when no firmware is downloaded
    std::string firmwareChecksum;
    std::string oldConfigs; // where old configurations are kept, by serial number
    std::optional<std::string> modelName;
    // The model code of modelName, for modems that cannot tell theirs (0: none). Not
    // among the arguments: the program that runs the worker knows the models' names.
    std::uint16_t modelCode = 0;
};

// The worker's arguments as the line passes them, and read back; false with the
// reason when they are wrong.
std::vector<std::string> LineWorkerArguments(const LineWorkerOptions& options);
bool ParseLineWorkerArguments(const std::vector<std::string>& args, LineWorkerOptions& options,
                              std::string& error);

// Serves modems until told to stop. The standard output becomes the channel to the
// line before `makeJob` is called: whatever else the program prints goes to standard
// error (the worker's log).
LineStatus RunLineWorker(const LineWorkerOptions& options,
                         const std::function<std::unique_ptr<LineJob>()>& makeJob);
