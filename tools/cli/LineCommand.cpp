#include "LineCommand.h"

#include "CliJob.h"
#include "Help.h"
#include "LinePool.h"
#include "line/LineAudit.h"
#include "line/LineJob.h"
#include "line/LineRun.h"
#include "line/LineWorker.h"
#include "line/RadJournal.h"

#include "app/QuarnelFormCore.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

int LineExitCode(LineStatus status) {
    switch (status) {
    case LineStatus::Ok:
        return kExitOk;
    case LineStatus::Refused:
        return kExitRefused;
    case LineStatus::BadOptions:
        return kExitUsage;
    case LineStatus::ModemFailed:
        return kExitModem;
    case LineStatus::FileFailed:
        return kExitFile;
    case LineStatus::Differs:
        return kExitDiffers;
    }
    return kExitFile;
}

namespace {

// A worker's job on its modem: the session of the command line on the worker's port,
// which runs the window's workflows.
class CliLineJob final : public LineJob {
public:
    explicit CliLineJob(CliOptions options) : job_(std::move(options)) {}

    bool PrepareModem(Look look) override {
        switch (look) {
        case Look::BootAndServiceFirst: return job_.PrepareModem(SerialVexa::ProbeScope::BootAndServiceFirst);
        case Look::BootAndServiceOnly: return job_.PrepareModem(SerialVexa::ProbeScope::BootAndServiceOnly);
        case Look::Every: break;
        }
        return job_.PrepareModem(SerialVexa::ProbeScope::Every);
    }
    bool RsxModem() const override { return job_.RsxModem(); }
    bool Identify(std::uint16_t& modelCode, std::string& serial) override {
        return job_.Identify(modelCode, serial);
    }
    bool StillThere(int timeoutMs) override { return job_.StillThere(timeoutMs); }
    bool RunStep(Step step, const std::string& file, std::string& message) override {
        const CliStep::Kind kind = step == Step::ReadConfig    ? CliStep::ReadConfig
                                   : step == Step::WriteConfig ? CliStep::WriteConfig
                                                               : CliStep::Firmware;
        return job_.RunStep({kind, {file}}, message) == kExitOk;
    }
    int LastErrorCode() const override { return job_.LastErrorCode(); }
    std::optional<long> LastReadRad() const override { return job_.LastReadRad(); }
    void SetRad(std::optional<long> rad) override { job_.SetRad(rad); }
    void WatchProgress(Progress progress) override { job_.Output().SetWatcher(std::move(progress)); }

private:
    CliJob job_;
};

// Drops . and .. by text alone, so the path need not exist and links are not followed. On an error
// the path stays as it was given.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// Accepts separate items and comma lists together: "COM1,COM2" and "COM3" give three ports. Empty
// pieces are dropped, so "," gives none, which the caller has to check.
std::vector<std::string> SplitPorts(const std::vector<std::string>& items) {
    std::vector<std::string> ports;
    for (const std::string& item : items) {
        std::stringstream s(item);
        std::string port;
        while (std::getline(s, port, ','))
            if (!port.empty()) ports.push_back(port);
    }
    return ports;
}

// The audit's options from the line's (the same ports, data file, folder and pool).
// Each port is checked by a copy of quarnel-cli: detect, then diff modem DATA.
LineAuditOptions AuditOptions(const LineOptions& o, const PoolChoice& pool, const std::string& model,
                              const std::string& install, const std::function<std::string()>& defaultInstall) {
    LineAuditOptions a;
    a.ports = o.ports;
    a.dataFile = Absolute(o.dataFile);
    a.folder = Absolute(o.folder);
    a.pool = MakePool(pool, o.numbers);
    a.quiet = o.quiet;
    a.name = "quarnel-cli line --audit";
    a.checkArguments = [installPath = Absolute(install.empty() ? defaultInstall() : install), model,
                        data = a.dataFile](const std::string& port) {
        std::vector<std::string> args = {"--port", port, "--install", installPath, "--json"};
        if (!model.empty()) args.insert(args.end(), {"--model", model});
        args.insert(args.end(), {"detect", "diff", "modem", data});
        return args;
    };
    return a;
}

// The numbers of --rad-range and --rad-list, sorted and checked (no number twice).
bool ReadNumbers(const std::string& range, const std::string& listFile, RadNumbers& numbers) {
    std::string error;
    if (!range.empty() && !numbers.AddRange(range, error)) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", error.c_str());
        return false;
    }
    if (!listFile.empty()) {
        std::error_code ec;
        const auto size = fs::file_size(listFile, ec);
        if (ec || size > (16u << 20)) {
            std::fprintf(stderr, "quarnel-cli line: %s: %s\n", listFile.c_str(),
                         ec ? ec.message().c_str() : "too large for a list of RAD numbers");
            return false;
        }
        std::ifstream in(listFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        RadNumbers listed;
        if (!listed.AddList(text.str(), error)) {
            std::fprintf(stderr, "quarnel-cli line: %s: %s\n", listFile.c_str(), error.c_str());
            return false;
        }
        if (listed.Empty()) {
            std::fprintf(stderr, "quarnel-cli line: %s holds no RAD number\n", listFile.c_str());
            return false;
        }
        for (const auto& [first, last] : listed.Ranges())
            numbers.Add(first, last, error);
    }
    if (!numbers.Normalise(error)) {
        std::fprintf(stderr, "quarnel-cli line: --rad-range and --rad-list: %s\n", error.c_str());
        return false;
    }
    return true;
}

// --release SERIAL on the line folder's journal, while no line runs on it.
int ReleaseCommand(const std::string& folder, const std::string& serial, bool modemCleared) {
    std::optional<RadRecord> held;
    std::string error;
    const LineStatus status = ReleaseFromJournal(folder, serial, modemCleared, held, error);
    if (status != LineStatus::Ok) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", error.c_str());
        return LineExitCode(status);
    }
    std::printf("released: RAD number %ld of %s (%s)\n", held ? held->rad : 0L, serial.c_str(),
                held ? StateName(held->state) : "");
    return kExitOk;
}

} // namespace

