// quarnel-cli killed (as by a crash or a power cut of the computer) at the moment it
// starts writing backup.rcf: under the real name there is never a piece of a backup,
// the modem still holds its configuration, and the next download goes on as if the
// killed one had never begun (the temporary file it left is replaced, not taken).
#include "BuildDir.h"
#include "ModemFiles.h"
#include "ProgramRun.h"
#include "Simulator.h"
#include "UnpacedLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/inotify.h>

namespace {

namespace fs = std::filesystem;

using quarneltest::DataDir;
using quarneltest::Slurp;

class HostCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-crash-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "sample.rcf"})
            fs::copy_file(fs::path(DataDir()) / f, dir_ / f);
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
        modemsim::SimOptions o;
        o.eraseMs = 50;
        o.restartIdleMs = 300;
        sim_ = std::make_unique<modemsim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        quarneltest::AgreeOnTheLines({sim_.get()});
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
        quarneltest::ForgetTheLines();
        fs::remove_all(dir_);
    }
    std::vector<std::string> Cli(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {QUARNEL_CLI_PROGRAM, "--quiet", "--port", sim_->SlavePath(), "--install", dir_.string()});
        return args;
    }
    // The modem switched off and on, as the program asks after a failure.
    void PowerCycle() { sim_->PowerCycle(); }

    // Starts the program and kills it the moment a file whose name begins with
    // `prefix` appears in the installation folder. False when the program ended
    // before that.
    bool KillWhenCreated(const std::vector<std::string>& args, const std::string& prefix) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
        const pid_t pid = StartQuietly(args);
        bool seen = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen && std::chrono::steady_clock::now() < end) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    ::close(watch);
                    return false;
                }
                continue;
            }
            alignas(inotify_event) char buf[4096];
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0) seen = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(watch);
        return seen;
    }

    fs::path dir_;
    std::unique_ptr<modemsim::Simulator> sim_;
};

TEST_F(HostCrashTest, KilledAsTheBackupIsWrittenLeavesNoPieceOfABackupAndTheNextDownloadGoesOn) {
    // What the backup of this modem holds: its configuration as read-config saves it.
    PowerCycle();
    const ProgramRun own = RunProgram(Cli({"read-config", (dir_ / "own.rcf").string()}));
    ASSERT_EQ(own.status, 0) << own.out << own.err;
    const std::string old = Slurp(dir_ / "own.rcf");
    ASSERT_FALSE(old.empty());
    const auto volumeA = sim_->VolumeA();
    const auto volumeB = sim_->VolumeB();

    PowerCycle();
    const auto download = Cli({"--rad", "2345678", "write-config", (dir_ / "sample.rcf").string()});
    ASSERT_TRUE(KillWhenCreated(download, "backup.rcf")) << "the program never began a backup";
    // Either no backup at all, or the whole of the old configuration.
    if (fs::exists(dir_ / "backup.rcf")) {
        EXPECT_EQ(Slurp(dir_ / "backup.rcf"), old);
    }
    // Nothing was written into the modem yet.
    EXPECT_EQ(sim_->VolumeA(), volumeA);
    EXPECT_EQ(sim_->VolumeB(), volumeB);

    // The next run: a complete backup left behind is restored first; then the download.
    PowerCycle();
    if (fs::exists(dir_ / "backup.rcf")) {
        const ProgramRun restore = RunProgram(Cli({"restore"}));
        ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
        PowerCycle();
    }
    const ProgramRun again = RunProgram(download);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_FALSE(fs::exists(dir_ / "backup.rcf"));
    EXPECT_FALSE(fs::exists(dir_ / "backup.rcf.tmp")) << "the leftover temporary file was not replaced";
    EXPECT_NE(sim_->VolumeA(), volumeA);
}

} // namespace
