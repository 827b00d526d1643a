// The Windows backends against the real system (run under Wine in CI): settings in
// the registry, the version the system reports and the port list that follows from
// it, atomic file writes, and a second open of a comm port.
#include "FakeFormControls.h"

#include "app/QuarnelFormCore.h"
#include "platform/AtomicFile.h"
#include "platform/CommPort.h"
#include "platform/Desktop.h"
#include "platform/Messages.h"
#include "platform/PrivateFile.h"
#include "platform/ScriptedDesktop.h"
#include "platform/Settings.h"
#include "rpzdrv32/rpzdrv32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTestKey = "Software\\Hadrel\\Quarnel\\2.0\\WindowsTest";

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey); }
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey); }
};

} // namespace

// Values land in the registry as text (REG_SZ) under the current user, where the
// system's own tools see them; opening never creates unless asked.
TEST_F(RegistryTest, ValuesAreRegistryTextUnderTheCurrentUser) {
    platform::SettingsStore store;
    EXPECT_FALSE(store.OpenKey(kTestKey, false));
    EXPECT_FALSE(platform::SettingsStore::KeyExists(kTestKey));
    ASSERT_TRUE(store.OpenKey(kTestKey, true));
    store.WriteString("path", "C:\\Quarnel\\");
    store.WriteString("empty", "");
    EXPECT_EQ(store.ReadString("PATH"), "C:\\Quarnel\\") << "names compare without regard to case";
    EXPECT_TRUE(store.ValueExists("empty"));
    EXPECT_FALSE(store.ValueExists("missing"));
    EXPECT_EQ(store.ReadString("missing"), "");

    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &h), ERROR_SUCCESS);
    char buf[64] = {};
    DWORD size = sizeof buf;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(h, "path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(buf, "C:\\Quarnel\\");

    EXPECT_TRUE(store.DeleteValue("empty"));
    EXPECT_FALSE(store.ValueExists("empty"));
    EXPECT_TRUE(platform::SettingsStore::KeyExists(std::string("\\") + kTestKey + "\\"));
}

// A write that cannot be done throws the platform's exception with the system's text.
TEST_F(RegistryTest, AFailedWriteThrowsTheRegistryText) {
    platform::SettingsStore store;
    EXPECT_THROW(store.WriteString("x", "1"), platform::RegistryException) << "no key open";
    ASSERT_TRUE(store.OpenKey(kTestKey, true));
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
    RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    try {
        store.WriteString("loadpath_rcf", "C:\\Data\\");
        FAIL() << "a write into a key that is gone succeeded";
    } catch (const platform::RegistryException& e) {
        EXPECT_STREQ(e.what(), "Failed to set data for 'loadpath_rcf'");
    }
    EXPECT_EQ(store.ReadString("loadpath_rcf"), "");
}

// Text outside every code page (a user folder C:\Users\Łukasz\, a name of the Greek
// and Chinese scripts) and a value that grows when turned into UTF-8 (three bytes
// for each of its UTF-16 units) come back as they went in, and the system's wide
// view holds the same letters.
TEST_F(RegistryTest, TextOutsideTheCodePageAndValuesThatGrowInUtf8) {
    platform::SettingsStore store;
    ASSERT_TRUE(store.OpenKey(kTestKey, true));
    const std::string folder = "C:\\Users\\\u0141ukasz\\AppData\\Local\\Quarnel\\";
    std::string grows;
    for (int i = 0; i < 700; ++i) grows += "\u20ac";
    const struct {
        const char* name;
        std::string text;
        std::wstring wide;
    } cases[] = {
        {"path", folder, L"C:\\Users\\\u0141ukasz\\AppData\\Local\\Quarnel\\"},
        {"loadpath_rcf", "D:\\\u039c\u03bf\u03bd\u03c4\u03ad\u03bb\u03b1\\\u8c03\u5236\\", L"D:\\\u039c\u03bf\u03bd\u03c4\u03ad\u03bb\u03b1\\\u8c03\u5236\\"},
        {"grows", grows, std::wstring(700, L'\u20ac')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.WriteString(c.name, c.text);
        EXPECT_EQ(store.ReadString(c.name), c.text);
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Hadrel\\Quarnel\\2.0\\WindowsTest", 0, KEY_READ, &h),
                  ERROR_SUCCESS);
        std::wstring buf(4096, L'\0');
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        DWORD type = 0;
        const std::wstring name(c.name, c.name + std::strlen(c.name));
        ASSERT_EQ(RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size),
                  ERROR_SUCCESS);
        RegCloseKey(h);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        buf.resize(size / sizeof(wchar_t));
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        EXPECT_TRUE(buf == c.wide);
    }
}

