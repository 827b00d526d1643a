#pragma once
// The worker of one port of a production line: a copy of quarnel-cli started by
// the line process, with its own installation folder (so its own backup.rcf) and
// the engine's state to itself. It serves one modem after another: waits until a
// modem answers on its port, prepares it as the window does, keeps its old
// configuration, asks the line for the modem's RAD number, downloads the data
// file's entry with it (and the firmware when asked), reads the configuration back
// and checks it, reports the result, and waits until the modem is taken away.
//
// It speaks to the line process in JSON lines: what it sends goes on its standard
// output (its human messages go to standard error, the worker's log), the line's
// answers come on its standard input. The end of its input tells it to stop at the
// next modem; it never writes a RAD number the line has not handed out.
//
//   worker -> line                                       line -> worker
//   {"ev":"state","state":"waiting"}
//   {"ev":"progress","stage":"Writing configuration","percent":40}
//   {"ev":"arrived","serial":"012/34/567890","model":60,"family":"RKx"}
//                                                        {"go":true} or {"go":false,"result":"...","rad":N}
//   {"ev":"reserve","serial":"012/34/567890"}            {"rad":N} or {"error":"..."}
//   {"ev":"result","row":{...}}                          (the line records it)
#include <optional>
#include <string>

struct LineWorkerOptions {
    std::string portEntry; // the window's port entry the worker opens ("COM 3")
    std::string label;     // the port as the line names it in its report
    std::string install;   // the worker's own installation folder
    std::string dataFile;
    std::string firmware; // "" when no firmware is downloaded
    std::string firmwareChecksum;
    std::string oldConfigs; // where old configurations are kept, by serial number
    std::optional<std::string> modelName;
};

// Serves modems until told to stop; the exit code.
int RunLineWorker(const LineWorkerOptions& options);
