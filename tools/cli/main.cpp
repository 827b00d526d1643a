// quarnel-cli: the modem workflows of the desktop program without a window, for
// scripts, batch work and tests. One invocation prepares the modem once and runs
// its steps in order:
//
//   quarnel-cli [options] STEP [STEP...]
//
// Steps: detect | read-config FILE | write-config FILE | restore | firmware FILE |
//        java FILE | inspect FILE | inspect VOLUME_A VOLUME_B
//
// The steps that touch the modem run the desktop program's own workflows, so the
// command line and the window behave alike.
#include "CliJob.h"
#include "FirstStart.h"
#include "Help.h"
#include "LineCommand.h"
#include "Ports.h"

#include "config/ConfigRecord.h"
#include "platform/CommPort.h"
#include "platform/Messages.h"
#include "platform/PortTrace.h"
#include "platform/Settings.h"

#include <CLI/CLI.hpp>

#include <cctype>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

void Usage(std::FILE* out) {
    std::fputs(CliHelpText().c_str(), out);
}

// The installation folder when none is given: the "path" setting; on an installed
// system without one, the user is set up as the desktop program's first start does;
// else the build's own sample data.
std::string DefaultInstallPath() {
    if (!SharedDataFolder().empty()) {
        // (Also keeps the copies of an installed program's files fresh, on Windows.)
        const FirstStartResult r = EnsureUserInstallation();
        if (r.ok) return r.path;
        std::fprintf(stderr, "quarnel-cli: %s\n", r.error.c_str());
    }
    platform::SettingsStore store;
    if (store.OpenKey("Software\\Hadrel\\Quarnel\\2.0", false)) {
        const std::string path = store.ReadString("path");
        if (!path.empty()) return path;
    }
    return QUARNEL_DEFAULT_INSTALL_DIR;
}

bool ParseLong(const char* text, long& out) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    out = v;
    return true;
}

// A device path is reached through a COM number: the first free QUARNEL_COMn (or
// one already naming that device) is pointed at it.
int PortForDevice(const std::string& device) {
    for (int n = 9; n >= 1; --n) {
        const std::string var = "QUARNEL_COM" + std::to_string(n);
        const char* current = std::getenv(var.c_str());
        if (current && device == current) return n;
    }
    for (int n = 9; n >= 1; --n) {
        const std::string var = "QUARNEL_COM" + std::to_string(n);
        if (!std::getenv(var.c_str())) {
            ::setenv(var.c_str(), device.c_str(), 1);
            return n;
        }
    }
    return 0;
}

// The PC Card slot, as the window's port list names it ("PC-Card"); the case of
// the letters and the hyphen do not matter on the command line.
bool IsPcCardName(const std::string& name) {
    std::string s;
    for (char c : name)
        if (c != '-' && c != ' ') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "pccard";
}

} // namespace