// A process given QUARNEL_REGISTRY (each worker of the production line) keeps its
// settings under a volatile key of its own: the operator's values are neither seen
// nor changed, and two workers do not share theirs.
TEST_F(RegistryTest, AWorkerKeepsItsSettingsApart) {
    platform::SettingsStore own;
    ASSERT_TRUE(own.OpenKey(kTestKey, true));
    own.WriteString("MsgBox", "hide");
    std::string firstStore;
    for (const wchar_t* worker : {L"C:\\batch7\\ports\\COM1\\registry.ini", L"C:\\batch7\\ports\\COM2\\registry.ini"}) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"QUARNEL_REGISTRY", worker));
        platform::SettingsStore store;
        EXPECT_FALSE(store.OpenKey(kTestKey, false)) << "the operator's key seen by a worker";
        ASSERT_TRUE(store.OpenKey(kTestKey, true));
        EXPECT_EQ(store.ReadString("MsgBox"), "");
        store.WriteString("MsgBox", "show");
        EXPECT_EQ(store.ReadString("MsgBox"), "show");
        const std::string where = platform::SettingsStore::StorePath();
        EXPECT_EQ(where.rfind("HKEY_CURRENT_USER\\Software\\Hadrel\\Quarnel\\Workers\\", 0), 0u) << where;
        EXPECT_NE(where, firstStore);
        firstStore = where;
    }
    SetEnvironmentVariableW(L"QUARNEL_REGISTRY", nullptr);
    platform::SettingsStore back;
    ASSERT_TRUE(back.OpenKey(kTestKey, false));
    EXPECT_EQ(back.ReadString("MsgBox"), "hide");
    EXPECT_EQ(platform::SettingsStore::StorePath(), "HKEY_CURRENT_USER");
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Hadrel\\Quarnel\\Workers");
}

// A WM_QUIT that a dispatch of waiting messages pulls is the program's end: it is
// kept (posted again) for the loop around, and the quit is recorded.
TEST(MessageLoopTest, AQuitPulledByADispatchIsKept) {
    platform::ResetMessagesForTesting();
    PostQuitMessage(3);
    platform::ProcessMessages();
    EXPECT_TRUE(platform::QuitRequested());
    MSG m{};
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the WM_QUIT was dropped";
    EXPECT_EQ(m.wParam, 3u);
    platform::ResetMessagesForTesting();
}

// Work that another thread hands to the main thread (a box posted by a worker)
// reaches it through a loop of the system's as well, which dispatches only what is
// addressed to a window (a thread message would be dropped there, and the task lost).
TEST(MessageLoopTest, ATaskFromAnotherThreadReachesASystemLoop) {
    platform::ResetMessagesForTesting();
    platform::ScriptedDesktop desktop;
    platform::DesktopScope scope(desktop);
    std::thread worker([] { platform::PostMessageBox("Posted from a worker", std::string("Error"), 0); });
    worker.join();
    // A modal loop of the system's: GetMessage and DispatchMessage only.
    for (int i = 0; i < 50 && desktop.BoxCount() == 0; ++i) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) break;
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        Sleep(20);
    }
    ASSERT_EQ(desktop.BoxCount(), 1u);
    EXPECT_EQ(desktop.LastBox().text, "Posted from a worker");
    platform::ResetMessagesForTesting();
}

// With QUARNEL_REGISTRY_PROBE set, leaves that text as the value "probe" under
// ...\WindowsProbe, for scripts/windows to read back with Wine's own reg tool.
TEST(RegistryProbeTest, LeavesAValueForTheSystemsTools) {
    const char* probe = std::getenv("QUARNEL_REGISTRY_PROBE");
    if (!probe) GTEST_SKIP() << "QUARNEL_REGISTRY_PROBE is not set";
    platform::SettingsStore store;
    ASSERT_TRUE(store.OpenKey("Software\\Hadrel\\Quarnel\\2.0\\WindowsProbe", true));
    store.WriteString("probe", probe);
    EXPECT_EQ(store.ReadString("probe"), probe);
}

