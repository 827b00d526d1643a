// quarnel-cli: the modem workflows of the desktop program without a window, for
// scripts, batch work and tests. One invocation prepares the modem once and runs
// its steps in order:
//
//   quarnel-cli [options] STEP [STEP...]
//
// Steps: detect | read-config FILE | write-config FILE | restore | firmware FILE |
//        inspect FILE | inspect VOLUME_A VOLUME_B
#include "CliJob.h"

#include "platform/Messages.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: quarnel-cli [options] STEP [STEP...]\n"
                 "steps, run in order on one prepared modem:\n"
                 "  detect                   detect the modem and show its model and serial number\n"
                 "  read-config FILE         save the modem's configuration as a data file\n"
                 "  write-config FILE        download the modem's entry of a data file (backup.rcf\n"
                 "                           in the installation folder protects the old one)\n"
                 "  restore                  write backup.rcf back into the modem\n"
                 "  firmware FILE            download a firmware file\n"
                 "  inspect FILE             list a data file (no modem needed)\n"
                 "  inspect VOLA VOLB        list a pair of volume images (no modem needed)\n"
                 "options:\n"
                 "  --port COMn|DEVICE       the modem's port (COM1); a device path is used as given\n"
                 "  --install DIR            installation folder: boot images, backup.rcf\n"
                 "  --rad N                  RAD number written with the configuration\n"
                 "  --model NAME             model of a modem that cannot tell it (RKA..RWD)\n"
                 "  --quiet                  no progress output\n");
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

bool ParseModel(const std::string& name, std::uint16_t& code) {
    static const char* const kNames[] = {"RKA", "RKB", "RKC", "RKD", "RLA", "RLB",
                                         "RLC", "RLD", "RWA", "RWB", "RWC", "RWD"};
    static const std::uint16_t kCodes[] = {0x3201, 0x3C01, 0x4601, 0x5A01, 0x3202, 0x3C02,
                                           0x4602, 0x5A02, 0x3204, 0x3C04, 0x4604, 0x5A04};
    for (int i = 0; i < 12; ++i)
        if (name == kNames[i]) {
            code = kCodes[i];
            return true;
        }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    CliOptions options;
    options.installPath = QUARNEL_DEFAULT_INSTALL_DIR;
    std::vector<CliStep> steps;
    std::string port = "COM1";

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quarnel-cli: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        auto operand = [&](const char* what) -> std::string {
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                std::fprintf(stderr, "quarnel-cli: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            port = value("a port");
        } else if (a == "--install") {
            options.installPath = value("a folder");
        } else if (a == "--rad") {
            long rad = 0;
            const char* text = value("a number");
            if (!ParseLong(text, rad)) {
                std::fprintf(stderr, "'%s' is not a valid integer value\n", text);
                return 2;
            }
            options.rad = rad;
        } else if (a == "--model") {
            std::uint16_t code = 0;
            const std::string name = value("a model name");
            if (!ParseModel(name, code)) {
                std::fprintf(stderr, "quarnel-cli: unknown model %s\n", name.c_str());
                return 2;
            }
            options.modelCode = code;
        } else if (a == "--quiet") {
            options.quiet = true;
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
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
        } else if (a == "inspect") {
            CliStep s{CliStep::Inspect, {operand("a file")}};
            // A second operand that is no step name: the volume-B image.
            if (i + 1 < argc && argv[i + 1][0] != '-' && std::strcmp(argv[i + 1], "detect") != 0 &&
                std::strcmp(argv[i + 1], "read-config") != 0 &&
                std::strcmp(argv[i + 1], "write-config") != 0 && std::strcmp(argv[i + 1], "restore") != 0 &&
                std::strcmp(argv[i + 1], "firmware") != 0 && std::strcmp(argv[i + 1], "inspect") != 0)
                s.args.push_back(argv[++i]);
            steps.push_back(s);
        } else {
            std::fprintf(stderr, "quarnel-cli: unknown argument %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    if (steps.empty()) {
        Usage();
        return 2;
    }

    if (port.size() == 4 && port.rfind("COM", 0) == 0 && port[3] >= '1' && port[3] <= '9') {
        options.portNumber = port[3] - '0';
    } else if (port.find('/') != std::string::npos) {
        options.portNumber = PortForDevice(port);
        if (options.portNumber == 0) {
            std::fprintf(stderr, "quarnel-cli: no COM number free for %s\n", port.c_str());
            return 2;
        }
    } else {
        std::fprintf(stderr, "quarnel-cli: a port is COM1..COM9 or a device path\n");
        return 2;
    }

    CliJob job(options);
    return job.Run(steps) == 0 ? 0 : 1;
}
