// The program's start-up as real processes: one running copy, a second start that
// brings it to the front and ends without a window, and a missing icon file.
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using apptest::TempRegistry;

namespace {

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry.Install("/opt/quarnel/");
        work = registry.Dir() / "work";
        runtime = registry.Dir() / "run";
        fs::create_directories(work);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::copy_file(fs::path(QUARNEL_TEST_SOURCE_DIR) / "tools/quarnel/art/quarnel.ico", work / "quarnel.ico");
    }
    void Start(QProcess& p, const char* program, bool minimize = false) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUARNEL_REGISTRY", QString::fromStdString(registry.File().string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        env.insert("QUARNEL_ART_DIR", QString::fromUtf8(QUARNEL_TEST_SOURCE_DIR) + "/tools/quarnel/art");
        if (minimize) env.insert("QUARNEL_PROBE_MINIMIZE", "1");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QString::fromStdString(work.string()));
        p.start(program, {});
        ASSERT_TRUE(p.waitForStarted(5000));
    }
    // Reads standard output until a line starting with `prefix` arrives.
    static std::string WaitForLine(QProcess& p, const char* prefix, int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            while (p.canReadLine()) {
                std::string line = p.readLine().trimmed().toStdString();
                if (line.rfind(prefix, 0) == 0) return line;
            }
            if (p.state() == QProcess::NotRunning) break;
            p.waitForReadyRead(100);
        }
        return {};
    }
    static void Stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();
        if (!p.waitForFinished(3000)) {
            p.kill();
            p.waitForFinished(3000);
        }
    }

    TempRegistry registry;
    fs::path work, runtime;
};

TEST_F(EntryTest, SecondStartBringsTheFirstToTheFrontAndEnds) {
    QProcess first;
    QElapsedTimer started;
    started.start();
    Start(first, QUARNEL_ENTRY_PROBE, /*minimize=*/true);
    // The splash stays for three seconds before the main window comes; then the main
    // window is the only one on the screen, the dialogs wait hidden and the icon is set.
    ASSERT_EQ(WaitForLine(first, "windows", 60000), "windows visible=1 dialogs=1 icon=1")
        << first.readAllStandardError().toStdString();
    EXPECT_GE(started.elapsed(), 3000);
    ASSERT_EQ(WaitForLine(first, "shown", 60000), "shown minimized=1") << first.readAllStandardError().toStdString();

    QProcess second;
    Start(second, QUARNEL_PROGRAM);
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(second.readAllStandardError().isEmpty());

    EXPECT_EQ(WaitForLine(first, "activated", 60000), "activated minimized=0 visible=1");
    EXPECT_TRUE(first.waitForFinished(30000));
    Stop(first);
}

// Runtime folders that others can enter: the lock is never put there. The user is told in a box
// that names the folder, and the program starts without the lock.
TEST_F(EntryTest, AnUnsafeLockFolderIsNamedInABox) {
    const fs::path tmp = registry.Dir() / "tmp";
    const fs::path fallback = tmp / ("quarnel-" + std::to_string(::geteuid()));
    fs::create_directories(fallback);
    fs::permissions(runtime, fs::perms::all);
    fs::permissions(fallback, fs::perms::all);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    QProcess p;
    Start(p, QUARNEL_ENTRY_PROBE);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(WaitForLine(p, "shown", 60000), "shown minimized=0") << p.readAllStandardError().toStdString();
    Stop(p);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find("[Warning] The folder " + fallback.string() + " cannot hold the lock"), std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(fallback / "QuarnelInstance.lock"));
    EXPECT_FALSE(fs::exists(runtime / "quarnel"));
}

// An icon file that is missing or not an icon: the exception box, then the program
// ends without a message loop.
TEST_F(EntryTest, AnIconFileThatCannotBeLoadedIsShownAndTheProgramEnds) {
    struct Case {
        const char* name;
        const char* bytes; // null: no file
        const char* box;
    } cases[] = {
        {"missing", nullptr, "[Quarnel] Cannot open file"},
        {"garbage", "\0\0\1\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
         "[Quarnel] Invalid icon file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / "quarnel.ico");
        if (c.bytes) std::ofstream(work / "quarnel.ico", std::ios::binary).write(c.bytes, 22);
        QProcess p;
        Start(p, QUARNEL_ENTRY_PROBE);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const std::string out = p.readAllStandardOutput().toStdString();
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_EQ(out.find("shown"), std::string::npos) << "no message loop, no window";
        EXPECT_NE(err.find(c.box), std::string::npos) << err;
        EXPECT_NE(err.find("quarnel.ico"), std::string::npos) << err;
    }
}

// Start-ups that end at the message loop after their box, without showing the window.
TEST_F(EntryTest, StartUpsThatEndAfterTheirBox) {
    struct Case {
        const char* name;
        const char* os; // QUARNEL_OS
        bool settings;
        const char* box;
    } cases[] = {
        {"missing settings", "win95", false, "[Error] Error reading registry values. Please reinstall Quarnel"},
        {"unsupported OS", "other", true, "[Error] This OS is not supported by Quarnel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(registry.File());
        if (c.settings) registry.Install("/opt/quarnel/");
        ::setenv("QUARNEL_OS", c.os, 1);
        QProcess p;
        Start(p, QUARNEL_ENTRY_PROBE);
        ::unsetenv("QUARNEL_OS");
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_NE(err.find(c.box), std::string::npos) << err;
        EXPECT_EQ(p.readAllStandardOutput().toStdString().find("shown"), std::string::npos);
    }
}

} // namespace