int main(int argc, char** argv) {
    // A reader that goes away (a script's pipe closed early) must not end the program
    // in the middle of writing a modem: output that cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    // Asked before anything else starts: the manual page for the build.
    if (argc == 3 && std::strcmp(argv[1], "--manpage") == 0) {
        std::FILE* f = std::fopen(argv[2], "w");
        if (!f || std::fputs(CliManPage().c_str(), f) < 0 || std::fclose(f) != 0) {
            std::fprintf(stderr, "quarnel-cli: %s: %s\n", argv[2], std::strerror(errno));
            return kExitFile;
        }
        return kExitOk;
    }
    // The production line: its own process needs no message loop.
    if (argc >= 2 && std::strcmp(argv[1], "line") == 0) return LineCommandMain(argc, argv, DefaultInstallPath);
    platform::Application app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "line-worker") == 0)
        return LineWorkerMain(argc, argv, [](const std::string& device) {
            // A device path of its own gets a free COM number; a COM port of the
            // system (\\.\COM3 on Windows) keeps its number.
            int n = device.find('/') == std::string::npos
                        ? platform::ComPortNumber(device.substr(device.find_last_of('\\') + 1))
                        : 0;
            // A port above COM9 (\\.\COM12) is reached through a free number too.
            if (n == 0) n = PortForDevice(device);
            return n ? "COM " + std::to_string(n) : std::string();
        });

    CliOptions options;
    std::optional<std::string> installPath;
    std::vector<CliStep> steps;
    std::string port = "COM1";
    std::string tracePath;
    bool listPorts = false;
    bool json = false;

    // The options through CLI11; the words that are no options are the steps with
    // their operands, in the order given.
    CLI::App cli("quarnel-cli", "quarnel-cli");
    cli.set_help_flag();
    bool help = false, version = false;
    std::string radText, modelName, portText, installText;
    std::vector<std::string> words;
    auto single = [](CLI::Option* o) { o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
    single(cli.add_option("--port", portText));
    single(cli.add_option("--install", installText));
    single(cli.add_option("--rad", radText));
    single(cli.add_option("--model", modelName));
    single(cli.add_option("--trace", tracePath));
    cli.add_flag("--quiet", options.quiet);
    cli.add_flag("--strict", options.strict);
    cli.add_flag("--json", json);
    cli.add_flag("-h,--help", help);
    cli.add_flag("--version", version);
    cli.add_option("steps", words);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "quarnel-cli: %s\n", e.what());
        Usage(stderr);
        return kExitUsage;
    }
    if (help) {
        Usage(stdout);
        return kExitOk;
    }
    if (version) {
        std::fputs(CliVersionText().c_str(), stdout);
        return kExitOk;
    }
    options.json = json;
    if (!portText.empty()) port = portText;
    if (cli.count("--install")) installPath = installText;
    if (cli.count("--rad")) {
        long rad = 0;
        if (!ParseLong(radText.c_str(), rad)) {
            std::fprintf(stderr, "'%s' is not a valid integer value\n", radText.c_str());
            return kExitUsage;
        }
        options.rad = rad;
    }
    if (cli.count("--model")) {
        // A model name, or for a data file's entry its family and model number
        // ("RKx50", "RKx:50").
        if (const std::uint16_t code = QuarnelFormCore::ModelCodeOf(modelName)) {
            options.modelName = modelName;
            options.entryModel = std::make_pair(code >> 8, code & 0xFF);
        } else {
            const int family = modelName.size() > 3 ? FamilyCode(modelName.substr(0, 3)) : -1;
            long number = 0;
            const std::string digits = modelName.substr(modelName.size() > 3 && modelName[3] == ':' ? 4 : 3);
            if (family < 0 || !ParseLong(digits.c_str(), number) || number < 0 || number > 255) {
                std::fprintf(stderr, "quarnel-cli: unknown model %s\n", modelName.c_str());
                return kExitUsage;
            }
            options.entryModel = std::make_pair(static_cast<int>(number), family);
        }
    }
    static const char* const kStepNames[] = {"detect", "read-config", "write-config", "restore",
                                             "firmware", "java", "inspect", "diff"};
    auto isStep = [](const std::string& w) {
        for (const char* n : kStepNames)
            if (w == n) return true;
        return false;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& a = words[i];
        auto operand = [&](const char* what) -> std::string {
            if (i + 1 >= words.size() || words[i + 1].empty() || words[i + 1][0] == '-') {
                std::fprintf(stderr, "quarnel-cli: %s needs %s\n", a.c_str(), what);
                std::exit(kExitUsage);
            }
            return words[++i];
        };
        if (a == "datafile" && steps.empty() && !listPorts) {
            return DataFileCommandMain(std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()),
                                       json);
        } else if (a == "diff") {
            // A data file named relative to the folder the command was given in (a
            // download step before it changes the current folder); "modem" and a bare
            // backup.rcf that is not here stand as they are.
            auto side = [](std::string arg) {
                std::error_code ec;
                if (arg == "modem" || (arg == "backup.rcf" && !std::filesystem::exists(arg, ec))) return arg;
                const std::filesystem::path p = std::filesystem::absolute(arg, ec);
                return ec ? arg : p.lexically_normal().string();
            };
            const std::string first = side(operand("two configurations (a data file, backup.rcf or modem)"));
            steps.push_back({CliStep::Diff, {first, side(operand("a second configuration"))}});
        } else if (a == "ports") {
            listPorts = true;
        } else if (a == "detect") {
            steps.push_back({CliStep::Detect, {}});
        } else if (a == "read-config") {
            steps.push_back({CliStep::ReadConfig, {operand("an output file")}});
        } else if (a == "write-config") {
            steps.push_back({CliStep::WriteConfig, {operand("a data file")}});
        } else if (a == "restore") {
            steps.push_back({CliStep::Restore, {}});
        } else if (a == "firmware") {
            steps.push_back({CliStep::Firmware, {operand("a firmware file")}});
        } else if (a == "java") {
            steps.push_back({CliStep::Java, {operand("a Java file")}});
        } else if (a == "inspect") {
            CliStep s{CliStep::Inspect, {operand("a file")}};
            // A second operand that is no step name: the volume-B image.
            if (i + 1 < words.size() && !words[i + 1].empty() && words[i + 1][0] != '-' && !isStep(words[i + 1]))
                s.args.push_back(words[++i]);
            steps.push_back(s);
        } else {
            std::fprintf(stderr, "quarnel-cli: unknown argument %s\n", a.c_str());
            Usage(stderr);
            return kExitUsage;
        }
    }
    if (steps.empty() && !listPorts) {
        Usage(stderr);
        return kExitUsage;
    }
    if (listPorts) {
        const auto ports = DescribeComPorts();
        std::fputs((json ? PortsJson(ports) : PortsText(ports)).c_str(), stdout);
        if (steps.empty()) return kExitOk;
    }

    // The line trace, for the whole run.
    platform::PortTraceFile trace;
    if (!tracePath.empty()) {
        if (!trace.Open(tracePath)) {
            std::fprintf(stderr, "quarnel-cli: %s: %s\n", tracePath.c_str(), std::strerror(errno));
            return kExitFile;
        }
        options.trace = &trace;
    }
    options.installPath = installPath ? *installPath : DefaultInstallPath();

    if (port.size() == 4 && port.rfind("COM", 0) == 0 && port[3] >= '1' && port[3] <= '9') {
        options.portEntry = std::string("COM ") + port[3];
    } else if (IsPcCardName(port)) {
        options.portEntry = "PC-Card";
    } else if (const std::string device = port.find('/') != std::string::npos ? port : platform::PortDevicePath(port);
               !device.empty()) {
        // A device path, or a port the window does not list (COM12, \\.\COM12 on
        // Windows): reached through a COM number of its own.
        const int n = PortForDevice(device);
        if (n == 0) {
            std::fprintf(stderr, "quarnel-cli: no COM number free for %s\n", port.c_str());
            return kExitUsage;
        }
        options.portEntry = "COM " + std::to_string(n);
    } else {
        std::fprintf(stderr, "quarnel-cli: a port is COM1..COM9, PC-Card or a device path\n");
        return kExitUsage;
    }

    platform::ClearLastPortError();
    CliJob job(options);
    const int status = job.Run(steps);
    if (status == kExitOk) return kExitOk;
    // After the system's own message: what the operating system said about the port.
    const platform::PortError osError = platform::LastPortError();
    if (osError.stage != platform::PortError::None) {
        std::fprintf(stderr, "%s\n", osError.Text().c_str());
        return kExitModem;
    }
    return status;
}
