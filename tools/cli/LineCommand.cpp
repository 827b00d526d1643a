#include "LineCommand.h"

#include "Help.h"
#include "LinePool.h"
#include "LineRun.h"
#include "LineWorker.h"

#include "app/QuarnelFormCore.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string Absolute(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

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

} // namespace

int LineCommandMain(int argc, char** argv, const std::function<std::string()>& defaultInstall) {
    CLI::App app{"quarnel-cli line: prepare a batch of modems on several ports at once", "quarnel-cli line"};
    LineOptions o;
    std::vector<std::string> portItems;
    std::string range, listFile, install, model;
    PoolChoice pool;
    const bool reporting = PoolReportAsked(argc, argv); // the batch's report needs no ports
    app.add_option("--ports", portItems, "the ports to serve: COM1,COM2,... or device paths")
        ->required(!reporting);
    app.add_option("--data", o.dataFile, "the Norvane Data File whose entries are downloaded")
        ->required(!reporting);
    app.add_option("--rad-range", range, "the RAD numbers to give out: FIRST-LAST");
    app.add_option("--rad-list", listFile, "the RAD numbers to give out: a file, one number a line");
    app.add_option("--firmware", o.firmware, "firmware (.FLA) downloaded after the configuration");
    app.add_option("--folder", o.folder, "the line folder: journal, reports, old configurations")
        ->required(!reporting);
    app.add_option("--install", install, "where the boot images come from (default: the \"path\" setting)");
    app.add_option("--model", model,
                   "the model of modems that cannot tell it (RKA..RKD, RLA..RLD, RWA..RWD)");
    app.add_option("--modems", o.modems, "stop after this many modems are done (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--release-unfinished", o.releaseUnfinished,
                 "give out again the numbers reserved for modems whose download did not finish");
    app.add_flag("--redo-finished", o.redoFinished,
                 "do again modems finished before (each keeps its number)");
    app.add_flag("--quiet", o.quiet, "no live lines and no summary");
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
    if (range.empty() && listFile.empty() && !pool.chosen) {
        std::fprintf(stderr, "quarnel-cli line: give the RAD numbers with --rad-range or --rad-list\n");
        return kExitUsage;
    }
    if (!range.empty() && !o.numbers.AddRange(range, error)) {
        std::fprintf(stderr, "quarnel-cli line: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!listFile.empty()) {
        std::error_code ec;
        const auto size = fs::file_size(listFile, ec);
        if (ec || size > (16u << 20)) {
            std::fprintf(stderr, "quarnel-cli line: %s: %s\n", listFile.c_str(),
                         ec ? ec.message().c_str() : "too large for a list of RAD numbers");
            return kExitFile;
        }
        std::ifstream in(listFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!o.numbers.AddList(text.str(), error)) {
            std::fprintf(stderr, "quarnel-cli line: %s: %s\n", listFile.c_str(), error.c_str());
            return kExitUsage;
        }
        if (o.numbers.Empty()) {
            std::fprintf(stderr, "quarnel-cli line: %s holds no RAD number\n", listFile.c_str());
            return kExitUsage;
        }
    }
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
    return RunLine(o);
}

int LineWorkerMain(int argc, char** argv, const std::function<std::string(const std::string&)>& portEntry) {
    CLI::App app{"a worker of the production line", "quarnel-cli line-worker"};
    LineWorkerOptions o;
    std::string device, model;
    app.add_option("--port", device)->required();
    app.add_option("--label", o.label)->required();
    app.add_option("--install", o.install)->required();
    app.add_option("--data", o.dataFile)->required();
    app.add_option("--old-configs", o.oldConfigs)->required();
    app.add_option("--firmware", o.firmware);
    app.add_option("--checksum", o.firmwareChecksum);
    app.add_option("--model", model);
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "quarnel-cli line-worker: %s\n", e.what());
        return kExitUsage;
    }
    if (!model.empty()) o.modelName = model;
    o.portEntry = portEntry(device);
    if (o.portEntry.empty()) {
        std::fprintf(stderr, "quarnel-cli line-worker: no COM number free for %s\n", device.c_str());
        return kExitUsage;
    }
    return RunLineWorker(o);
}
