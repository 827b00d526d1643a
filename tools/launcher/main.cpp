// quarnel-launch: starts the desktop program, first setting up what its installer
// used to (the user's installation folder and its "path" setting) when that is
// missing.
//
//   quarnel-launch [--setup-only] [ARGUMENTS...]
//
// --setup-only  sets up and says where, without starting the program.
#include "FirstStart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    bool setupOnly = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--setup-only") == 0) {
        setupOnly = true;
        first = 2;
    } else if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: quarnel-launch [--setup-only] [ARGUMENTS...]\n"
                    "Sets up the user's installation folder on the first start (boot images linked\n"
                    "in, the \"path\" setting written) and starts quarnel with the arguments.\n");
        return 0;
    }

    const std::string share = SharedDataFolder();
    const FirstStartResult r =
        share.empty() ? EnsureInstallation({}, UserInstallFolder()) : EnsureUserInstallation();
    if (!r.ok) std::fprintf(stderr, "quarnel-launch: %s\n", r.error.c_str());
    if (setupOnly) {
        if (!r.ok) return 1;
        std::printf("installation folder: %s%s\n", r.path.c_str(), r.created ? " (new)" : "");
        for (const std::string& name : r.linked)
            std::printf("linked: %s\n", name.c_str());
        return 0;
    }

    // The program checks its installation itself and says what is wrong, so it is
    // started even when the set-up failed.
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = ec ? std::string("quarnel") : (exe.parent_path() / "quarnel").string();
    // The program takes its icon from the folder it starts in: it starts in the folder
    // of its installed pictures, where quarnel.ico lies (as a shortcut's start folder
    // is set), whichever folder the desktop or the shell started us in. Where nothing
    // is installed (the build tree), the pictures lie beside the program.
    if (!ec) {
        std::error_code dirEc;
        const std::filesystem::path art = share.empty() ? std::filesystem::path() : std::filesystem::path(share) / "art";
        if (!art.empty() && std::filesystem::is_directory(art, dirEc))
            std::filesystem::current_path(art, ec);
        else
            std::filesystem::current_path(exe.parent_path(), ec);
    }
    std::vector<char*> args;
    args.push_back(const_cast<char*>(program.c_str()));
    for (int i = first; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::fprintf(stderr, "quarnel-launch: %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
