/*
 * Exercises SettingsStore against a real file in a temporary directory, covering lookup, writing,
 * deletion and failure. The fixture gives each test a fresh directory and names a path in it
 * through QUARNEL_REGISTRY, so stores are created only after SetUp has run. Tests seed the file
 * with WriteFile or leave it absent, then open a key before reading or writing values. Several
 * tests use a second store on the same file to show that changes reach the file itself.
 */
#include "platform/Settings.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace platform;
namespace fs = std::filesystem;

namespace {

const char* kKey = "Software\\Hadrel\\Quarnel\\2.0";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array, not
        // a pointer to a literal.
        char tmpl[] = "/tmp/quarnel-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir / "registry.ini";
        env = std::make_unique<ScopedEnv>("QUARNEL_REGISTRY", file.string());
    }
    void TearDown() override {
        env.reset();
        fs::remove_all(dir);
    }
    // The stream is a temporary, so the text is flushed and the file closed before the next
    // statement opens a store.
    void WriteFile(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    std::string ReadFile() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir, file;
    std::unique_ptr<ScopedEnv> env;
};

TEST_F(SettingsTest, MissingFileHasNoKeys) {
    SettingsStore s;
    EXPECT_EQ(SettingsStore::StorePath(), file.string());
    EXPECT_FALSE(s.OpenKey(kKey, false));
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.ReadString("path"), "");
    EXPECT_FALSE(fs::exists(file)) << "opening never creates unless asked";
    EXPECT_THROW(s.WriteString("path", "x"), RegistryException);
}

TEST_F(SettingsTest, UnreadableFileHasNoKeys) {
    fs::create_directory(file); // a directory where the file should be
    SettingsStore s;
    EXPECT_FALSE(s.OpenKey(kKey, false));
    EXPECT_FALSE(s.OpenKey(kKey, true));
    EXPECT_FALSE(SettingsStore::KeyExists(kKey));
}

TEST_F(SettingsTest, ReadsHandWrittenFile) {
    WriteFile("; installed\r\n[Software\\Hadrel\\Quarnel\\2.0]\r\npath=C:\\Quarnel\\\r\n"
              "loadpath_rcf = D:\\Data\\ \r\n\r\n[Software\\Hadrel\\Quarnel\\2.0\\Ports]\nCOM1=/dev/ttyUSB0\n"
              "garbage line\n=nameless\n");
    SettingsStore s;
    ASSERT_TRUE(s.OpenKey("software\\hadrel\\QUARNEL\\2.0", false)) << "key names ignore case";
    EXPECT_EQ(s.ReadString("path"), "C:\\Quarnel\\");
    EXPECT_EQ(s.ReadString("PATH"), "C:\\Quarnel\\");
    // The space before '=' is not part of the name, but the spaces on both sides of the value
    // stay; the carriage return does not.
    EXPECT_EQ(s.ReadString("loadpath_rcf"), " D:\\Data\\ ") << "the value is kept as it stands";
    EXPECT_EQ(s.ReadString("loadpath_fla"), "") << "a missing value reads as empty";
    EXPECT_FALSE(s.ValueExists("loadpath_fla"));
    ASSERT_TRUE(s.OpenKey(kKey + std::string("\\Ports"), false));
    EXPECT_EQ(s.ReadString("COM1"), "/dev/ttyUSB0");
    EXPECT_FALSE(s.OpenKey("Software\\Hadrel\\Quarnel\\3.0", false));
    EXPECT_FALSE(s.OpenKey("Software\\Hadrel\\Quar", false)) << "names are whole";
    ASSERT_TRUE(s.OpenKey("Software\\Hadrel", false)) << "a key holding only other keys exists";
    EXPECT_EQ(s.ReadString("path"), "");
    // The open key has no section of its own in the file yet, only deeper ones.
    s.WriteString("note", "x");
    SettingsStore t;
    ASSERT_TRUE(t.OpenKey("Software\\Hadrel", false));
    EXPECT_EQ(t.ReadString("note"), "x");
    ASSERT_TRUE(t.OpenKey(kKey, false));
    EXPECT_EQ(t.ReadString("path"), "C:\\Quarnel\\") << "the rest is kept";
}

TEST_F(SettingsTest, WritesRoundTripAndKeepTheRest) {
    WriteFile("[Other]\nkeep=1\n");
    SettingsStore s;
    ASSERT_TRUE(s.OpenKey(kKey, true));
    s.WriteString("MsgBox", "show");
    s.WriteString("loadpath_fla", "C:\\Firmware\\");
    // Same name in another case: it must replace "show", not add a second value.
    s.WriteString("msgbox", "hide");
    SettingsStore t;
    ASSERT_TRUE(t.OpenKey(kKey, false));
    EXPECT_EQ(t.ReadString("MsgBox"), "hide");
    EXPECT_EQ(t.ReadString("loadpath_fla"), "C:\\Firmware\\");
    EXPECT_TRUE(t.DeleteValue("loadpath_fla"));
    // The deletion went through t, so s must not answer from a copy taken when it wrote the value.
    EXPECT_EQ(s.ReadString("loadpath_fla"), "");
    ASSERT_TRUE(t.OpenKey("Other", false));
    EXPECT_EQ(t.ReadString("keep"), "1");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path(), file) << "no temporary file is left behind";
}

TEST_F(SettingsTest, FailedWriteThrowsWithTheValueName) {
    WriteFile("[Software\\Hadrel\\Quarnel\\2.0]\npath=/opt/q/\n");
    SettingsStore s;
    ASSERT_TRUE(s.OpenKey(kKey, false));
    try {
        // Values take one line each in the file, so a line break inside one cannot be stored and
        // is refused.
        s.WriteString("WarnMsgBox", "two\nlines");
        FAIL() << "no exception";
    } catch (const RegistryException& e) {
        EXPECT_STREQ(e.what(), "Failed to set data for 'WarnMsgBox'");
    }
    // The store goes away under an open key.
    fs::remove_all(dir);
    // The key is still open, but the directory is gone; the write must fail without creating the
    // file again.
    try {
        s.WriteString("MsgBox", "hide");
        FAIL() << "no exception";
    } catch (const RegistryException& e) {
        EXPECT_STREQ(e.what(), "Failed to set data for 'MsgBox'");
    }
    EXPECT_FALSE(fs::exists(file));
    s.CloseKey();
    EXPECT_THROW(s.WriteString("MsgBox", "hide"), RegistryException);
}

} // namespace
