/*
 * Exercises the desktop layer, the mapping of fixed drive paths and the single-instance guard with
 * no user at the screen. Constructing a ScriptedDesktop, or a DesktopScope around a
 * HeadlessDesktop, redirects CurrentDesktop() until that object ends, so calls made through the
 * free function reach the object under inspection. The current desktop, the working folder and the
 * environment belong to the whole process; tests that change them put them back, by scope or by
 * hand.
 */
#include "platform/Desktop.h"
#include "platform/FixedPaths.h"
#include "platform/Messages.h"
#include "platform/ScriptedDesktop.h"
#include "platform/SingleInstance.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace platform;
namespace fs = std::filesystem;

namespace {

TEST(DesktopTest, FlagValuesAndDefaultAnswers) {
    // The flags are OR-ed into one word, with the button set in the lowest hex digit, the icon in
    // the next and the modality above: MB_YESNO | MB_ICONQUESTION is 0x24.
    EXPECT_EQ(MB_OK, 0u);
    EXPECT_EQ(MB_OKCANCEL, 1u);
    EXPECT_EQ(MB_YESNO, 4u);
    EXPECT_EQ(MB_ICONSTOP, 0x10u);
    EXPECT_EQ(MB_ICONHAND, 0x10u);
    EXPECT_EQ(MB_ICONQUESTION, 0x20u);
    EXPECT_EQ(MB_ICONEXCLAMATION, 0x30u);
    EXPECT_EQ(MB_SYSTEMMODAL, 0x1000u);
    EXPECT_EQ(IDOK, 1);
    EXPECT_EQ(IDCANCEL, 2);
    EXPECT_EQ(IDYES, 6);
    EXPECT_EQ(IDNO, 7);
    // The default is picked by position within the button set: for MB_YESNO the second button is
    // No, hence IDNO. MB_OK has a single button, so MB_DEFBUTTON3 points past the end and the
    // answer stays IDOK.
    const struct {
        unsigned flags;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_ICONSTOP, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_OK | MB_DEFBUTTON3, IDOK},
        {MB_ICONEXCLAMATION | MB_SYSTEMMODAL, IDOK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultAnswer(c.flags), c.answer) << c.flags;
}

TEST(DesktopTest, OsVersionFollowsTheEnvironment) {
    // win95 and win98 share a platform value and differ only in the minor version, 0 against 10,
    // so both fields are compared.
    const struct {
        const char* os;
        int platform;
        unsigned minor;
    } cases[] = {{"", kPlatformWindows9x, 0},
                 {"win95", kPlatformWindows9x, 0},
                 {"win98", kPlatformWindows9x, 10},
                 {"nt", kPlatformWindowsNT, 0},
                 {"other", kPlatformOther, 0}};
    for (const auto& c : cases) {
        // The variable changes with each row, so the rows pass only if GetOsVersion reads the
        // environment at every call.
        ScopedEnv env("QUARNEL_OS", c.os);
        OsVersion v = CurrentDesktop().GetOsVersion();
        EXPECT_EQ(v.platform, c.platform) << c.os;
        EXPECT_EQ(v.minor, c.minor) << c.os;
    }
}

TEST(DesktopTest, ScriptedDesktopRecordsAndAnswers) {
    Desktop* before = &CurrentDesktop();
    {
        ScriptedDesktop d;
        EXPECT_EQ(&CurrentDesktop(), &d);
        // Answers are used up in the order queued, one per box. IDCANCEL and IDNO are not the
        // defaults of the boxes that receive them, so a default answer cannot pass for a scripted
        // one.
        d.QueueAnswer(IDCANCEL);
        d.QueueAnswer(IDNO);
        EXPECT_EQ(CurrentDesktop().MessageBox("first", "Warning", MB_OKCANCEL | MB_ICONSTOP), IDCANCEL);
        EXPECT_EQ(CurrentDesktop().MessageBox("second", kNoCaption, MB_YESNO), IDNO);
        EXPECT_EQ(CurrentDesktop().MessageBox("third", "Error", MB_OK), IDOK) << "script used up: IDOK";
        // The queue is empty by now, so IDRETRY can only come from this handler, which decides by
        // the text of the box.
        d.OnBox([](const ScriptedDesktop::Box& b) { return b.text == "fourth" ? IDRETRY : 0; });
        EXPECT_EQ(CurrentDesktop().MessageBox("fourth", "Error", MB_RETRYCANCEL), IDRETRY);

        // Boxes shown from another thread are recorded too.
        std::thread t([] { CurrentDesktop().MessageBox("Serial error", "Error", MB_OK); });
        // Joining first makes sure the fifth box is recorded before the list is read.
        t.join();

        auto boxes = d.Boxes();
        ASSERT_EQ(boxes.size(), 5u);
        EXPECT_EQ(boxes[0].text, "first");
        EXPECT_EQ(boxes[0].caption, "Warning");
        EXPECT_EQ(boxes[0].flags, MB_OKCANCEL | MB_ICONSTOP);
        EXPECT_EQ(boxes[0].answer, IDCANCEL);
        EXPECT_FALSE(boxes[1].caption.has_value()) << "no caption given";
        EXPECT_EQ(d.LastBox().text, "Serial error");

        // One answer serves three dialogs: the first open takes it, and the second open and the
        // save come back as cancelled.
        d.QueueOpenAnswer(std::string("/data/net.rcf"));
        FileDialogOptions o;
        o.filter = "Norvane Data File (*.rcf)|*.rcf";
        o.initialDir = "/data";
        EXPECT_EQ(CurrentDesktop().OpenFileDialog(o), std::optional<std::string>("/data/net.rcf"));
        EXPECT_EQ(CurrentDesktop().OpenFileDialog(o), std::nullopt) << "nothing scripted: cancelled";
        EXPECT_EQ(CurrentDesktop().SaveFileDialog(o), std::nullopt);
        // Cancelled dialogs are recorded too, so index 2 is the save.
        ASSERT_EQ(d.Dialogs().size(), 3u);
        EXPECT_EQ(d.Dialogs()[0].options.initialDir, "/data");
        EXPECT_TRUE(d.Dialogs()[2].save);

        CurrentDesktop().MessageBeep(MB_ICONEXCLAMATION);
        CurrentDesktop().SetBusyCursor(true);
        EXPECT_TRUE(d.BusyCursor());
        CurrentDesktop().SetBusyCursor(false);
        EXPECT_EQ(d.Beeps(), std::vector<unsigned>{MB_ICONEXCLAMATION});
        // Both changes are kept in order, although the cursor ends as it began.
        EXPECT_EQ(d.CursorChanges(), (std::vector<bool>{true, false}));

        d.SetOsVersion(OsVersion{kPlatformWindowsNT, 4, 0});
        EXPECT_EQ(CurrentDesktop().GetOsVersion().platform, kPlatformWindowsNT);
        d.Clear();
        EXPECT_EQ(d.BoxCount(), 0u);
    }
    EXPECT_EQ(&CurrentDesktop(), before) << "the previous desktop is back";
}

TEST(DesktopTest, HeadlessAnswersTheDefaultButton) {
    HeadlessDesktop h;
    // Declared after h, the scope ends before it, so CurrentDesktop() is switched back while h
    // still exists.
    DesktopScope scope(h);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CurrentDesktop().MessageBox("Finished", "Information", MB_OK), IDOK);
    EXPECT_EQ(CurrentDesktop().MessageBox("Restore?", kNoCaption, MB_YESNO | MB_DEFBUTTON2), IDNO);
    std::string err = testing::internal::GetCapturedStderr();
    // A box becomes text on stderr, with the caption in brackets ahead of the message.
    EXPECT_NE(err.find("[Information] Finished"), std::string::npos);
    EXPECT_NE(err.find("Restore?"), std::string::npos);
    EXPECT_EQ(h.OpenFileDialog({}), std::nullopt);
}

