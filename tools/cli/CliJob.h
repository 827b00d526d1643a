#pragma once
// One session of the command-line front end: the modem is prepared once (detected
// and booted into service mode), then the steps run in order; the first failing
// step shows the system's message and ends the session.
#include "config/control/ModemRKxControl.h"
#include "platform/Messages.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CliStep {
    enum Kind { Detect, ReadConfig, WriteConfig, Restore, Firmware, Inspect } kind;
    std::vector<std::string> args;
};

struct CliOptions {
    int portNumber = 1;
    std::string installPath;
    std::optional<long> rad;
    std::optional<std::uint16_t> modelCode; // answers the model question for ambiguous modems
    bool quiet = false;
};

// Receives the progress and status messages of the controls and shows them on
// standard output: one line per status, the percentage in place on a terminal.
class CfgFileStream;

class ProgressWindow : public platform::MessageWindow {
public:
    explicit ProgressWindow(bool quiet);
    void HandleMessage(const platform::Message& msg) override;
    void Status(const std::string& text);
    void EndLine();

private:
    bool quiet_;
    bool tty_;
    bool open_ = false;
    int lastPercent_ = -1;
    std::string status_;
};

class CliJob {
public:
    explicit CliJob(CliOptions options);
    ~CliJob();
    // Runs every step; 0 when all succeeded.
    int Run(const std::vector<CliStep>& steps);

    // Text of a message box for an error: the context text, then the description of
    // the error number.
    static std::string ModemErrorText(unsigned contextId, int code);
    // Prints a human-readable listing of a data file, or of a pair of volume images.
    static int Inspect(const std::vector<std::string>& files);

private:
    bool Prepare();
    bool NeedsModem(const std::vector<CliStep>& steps) const;
    bool StepDetect();
    bool StepReadConfig(const std::string& out);
    bool StepWriteConfig(const std::string& dataFile);
    bool StepRestore();
    bool StepFirmware(const std::string& file);
    bool WriteConfigBinary(const std::string& dataFile);
    bool FirmwareBinary(const std::string& file);

    // Model code of the attached modem, with the model question answered.
    bool ModelOf(ModemRPxCfg& cfg, std::optional<std::uint16_t> fallback = {});
    std::uint16_t AskModelCode(std::uint16_t code, std::optional<std::uint16_t> fallback) const;
    bool StoreRad(ModemRPxCfg& cfg);
    void RestoreRadNumbers(ModemRPxCfg& cfg);
    std::string BackupPath() const;
    bool BackupExists() const;
    bool DeleteBackup() const;
    bool CreateBackup(ModemRPxCfg& cfg);

    // The configuration read from or written to the modem, an error shown when it fails.
    bool ReadModemConfig(ModemRPxCfg& cfg);
    bool WriteModemConfig(ModemRPxCfg& cfg, const char* status);
    // The entry of a data file for cfg's model put into cfg, an error shown when it fails.
    bool ReplaceFromDataFile(ModemRPxCfg& cfg, CfgFileStream& s);
    // The status line closed after a step that succeeded.
    void Finished();

    void ShowModemError(unsigned contextId, int code);
    void ShowText(unsigned id, const char* caption);
    void Fail(const std::string& text, const char* caption);

    CliOptions options_;
    ProgressWindow window_;
    std::unique_ptr<ModemRKxControl> control_;
    int openResult_ = -1; // 0 service protocol, 2/3 RSx download modes
};
