#pragma once
// What a worker of the production line does with the modem on its port, supplied by
// the program that runs the worker: the window's own workflows (preparing the modem
// as a port choice does, reading and downloading its configuration, the firmware).
// The worker decides what happens when and what the line is told; the job does each
// step as the window would.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class LineJob {
public:
    enum class Step {
        ReadConfig,  // the modem's configuration read into `file`
        WriteConfig, // the data file `file`'s entry for the modem downloaded
        Firmware,    // the firmware `file` downloaded
    };
    using Progress = std::function<void(const std::string& stage, int percent)>;

    // How a serial port is looked at for a modem: every mode the window knows, in its
    // order (over ten seconds when nothing answers); or the boot loader and the service
    // image first (half a second), alone or with every other mode after them.
    enum class Look { Every, BootAndServiceFirst, BootAndServiceOnly };

    virtual ~LineJob() = default;
    // Prepares the modem on the port (again); false when none can be prepared.
    virtual bool PrepareModem(Look look = Look::Every) = 0;
    // The prepared modem is an RSx one, which tells no serial number.
    virtual bool RsxModem() const = 0;
    // Asks the prepared modem for its model code and serial number without showing
    // anything; false when it does not answer.
    virtual bool Identify(std::uint16_t& modelCode, std::string& serial) = 0;
    // One cheap question to the prepared modem: true when it answers within timeoutMs.
    virtual bool StillThere(int timeoutMs) = 0;
    // Runs one step; false with the system's message when it failed.
    virtual bool RunStep(Step step, const std::string& file, std::string& message) = 0;
    // The error number of the last failed step (0: none).
    virtual int LastErrorCode() const = 0;
    // The RAD number in the configuration the last ReadConfig read (none when it
    // failed or the configuration holds none).
    virtual std::optional<long> LastReadRad() const = 0;
    // The RAD number the following downloads write (none: the modem's own).
    virtual void SetRad(std::optional<long> rad) = 0;
    // Told each stage and percent of a step as it goes.
    virtual void WatchProgress(Progress progress) = 0;
};