TEST(DesktopTest, FoldersAndFileDeletion) {
    ScriptedDesktop d;
    char tmpl[] = "/tmp/quarnel-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Later tests share the working folder, so the starting one is kept and restored before dir is
    // removed.
    std::string start = d.CurrentFolder();
    ASSERT_TRUE(d.SetCurrentFolder(dir));
    // Both sides are resolved because /tmp may be a symbolic link, in which case the two spellings
    // would differ.
    EXPECT_EQ(fs::canonical(d.CurrentFolder()), fs::canonical(dir));
    EXPECT_FALSE(d.SetCurrentFolder(dir + "/missing"));
    std::ofstream(dir + "/backup.rcf") << "x";
    EXPECT_TRUE(d.DeleteFile("backup.rcf")) << "relative to the current folder";
    EXPECT_FALSE(fs::exists(dir + "/backup.rcf"));
    EXPECT_FALSE(d.DeleteFile("backup.rcf"));
    fs::create_directory(dir + "/sub");
    EXPECT_FALSE(d.DeleteFile("sub")) << "folders are not deleted";
    ASSERT_TRUE(d.SetCurrentFolder(start));
    fs::remove_all(dir);
}

TEST(FixedPathsTest, MapsIntoAPrivateFolder) {
    std::string jar = MapFixedPath("C:\\Temp\\JarFile.bin");
    ASSERT_FALSE(jar.empty());
    std::string folder = PrivateFolder();
    // The drive letter becomes a folder of its own and backslashes become slashes. A lower-case
    // drive letter leads to the same file.
    EXPECT_EQ(jar, folder + "/C/Temp/JarFile.bin");
    EXPECT_EQ(MapFixedPath("c:\\Temp\\JarFile.bin"), jar);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // directory check.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_directory(folder + "/C/Temp")) << "the folder of the file exists";
    std::ofstream(jar) << "header";
    EXPECT_TRUE(fs::exists(jar));
    // Refused forms include a path without a drive letter, one that names no file, "." or ".." as
    // a component, a doubled separator and a digit as the drive.
    for (const char* bad : {"", "Temp\\JarFile.bin", "C:", "C:\\", "C:\\..\\etc\\passwd", "C:\\Temp\\.\\x",
                            "C:\\Temp\\\\x", "1:\\x", "C:\\Temp\\"})
        EXPECT_EQ(MapFixedPath(bad), "") << bad;
}