int LineCommandMain(int argc, char** argv, const std::function<std::string()>& defaultInstall) {
    CLI::App app{"quarnel-cli line: prepare a batch of modems on several ports at once", "quarnel-cli line"};
    LineOptions o;
    std::vector<std::string> portItems;
    std::string range, listFile, install, model;
    PoolChoice pool;
    std::string newBatch, release;
    bool modemCleared = false;
    // The batch's report and the actions on its records need no ports.
    bool reporting = PoolReportAsked(argc, argv);
    for (int i = 1; i < argc; ++i)
        for (const char* action : {"--release", "--import", "--retire-range"})
            if (std::strcmp(argv[i], action) == 0 ||
                std::strncmp(argv[i], (std::string(action) + "=").c_str(), std::strlen(action) + 1) == 0)
                reporting = true;
    app.add_option("--ports", portItems, "the ports to serve: COM1,COM2,... or device paths")
        ->required(!reporting);
    app.add_option("--data", o.dataFile, "the Norvane Data File whose entries are downloaded")
        ->required(!reporting);
    app.add_option("--rad-range", range, "the RAD numbers to give out: FIRST-LAST");
    app.add_option("--rad-list", listFile, "the RAD numbers to give out: a file, one number a line");
    app.add_option("--firmware", o.firmware, "firmware (.FLA) downloaded after the configuration");
    app.add_option("--folder", o.folder, "the line folder: journal, reports, old configurations");
    app.add_option("--install", install, "where the boot images come from (default: the \"path\" setting)");
    app.add_option("--model", model,
                   "the model of modems that cannot tell it (RKA..RKD, RLA..RLD, RWA..RWD)");
    app.add_option("--modems", o.modems, "stop after this many modems are done (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--release-unfinished", o.releaseUnfinished,
                 "give out again the numbers reserved for modems that nothing was written to yet");
    app.add_flag("--redo-finished", o.redoFinished,
                 "do again modems finished before (each keeps its number and stays finished)");
    app.add_option("--new-batch", newBatch,
                   "start a new batch of this name with the RAD numbers given (its journal, or in the pool)");
    app.add_option("--release", release,
                   "give back the RAD number of this serial number (one that went to no modem yet, or with "
                   "--modem-cleared one being written) and end");
    app.add_flag("--modem-cleared", modemCleared,
                 "with --release: the modem does not hold the number (it was written anew or set aside)");
    app.add_flag("--quiet", o.quiet, "no live lines and no summary");
    bool audit = false;
    app.add_flag("--audit", audit, "only read: compare each modem with its entry and its RAD number");
    AddPoolOptions(app, pool);
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::fputs(app.help().c_str(), stdout);
            return kExitOk;
        }
        std::fprintf(stderr, "quarnel-cli line: %s\n", e.what());
        return kExitUsage;
    }
    std::string error;
    if (!CheckPoolChoice(pool, argc, argv, error)) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", error.c_str());
        return kExitUsage;
    }
    if (pool.report) return RunPoolReport(pool);
    if (modemCleared && release.empty()) {
        std::fprintf(stderr, "quarnel-cli line: --modem-cleared goes with --release SERIAL\n");
        return kExitUsage;
    }
    if (!newBatch.empty()) {
        o.newBatch = newBatch;
        pool.newBatch = newBatch;
    }
    if (!release.empty() || !pool.import.empty() || !pool.retire.empty()) {
        if (!ReadNumbers(range, listFile, o.numbers)) return kExitUsage;
        if (pool.chosen) return RunPoolAction(pool, o.numbers, release, modemCleared);
        if (!pool.import.empty() || !pool.retire.empty()) {
            std::fprintf(stderr, "quarnel-cli line: --import and --retire-range work on a pool: give it with --pool\n");
            return kExitUsage;
        }
        if (o.folder.empty()) {
            std::fprintf(stderr, "quarnel-cli line: --release needs the line folder (--folder) or the pool (--pool)\n");
            return kExitUsage;
        }
        return ReleaseCommand(Absolute(o.folder), release, modemCleared);
    }
    if (o.folder.empty()) {
        std::fprintf(stderr, "quarnel-cli line: --folder is required\n");
        return kExitUsage;
    }
    o.ports = SplitPorts(portItems);
    if (o.ports.empty()) {
        std::fprintf(stderr, "quarnel-cli line: --ports names no port\n");
        return kExitUsage;
    }
    for (std::size_t i = 0; i < o.ports.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (o.ports[i] == o.ports[k]) {
                std::fprintf(stderr, "quarnel-cli line: %s is named twice\n", o.ports[i].c_str());
                return kExitUsage;
            }
    if (audit) return LineExitCode(RunLineAudit(AuditOptions(o, pool, model, install, defaultInstall)));
    if (o.newBatch && range.empty() && listFile.empty()) {
        std::fprintf(stderr, "quarnel-cli line: a new batch needs its RAD numbers: --rad-range or --rad-list\n");
        return kExitUsage;
    }
    if (!ReadNumbers(range, listFile, o.numbers)) return kExitUsage;
    if (!model.empty()) {
        if (QuarnelFormCore::ModelCodeOf(model) == 0) {
            std::fprintf(stderr, "quarnel-cli line: unknown model %s\n", model.c_str());
            return kExitUsage;
        }
        o.modelName = model;
    }
    for (std::string* file : {&o.dataFile, &o.firmware}) {
        if (file->empty()) continue;
        std::ifstream probe(*file, std::ios::binary);
        if (!probe) {
            std::fprintf(stderr, "quarnel-cli line: %s cannot be read\n", file->c_str());
            return kExitFile;
        }
        *file = Absolute(*file);
    }
    o.folder = Absolute(o.folder);
    o.install = Absolute(install.empty() ? defaultInstall() : install);
    o.station = pool.station;
    o.pool = MakePool(pool, o.numbers);
    o.version = CliVersionText();
    o.name = "quarnel-cli line";
    o.workerCommand = {"line-worker"};
    return LineExitCode(RunLine(o));
}

int LineWorkerMain(int argc, char** argv, const std::function<std::string(const std::string&)>& portEntry) {
    LineWorkerOptions o;
    std::string error;
    if (!ParseLineWorkerArguments(std::vector<std::string>(argv + 2, argv + argc), o, error)) {
        std::fprintf(stderr, "quarnel-cli line-worker: %s\n", error.c_str());
        return kExitUsage;
    }
    if (o.modelName) o.modelCode = QuarnelFormCore::ModelCodeOf(*o.modelName);
    CliOptions co;
    co.portEntry = portEntry(o.device);
    if (co.portEntry.empty()) {
        std::fprintf(stderr, "quarnel-cli line-worker: no COM number free for %s\n", o.device.c_str());
        return kExitUsage;
    }
    co.installPath = o.install;
    co.modelName = o.modelName;
    co.quiet = true;
    return LineExitCode(RunLineWorker(o, [&co] { return std::make_unique<CliLineJob>(co); }));
}
