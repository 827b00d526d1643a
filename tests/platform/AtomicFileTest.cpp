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

#include <cerrno>
#include <vector>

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

// Takes the system's steps and records each one; the step named in `fail` fails
// without being taken.
class RecordedSteps : public platform::AtomicWriteSteps {
public:
    bool Write(FileHandle file, std::string_view bytes) override {
        return Take("write", [&] { return platform::SystemAtomicWriteSteps().Write(file, bytes); });
    }
    bool SyncFile(FileHandle file) override {
        return Take("sync file", [&] { return platform::SystemAtomicWriteSteps().SyncFile(file); });
    }
    bool Rename(const std::string& from, const std::string& to) override {
        renamed = {from, to};
        return Take("rename", [&] { return platform::SystemAtomicWriteSteps().Rename(from, to); });
    }
    bool SyncFolder(const std::string& folder) override {
        syncedFolder = folder;
        return Take("sync folder", [&] { return platform::SystemAtomicWriteSteps().SyncFolder(folder); });
    }

    std::string fail;
    std::vector<std::string> steps;
    std::pair<std::string, std::string> renamed;
    std::string syncedFolder;

private:
    template <typename F> bool Take(const char* step, F f) {
        steps.push_back(step);
        if (fail == step) {
            errno = EIO;
            return false;
        }
        return f();
    }
};

// The file is synced before it is renamed over the target, and the folder after:
// a power failure at any point then leaves the old file or the whole new one.
TEST_F(AtomicFileTest, SyncsTheFileBeforeTheRenameAndTheFolderAfter) {
    const std::string path = (dir / "backup.rcf").string();
    const std::vector<std::string> all = {"write", "sync file", "rename", "sync folder"};
    struct Case {
        const char* fail;
        bool written;
        std::vector<std::string> steps;
    } cases[] = {
        {"", true, all},
        {"write", false, {"write"}},
        {"sync file", false, {"write", "sync file"}},
        {"rename", false, {"write", "sync file", "rename"}},
        // A folder that cannot be synced: the file is in place already.
        {"sync folder", true, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        ASSERT_TRUE(platform::WriteFileAtomically(path, "old"));
        RecordedSteps steps;
        steps.fail = c.fail;
        platform::SetAtomicWriteStepsForTesting(&steps);
        std::string error;
        const bool written = platform::WriteFileAtomically(path, "new content", &error);
        platform::SetAtomicWriteStepsForTesting(nullptr);
        EXPECT_EQ(written, c.written) << error;
        EXPECT_EQ(steps.steps, c.steps);
        EXPECT_EQ(Slurp(path), c.written ? "new content" : "old");
        EXPECT_FALSE(fs::exists(platform::TemporaryPathFor(path)));
        if (c.steps.size() > 2) {
            EXPECT_EQ(steps.renamed.first, platform::TemporaryPathFor(path));
            EXPECT_EQ(steps.renamed.second, path);
        }
        if (c.steps.size() == 4) {
            EXPECT_EQ(fs::path(steps.syncedFolder), dir);
        }
    }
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