TEST(SingleInstanceTest, SecondStartSignalsTheFirst) {
    char tmpl[] = "/tmp/quarnel-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ASSERT_EQ(::chmod(tmpl, 0700), 0);
    ScopedEnv xdg("XDG_RUNTIME_DIR", tmpl);
    EXPECT_EQ(SingleInstance::RuntimeDir(), std::string(tmpl) + "/quarnel");
    {
        SingleInstance first("QuarnelInstance");
        ASSERT_TRUE(first.Acquire());
        int activations = 0;
        first.SetActivateHandler([&] { ++activations; });

        SingleInstance second("QuarnelInstance");
        EXPECT_FALSE(second.Acquire()) << "the first start holds the instance";
        EXPECT_TRUE(second.SignalRunning());
        // The handler runs from ProcessMessages on this thread, not at the moment of the signal.
        // The loop polls up to 200 times at 10 ms, so a lost signal fails after about two seconds
        // instead of hanging.
        for (int i = 0; i < 200 && activations == 0; ++i) {
            ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(activations, 1);

        SingleInstance other("OtherInstance");
        EXPECT_TRUE(other.Acquire()) << "names are separate";
        // The name becomes part of a file name in the runtime folder, so one that climbs out of it
        // is refused.
        SingleInstance bad("../x");
        EXPECT_FALSE(bad.Acquire());
    }
    {
        SingleInstance again("QuarnelInstance");
        EXPECT_TRUE(again.Acquire()) << "free again after the first copy ended";
        SingleInstance late("QuarnelInstance");
        EXPECT_FALSE(late.Acquire());
        // No handler is set and no messages are processed in this block, so true means the signal
        // was sent, not that it was acted on.
        EXPECT_TRUE(late.SignalRunning());
    }
    EXPECT_FALSE(fs::exists(std::string(tmpl) + "/quarnel/QuarnelInstance.sock"))
        << "the socket goes with its copy";
    fs::remove_all(tmpl);
}

TEST(SingleInstanceTest, RefusesAnUnsafeRuntimeFolder) {
    char tmpl[] = "/tmp/quarnel-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string open = std::string(tmpl) + "/quarnel-" + std::to_string(::geteuid());
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // mkdir applies the umask, which would turn 0777 into 0755 under 022; chmod sets the full
    // mode.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ScopedEnv xdg("XDG_RUNTIME_DIR", "");
    ScopedEnv tmp("TMPDIR", tmpl);
    EXPECT_EQ(SingleInstance::RuntimeDir(), "") << "a folder others may enter is not used";
    SingleInstance s("QuarnelInstance");
    // Without a runtime folder Acquire fails; it does not report the instance as held.
    EXPECT_FALSE(s.Acquire());
    fs::remove_all(tmpl);
}

} // namespace
