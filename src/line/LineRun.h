#pragma once
// The production line. One worker process per port (LineWorker.h) prepares the
// modems put on it, one after another; the line's process alone owns the RAD pool
// (its journal in the line folder) and hands out the numbers, writes the report, and
// shows one live line per port and a summary at the end.
//
// The line folder holds:
//   rad-journal         the batch, and which RAD number went to which serial
//                       number in which state (RadJournal.h)
//   report.csv/.jsonl   one row per modem met
//   old-configs/        each modem's configuration as it was, by serial number
//                       (and backups left by broken-off downloads, LineFolder.h)
//   data-files/         the data file as a run read it, by its SHA-256
//   ports/NN-NAME/      each port's installation folder (boot images, backup.rcf)
//                       and its worker's log
//   line.lock           held while a line runs on the folder
#include "line/LineStatus.h"
#include "line/RadPool.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct LineOptions {
    std::vector<std::string> ports; // COMn names or device paths
    std::string dataFile;
    std::string firmware;
    std::string folder;
    std::string install; // where the boot images come from
    RadNumbers numbers;
    std::optional<std::string> modelName;
    bool releaseUnfinished = false; // reservations of modems that did not come back are given out again
    bool redoFinished = false;      // a modem finished before is done again (with its number)
    long modems = 0;                // stop after this many modems are done (0: until interrupted)
    std::string station;            // this line's name in its report rows ("": the host name)
    bool quiet = false;
    std::shared_ptr<RadPool> pool; // a pool that stations share; none: the line folder's journal
    std::optional<std::string> newBatch; // the journal is made for a new batch of this name
    std::string batchRegister;           // the computer's register of batches (BatchRegister.h)
    std::string version;                 // the program's version, in the report rows
    std::string name = "line";           // how the line's messages on standard error begin
    // The workers: this program ("") or another, with the arguments that make it a
    // worker before the worker's own (LineWorkerArguments).
    std::string workerProgram;
    std::vector<std::string> workerCommand;
};

// Runs the line until it is interrupted or has met `modems` modems.
LineStatus RunLine(const LineOptions& options);

// Gives back the RAD number of `serial` in the line folder's journal while no line
// runs on it (modemCleared: the user says the modem does not hold it); `held` is
// what the journal held for it. False with the reason in `error`.
LineStatus ReleaseFromJournal(const std::string& folder, const std::string& serial, bool modemCleared,
                              std::optional<RadRecord>& held, std::string& error);
