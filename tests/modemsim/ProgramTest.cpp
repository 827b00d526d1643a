// The quarnel-modemsim program: prints and links the line, serves it, and ends
// cleanly on a termination signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestLine.h"

using namespace std::chrono_literals;
using modemsim_test::Bytes;
using modemsim_test::Packet;
using modemsim_test::TestLine;

// posix_spawn takes the environment as an argument, and passing this one lets the program inherit
// the test's variables.
extern char** environ;

namespace {

// Starts the program with its standard output on a pipe.
pid_t Spawn(const std::vector<std::string>& args, int& outFd) {
    // On success the caller owns the read end through outFd and must close it, even when the
    // returned pid is -1. If the pipe itself fails, outFd is left untouched.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    std::string program = QUARNEL_MODEMSIM_PROGRAM;
    argv.push_back(program.data());
    // argv needs writable char pointers, so the strings are copied and the copy has to outlive the
    // posix_spawn call.
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    outFd = pipeFds[0];
    return pid;
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe. End of file or a
    // read error also ends the line, so a program that dies early gives an empty string, not a
    // hang.
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

int WaitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by an unhandled signal gives -1, so the later check for 0 after SIGTERM shows that the
    // program ended by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(Program, ServesTheLineThroughItsLinkAndStopsOnSignal) {
    const auto dir = std::filesystem::temp_directory_path() / ("modemsim-prog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string link = (dir / "modem").string();
    int out = -1;
    const pid_t pid = Spawn({"--mode", "service", "--model", "RWM90", "--link", link}, out);
    ASSERT_GT(pid, 0);
    const std::string device = ReadLine(out);
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);
    {
        TestLine line(link, 19200);
        line.Write(Packet("QRMH:"));
        EXPECT_EQ(line.Read(15), Packet("QARWM90:"));
        // Switched off and on, the modem comes up in its boot loader.
        ::kill(pid, SIGUSR1);
        Bytes ack;
        // The signal takes effect at some later moment, so the sync is repeated, up to 50 tries of
        // 200 ms or about 10 seconds.
        for (int i = 0; i < 50 && ack.empty(); ++i) {
            line.Write({0xFE, 0xFB});
            ack = line.Read(3, 200ms);
        }
        EXPECT_EQ(ack, (Bytes{0xFE, 0xFB, 0x00}));
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    // symlink_status does not follow the link, so a link left dangling would still be noticed
    // here.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    ::close(out);
    std::filesystem::remove_all(dir);
}

TEST(Program, RefusesBadArguments) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--mode", "sleepy"}, {"--drop-rate", "2"}, {"--serial", "1/2"}, {"--nak"}, {"--frobnicate"}}) {
        int out = -1;
        const pid_t pid = Spawn(args, out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitExit(pid), 2) << args[0];
        ::close(out);
    }
}
