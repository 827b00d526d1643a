#pragma once
// One session of the command-line front end. It runs the desktop program's own
// workflows (QuarnelFormCore) through a headless window: the modem is prepared once
// as if its port had been chosen in the port list, then the steps run in order,
// each one as the user would run it in the window (choose the file, press Download,
// answer the warning); the first failing step shows the system's message and ends
// the session. Each step's outcome is reported (with --json as one JSON object),
// and the outcome of the session is its exit code.
#include "CliControls.h"
#include "CliOutput.h"
#include "app/QuarnelFormCore.h"
#include "platform/Desktop.h"
#include "platform/PortTrace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CliStep {
    enum Kind { Detect, ReadConfig, WriteConfig, Restore, Firmware, Java, Inspect, Diff } kind;
    std::vector<std::string> args;
};

struct CliOptions {
    // The entry of the window's port list: "COM 1".."COM 9" or "PC-Card".
    std::string portEntry = "COM 1";
    std::string installPath;
    std::optional<long> rad;
    std::optional<std::string> modelName; // answers the model question for ambiguous modems
    // The data-file entry a comparison takes (model, family), from --model.
    std::optional<std::pair<int, int>> entryModel;
    bool strict = false; // diff: per-modem values and the modem's own files count too
    bool quiet = false;
    bool json = false;
    platform::PortTraceSink* trace = nullptr; // the line trace of the run, if one is kept
};

// quarnel-cli datafile export FILE.rcf OUT.json | datafile build IN.json OUT.rcf;
// the exit code.
int DataFileCommandMain(const std::vector<std::string>& args, bool json);

class CliJob {
public:
    explicit CliJob(CliOptions options);
    ~CliJob();
    // Runs every step; the exit code of the session (kExitOk when all succeeded).
    int Run(const std::vector<CliStep>& steps);

    // For the production line's worker, which serves one modem after another on its
    // port. Prepares the modem on the port (again), as a port choice in the window;
    // `scope`: which modes a serial port is probed for (SerialVexa::ProbeScope).
    // The boxes of a look with the boot loader's and service image's probes alone are
    // not shown again when they repeat the last ones (the port is empty).
    bool PrepareModem(SerialVexa::ProbeScope scope = SerialVexa::ProbeScope::Every) {
        core_.SerialProbeScope = scope;
        out_.ShowRepeatedBoxes(scope != SerialVexa::ProbeScope::BootAndServiceOnly);
        const bool prepared = Prepare();
        out_.ShowRepeatedBoxes(true);
        return prepared;
    }
    // Runs one step and reports it as Run does; the exit code, and the system's
    // message when it failed.
    int RunStep(const CliStep& step, std::string& message);
    // The RAD number written with the following downloads (none: the modem's own).
    void SetRad(std::optional<long> rad) {
        options_.rad = rad;
        core_.KeepRadNumber = !rad;
    }
    // Asks the prepared modem (not an RSx one) for its model code and serial number
    // without showing anything; false when it does not answer.
    bool Identify(std::uint16_t& modelCode, std::string& serial);
    // One cheap question to the prepared modem (no model query, no retransmission):
    // true when it answers within timeoutMs.
    bool StillThere(int timeoutMs);
    // The error number of the last failed step (0: none).
    int LastErrorCode() const { return core_.LastErrorCode; }
    bool RsxModem() const { return core_.RsxModem; }
    // The RAD number in the configuration the last read-config step read (none when
    // it failed or the configuration holds none).
    std::optional<long> LastReadRad() const { return lastReadRad_; }
    CliOutput& Output() { return out_; }
    // The family's name as reports give it ("RKx").
    static const char* FamilyText(int family);

    // Text of a message box for an error: the context text, then the description of
    // the error number.
    static std::string ModemErrorText(unsigned contextId, int code);
    // The name of a step as the command line and the JSON objects give it.
    static const char* StepName(CliStep::Kind kind);

private:
    // The outcome of one step.
    struct Outcome {
        bool ok = false;
        int exitCode = 0;
        int error = 0;
        std::string message;
    };
    bool Prepare();
    bool NeedsModem(const std::vector<CliStep>& steps) const;
    bool StepDetect(JsonObject& report);
    bool StepReadConfig(const std::string& out, JsonObject& report);
    // Chooses the file as the window's selection buttons do and presses Download.
    bool StepDownload(CliStep::Kind kind, const std::string& file, JsonObject& report);
    // Reads the modem's configuration as read-config does, with its model and family.
    bool ReadModemConfig(ModemRPxCfg& cfg);
    bool DataFileSide(const std::string& path, const ModemRPxCfg* other, ModemRPxCfg& out, bool& needsOther);
    // Compares two configurations (data files, backup.rcf, the modem); the exit code:
    // kExitOk when they match, kExitDiffers when they differ.
    int StepDiff(const std::vector<std::string>& args, JsonObject& report);
    // Shows what the last configuration write changed in the modem.
    void ReportChanges(JsonObject& report);
    // Prints a human-readable listing of a data file, or of a pair of volume images.
    int Inspect(const std::vector<std::string>& files, JsonObject& report);
    // What a failed step comes to: the error the core showed, and its exit code.
    Outcome FailureOutcome() const;
    void Fail(const std::string& text, unsigned messageId, int code);
    void ResetLastMessage();

    CliOptions options_;
    CliOutput out_;
    CliControls controls_;
    CliDesktop desktop_;
    platform::DesktopScope desktopScope_;
    QuarnelFormCore core_;
    std::string osLine_; // what the system said about the failed step's file
    std::optional<long> lastReadRad_;
};