// The version comes from the system. QUARNEL_EXPECT_OS names what the system was set
// to report (scripts set Wine's Version): "nt" (default), "win95" or "win98". The
// "PC-Card" entry is offered on Windows 95 only.
TEST(OsVersionTest, TheSystemsVersionDecidesThePortEntries) {
    const char* env = std::getenv("QUARNEL_EXPECT_OS");
    const std::string expect = env && *env ? env : "nt";
    const platform::OsVersion v = platform::QueryOsVersion();
    if (expect == "nt") {
        EXPECT_EQ(v.platform, platform::kPlatformWindowsNT);
        EXPECT_GE(v.major, 5u);
    } else {
        EXPECT_EQ(v.platform, platform::kPlatformWindows9x);
        EXPECT_EQ(v.major, 4u);
        EXPECT_EQ(v.minor, expect == "win95" ? 0u : 10u);
    }

    platform::ScriptedDesktop desktop;
    platform::DesktopScope scope(desktop);
    FakeFormControls controls;
    QuarnelFormCore core(controls);
    core.FormCreate();
    const bool offered = std::find(controls.ports.begin(), controls.ports.end(), "PC-Card") != controls.ports.end();
    EXPECT_EQ(offered, expect == "win95");
    EXPECT_EQ(std::count(controls.ports.begin(), controls.ports.end(), "COM 1"), 1);
}

// The file is replaced whole, a stale temporary file goes, and a missing folder
// fails with the system's reason and leaves nothing behind.
TEST(AtomicFileWindowsTest, ReplacesWholeAndReportsFailures) {
    const fs::path dir = fs::temp_directory_path() / ("quarnel-atomic-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string target = (dir / "backup.rcf").string();
    { std::ofstream(target) << "old"; }
    { std::ofstream(platform::TemporaryPathFor(target)) << "left by a crash"; }
    std::string error;
    ASSERT_TRUE(platform::WriteFileAtomically(target, std::string("new\0bytes", 9), &error)) << error;
    EXPECT_EQ(Slurp(target), std::string("new\0bytes", 9));
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor(target)));

    const std::string nowhere = (dir / "no" / "such" / "file.rcf").string();
    EXPECT_FALSE(platform::WriteFileAtomically(nowhere, "x", &error));
    EXPECT_NE(error.find("creating the temporary file: "), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor(nowhere)));
    fs::remove_all(dir);
}

