// Files written so that a crash never leaves a truncated file under the real name.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quarnel-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(AtomicFileTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
    const std::string path = (dir / "backup.rcf").string();
    ASSERT_TRUE(platform::WriteFileAtomically(path, "first, longer content"));
    ASSERT_TRUE(platform::WriteFileAtomically(path, std::string("sec\0nd", 6)));
    EXPECT_EQ(Slurp(path), std::string("sec\0nd", 6));
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor(path)));
    ASSERT_TRUE(platform::WriteFileAtomically(path, ""));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(AtomicFileTest, ALeftOverTemporaryFileIsReplacedNeverFollowed) {
    const std::string path = (dir / "backup.rcf").string();
    const std::string tmp = platform::TemporaryPathFor(path);
    { std::ofstream(tmp) << "half a backup from a crash"; }
    // A link in the temporary file's place must not make the write land elsewhere.
    const fs::path victim = dir / "victim";
    { std::ofstream(victim) << "keep me"; }
    ASSERT_TRUE(platform::WriteFileAtomically(path, "new"));
    EXPECT_EQ(Slurp(path), "new");
    EXPECT_FALSE(fs::exists(tmp));

    fs::create_symlink(victim, tmp);
    ASSERT_TRUE(platform::WriteFileAtomically(path, "newer"));
    EXPECT_EQ(Slurp(path), "newer");
    EXPECT_EQ(Slurp(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldFile) {
    std::string error;
    EXPECT_FALSE(platform::WriteFileAtomically((dir / "missing" / "backup.rcf").string(), "x", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(dir / "missing"));

    const std::string path = (dir / "backup.rcf").string();
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old"));
    if (::geteuid() != 0) { // root writes into read-only folders
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(platform::WriteFileAtomically(path, "new"));
        fs::permissions(dir, fs::perms::owner_all);
        EXPECT_EQ(Slurp(path), "old");
    }
    // A folder in the target's place: nothing is replaced, no temporary file stays.
    fs::create_directories(dir / "adir");
    EXPECT_FALSE(platform::WriteFileAtomically((dir / "adir").string(), "x"));
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor((dir / "adir").string())));
}

// A writer killed at random moments: the file under the real name is always one of
// the complete contents, never a piece of one.
TEST_F(AtomicFileTest, AKilledWriterNeverLeavesATruncatedFile) {
    const std::string path = (dir / "backup.rcf").string();
    const std::string a(1 << 20, 'a'), b(1 << 20 | 4096, 'b');
    ASSERT_TRUE(platform::WriteFileAtomically(path, a));
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                platform::WriteFileAtomically(path, i % 2 ? a : b);
        }
        ::usleep(static_cast<useconds_t>(3000 + round * 1700));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = Slurp(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
    // The next writer cleans up what the killed one left.
    ASSERT_TRUE(platform::WriteFileAtomically(path, "done"));
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor(path)));
}

} // namespace
