// The first start of an installed program: the user's own installation folder with
// the boot images linked in, and "path" in the settings; nothing changed when the
// user is set up already.
#include "FirstStart.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs EnsureInstallation inside a temporary tree: share/images holds the files to link, and the
// user's folder and the settings file lie beside it. QUARNEL_REGISTRY sends the settings into that
// tree, so SetUp sets it before anything reads them. Each image file contains its own name, which
// lets a test tell through a link which file it reaches. Path() then reads back what the call
// stored.
class FirstStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-firststart-" + std::to_string(::getpid()));
        // The folder name has just the process id in it, so tests run in one process share it;
        // clearing it first gives each an empty tree.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "share" / "images");
        for (const std::string& name : BootImageNames())
            std::ofstream(dir_ / "share" / "images" / name) << name;
        ::setenv("QUARNEL_REGISTRY", (dir_ / "config" / "registry.ini").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path() {
        platform::SettingsStore s;
        return s.OpenKey("Software\\Hadrel\\Quarnel\\2.0", false) ? s.ReadString("path") : "";
    }
    fs::path dir_;
};

TEST_F(FirstStartTest, SetsUpOnceAndLeavesItThen) {
    const std::string folder = (dir_ / "home" / "Quarnel").string();
    // A maker's image put in by hand is kept.
    fs::create_directories(folder);
    std::ofstream(folder + "/BOOTSER.RAM") << "maker";

    const FirstStartResult r = EnsureInstallation((dir_ / "share" / "images").string(), folder);
    ASSERT_TRUE(r.ok) << r.error;
    // True although the test made the folder itself: it tells that the installation was set up,
    // not that the directory was new.
    EXPECT_TRUE(r.created);
    EXPECT_EQ(r.path, folder + "/");
    EXPECT_EQ(Path(), folder + "/");
    EXPECT_EQ(r.linked, (std::vector<std::string>{"DSYSTSER.RAM", "BOOTPCM.RAM", "DSYSTPCM.RAM"}));
    EXPECT_FALSE(fs::is_symlink(folder + "/BOOTSER.RAM"));
    EXPECT_TRUE(fs::is_symlink(folder + "/DSYSTSER.RAM"));
    std::string text;
    std::ifstream(folder + "/DSYSTSER.RAM") >> text;
    EXPECT_EQ(text, "DSYSTSER.RAM");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. The folder existed before the call, so the call has to
    // set the owner-only mode on it as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(::access(folder.c_str(), W_OK), 0);

    // Set up already: nothing is touched, even with another folder offered.
    fs::remove(folder + "/DSYSTSER.RAM");
    const FirstStartResult again =
        EnsureInstallation((dir_ / "share" / "images").string(), (dir_ / "x").string());
    ASSERT_TRUE(again.ok);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.path, folder + "/");
    EXPECT_FALSE(fs::exists(folder + "/DSYSTSER.RAM"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(FirstStartTest, AFolderThatCannotBeMadeIsNamed) {
    // A regular file as the parent makes creating the folder fail even for root, which permissions
    // would not.
    std::ofstream(dir_ / "file") << "in the way";
    const std::string folder = (dir_ / "file" / "Quarnel").string();
    const FirstStartResult r = EnsureInstallation((dir_ / "share" / "images").string(), folder);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(folder + ": ", 0), 0u) << r.error;
    EXPECT_EQ(Path(), "");
}

TEST_F(FirstStartTest, TheUsersFolderFollowsTheDataHome) {
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // Copied, because the pointer from getenv may not outlive the setenv calls below; oldData
    // itself is later just compared with null.
    const std::string saved = oldData ? oldData : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(UserInstallFolder(), "/srv/data/Hadrel/Quarnel");
    ::setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored
    ::setenv("HOME", "/home/tech", 1);
    EXPECT_EQ(UserInstallFolder(), "/home/tech/.local/share/Hadrel/Quarnel");
    ::setenv("HOME", home.c_str(), 1);
    if (oldData)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