// Port names: COM1 .. COM255 and \\.\COMn lead to the system's devices, QUARNEL_COMn
// leads a name elsewhere (as on Linux); other names lead to none.
TEST(CommPortWindowsTest, NamesLeadToTheSystemsDevices) {
    struct Case {
        const char* name;
        const char* device;
    } cases[] = {{"COM1", "\\\\.\\COM1"},   {"com9", "\\\\.\\COM9"},     {"COM12", "\\\\.\\COM12"},
                 {"COM255", "\\\\.\\COM255"}, {"\\\\.\\COM12", "\\\\.\\COM12"}, {"COM256", ""},
                 {"COM0", ""},              {"COM012", ""},             {"LPT1", ""},
                 {"/dev/ttyS0", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::PortDevicePath(c.name), c.device) << c.name;
    _putenv_s("QUARNEL_COM3", "COM12");
    _putenv_s("QUARNEL_COM4", "\\\\.\\COM17");
    EXPECT_EQ(platform::PortDevicePath("COM3"), "\\\\.\\COM12");
    EXPECT_EQ(platform::PortDevicePath("COM4"), "\\\\.\\COM17");
    EXPECT_EQ(platform::DescribePort("COM3").mappedBy, "QUARNEL_COM3");
    EXPECT_EQ(platform::DescribePort("COM5").mappedBy, "default");
    _putenv_s("QUARNEL_COM3", "");
    _putenv_s("QUARNEL_COM4", "");
    EXPECT_EQ(platform::PortDevicePath("COM3"), "\\\\.\\COM3");
    platform::CommPort port;
    EXPECT_FALSE(port.Open("LPT1"));
    EXPECT_EQ(port.LastError().Text(), "LPT1: not a port name (COM1 to COM255, or \\\\.\\COMn)");
}

// A USB adapter pulled out makes its driver answer "access denied" (and the like)
// to an open port: that is told as a removal, while at opening the same answer
// still means another program holds the port.
TEST(CommPortWindowsTest, AnAdapterPulledOutIsToldAsRemoved) {
    for (DWORD error : {ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND, ERROR_GEN_FAILURE, ERROR_DEVICE_REMOVED,
                        ERROR_DEVICE_NOT_CONNECTED}) {
        const platform::PortError e{platform::PortError::Use, "COM12", "\\\\.\\COM12", static_cast<int>(error)};
        EXPECT_EQ(e.Text().rfind("COM12 (\\\\.\\COM12): the device was removed (", 0), 0u) << e.Text();
    }
    const platform::PortError open{platform::PortError::Open, "COM3", "\\\\.\\COM3", ERROR_ACCESS_DENIED};
    EXPECT_EQ(open.Text(), "COM3 (\\\\.\\COM3): in use by another program");
    const platform::PortError other{platform::PortError::Use, "COM3", "\\\\.\\COM3", ERROR_INVALID_HANDLE};
    EXPECT_EQ(other.Text().rfind("COM3 (\\\\.\\COM3): the device failed: ", 0), 0u) << other.Text();
}

// A target that another program (a scanner) holds open for a moment without
// letting it be deleted or renamed is still replaced once it lets go.
TEST(AtomicFileWindowsTest, ATargetHeldForAMomentIsStillReplaced) {
    const fs::path dir = fs::temp_directory_path() / ("quarnel-held-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string target = (dir / "backup.rcf").string();
    { std::ofstream(target) << "old"; }
    HANDLE held = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Held: a plain move over it fails as it would under a scanner.
    const std::string probe = (dir / "probe").string();
    { std::ofstream(probe) << "probe"; }
    ASSERT_FALSE(MoveFileExA(probe.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION) << GetLastError();
    DeleteFileA(probe.c_str());
    std::thread scanner([held] {
        Sleep(400);
        CloseHandle(held);
    });
    std::string error;
    const bool ok = platform::WriteFileAtomically(target, "new", &error);
    scanner.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(Slurp(target), "new");
    EXPECT_FALSE(fs::exists(platform::TemporaryPathFor(target)));
    fs::remove_all(dir);
}

// The private file: in a folder of its own under the user's temporary folder, an
// older file of its name replaced, held so that nobody writes, replaces or removes it
// while it is read for programming, and gone with its folder afterwards.
TEST(PrivateFileWindowsTest, HeldForReadingOnlyAndRemovedAfterwards) {
    std::string folder;
    {
        platform::PrivateFile file("JarFile.bin");
        ASSERT_FALSE(file.Path().empty());
        const fs::path path(file.Path());
        folder = path.parent_path().string();
        EXPECT_EQ(fs::weakly_canonical(path.parent_path().parent_path()), fs::weakly_canonical(fs::temp_directory_path()));
        { std::ofstream(file.Path(), std::ios::binary) << "stale header"; }
        SetFileAttributesA(file.Path().c_str(), FILE_ATTRIBUTE_READONLY);
        std::string error;
        ASSERT_TRUE(file.WriteAndHold(std::string("\x10\x00\x00\x10\xFF\xFF", 6), &error)) << error;
        EXPECT_EQ(Slurp(file.Path()), std::string("\x10\x00\x00\x10\xFF\xFF", 6));
        HANDLE w = CreateFileA(file.Path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "the held file could be opened for writing";
        if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
        EXPECT_FALSE(DeleteFileA(file.Path().c_str())) << "the held file could be removed";
        const std::string other = folder + "\\other.bin";
        { std::ofstream(other) << "other"; }
        EXPECT_FALSE(MoveFileExA(other.c_str(), file.Path().c_str(), MOVEFILE_REPLACE_EXISTING))
            << "the held file could be replaced";
        DeleteFileA(other.c_str());
    }
    EXPECT_FALSE(fs::exists(folder));
}

// Without the card driver (no NT-family system has it) the PC-card library finds no
// driver and no card, and gives no handle.
TEST(PcCardWindowsTest, WithoutTheDriverThereIsNoCard) {
    PIAHANDLE handle = nullptr;
    const std::uint32_t error = PIAOpen(&handle, 0);
    EXPECT_EQ(error, static_cast<std::uint32_t>(PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD));
    EXPECT_EQ(handle, nullptr);
}
