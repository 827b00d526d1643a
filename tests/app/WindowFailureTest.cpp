// The window's failure paths as the user meets them: the real window offscreen against
// the simulated modem on a pseudo-terminal, one download that goes wrong in each way,
// with the box it ends in and what becomes of backup.rcf.
#include "WindowE2eFixture.h"

#include "ModemFiles.h"

#include "app/JavaHeaderFile.h"
#include "binprotocol/peer/BinPeer.h"
#include "app/WorkflowTexts.h"
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "platform/AtomicFile.h"
#include "platform/StringTable.h"

#include <fstream>

namespace {

namespace fs = std::filesystem;
using apptest::DialogAnswer;
using Shown = apptest::DialogAnswerer::Shown;
using modemsim::SimMode;
using platform::LoadString;
using Bytes = std::vector<std::uint8_t>;

using quarneltest::Slurp;

std::string Description(int code) { return LoadString(platform::ErrorDescriptionId(code)); }

enum class Backup { None, Made, Kept };

class WindowFailureTest;

struct FailureCase {
    const char* name;
    SimMode mode;
    // After the modem is prepared: files put in place, faults set, what the user chooses.
    std::function<void(WindowFailureTest&)> arrange;
    unsigned prefix; // the box's text; 0: the download goes through without a box
    int code;        // the description after it; -1: whichever the failure gave; -2: no description
    Backup backup;
};

// Cases are shown by their names.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WindowFailureTest : public apptest::WindowE2eFixture, public ::testing::WithParamInterface<FailureCase> {
public:
    void ChooseConfigNamed(const std::string& name) { ChooseConfig(Install() / name); }
    void WriteFile(const std::string& name, const std::string& bytes) {
        fs::create_directories((Install() / name).parent_path());
        std::ofstream(Install() / name, std::ios::binary) << bytes;
    }
    std::string Sample() { return Slurp(Install() / "sample.rcf"); }
    using WindowE2eFixture::ChooseFirmware;
    using WindowE2eFixture::Install;
    using WindowE2eFixture::WhenProgress;
    modemsim::Simulator& Sim() { return *sim; }
};

modemsim::FaultOptions Faults(const std::function<void(modemsim::FaultOptions&)>& set) {
    modemsim::FaultOptions f;
    set(f);
    return f;
}

const FailureCase kCases[] = {
    // The data file.
    {"DataFileGoneAfterItWasChosen", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.WriteFile("gone.rcf", "soon gone");
         t.ChooseConfigNamed("gone.rcf");
         fs::remove(t.Install() / "gone.rcf");
     },
     app::kTxtOpenDataFile, -2, Backup::Made},
    {"DataFileCutShort", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.WriteFile("short.rcf", t.Sample().substr(0, t.Sample().size() - 1)); // its last byte lost
         t.ChooseConfigNamed("short.rcf");
     },
     app::kTxtReadDataFile, 3, Backup::None},
    {"DataFileOfAnotherVersion", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         std::string bytes = t.Sample();
         bytes[0] = bytes[1] = 0x7F;
         t.WriteFile("other.rcf", bytes);
         t.ChooseConfigNamed("other.rcf");
     },
     app::kTxtDataFileFormat, 6, Backup::None},
    {"DataFileWithoutThisModel", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         CfgFileStream bytes;
         CompoundCfg none;
         none.WriteTo(bytes);
         t.WriteFile("none.rcf", std::string(bytes.Bytes()));
         t.ChooseConfigNamed("none.rcf");
     },
     app::kTxtNoDataForModel, 24, Backup::None},
    // The modem's configuration: volumes that fail their verification hold nothing to
    // keep; one that cannot be read at all stops the download.
    {"VolumesFailTheirVerification", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.Sim().WriteMemory(modemsim::kVolumeBAddress + 1536, Bytes(1536, 0xFF));
         t.ChooseConfigNamed("sample.rcf");
     },
     0, 0, Backup::None},
    {"ModemStopsAnswering", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.Sim().SetFaults(Faults([](auto& f) { f.silent = true; }));
         t.ChooseConfigNamed("sample.rcf");
     },
     app::kTxtReadSettings, -1, Backup::None},
    {"BackupCannotBeWritten", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         // A folder in the temporary file's place, with something in it.
         t.WriteFile("backup.rcf.tmp/keep", "x");
         t.ChooseConfigNamed("sample.rcf");
     },
     app::kTxtBackupOpen, 0, Backup::None},
    // Writing backup.rcf back.
    {"RestoreWithoutABackupInTheInstallation", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.WriteFile("elsewhere/backup.rcf", t.Sample());
         t.ChooseConfigNamed("elsewhere/backup.rcf");
     },
     app::kTxtBackupOpen, 0, Backup::None},
    {"RestoreWriteFails", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.WriteFile("backup.rcf", t.Sample());
         t.ChooseConfigNamed("backup.rcf");
         t.Sim().SetFaults(Faults([](auto& f) { f.powerLossAfterWriteBytes = 2000; }));
     },
     app::kTxtWriteSettings, -1, Backup::Kept},
    // Firmware through the modem control.
    {"SerialFirmwareEraseFails", SimMode::BootLoader,
     [](WindowFailureTest& t) {
         t.ChooseFirmware(t.Install() / "FIRMWARE.FLA");
         t.Sim().SetFaults(Faults([](auto& f) { f.eraseFails = true; }));
     },
     app::kTxtDownloadProtocol, -1, Backup::None},
    // The binary-protocol library (RSx modems).
    {"RsxFirmwareFileDoesNotSuit", SimMode::RsxFirmware,
     [](WindowFailureTest& t) {
         t.WriteFile("garbage.fla", "not a firmware file\r\n");
         t.ChooseFirmware(t.Install() / "garbage.fla");
     },
     app::kTxtDownloadProtocol, 4, Backup::None},
    {"RsxLineNotSwitchedForFlash", SimMode::RsxFirmware,
     [](WindowFailureTest& t) {
         t.ChooseFirmware(t.Install() / "FIRMWARE.FLA");
         t.Sim().SetMode(SimMode::Silent);
     },
     app::kTxtNotOpened, 31, Backup::None},
    {"RsxFirmwareCutOff", SimMode::RsxFirmware,
     [](WindowFailureTest& t) {
         t.ChooseFirmware(t.Install() / "FIRMWARE.FLA");
         t.WhenProgress("Writing firmware", 30, [&t] { t.Sim().SetMode(SimMode::Silent); });
     },
     app::kTxtDownloadProtocol, 31, Backup::None},
    {"RsxConfigurationNotStored", SimMode::RsxConfig,
     [](WindowFailureTest& t) {
         t.ChooseConfigNamed("sample.rcf");
         t.Sim().SetMode(SimMode::Silent);
     },
     app::kTxtSettingsBin, 21, Backup::None},
};

TEST_P(WindowFailureTest, DownloadEndsInItsBox) {
    const FailureCase& c = GetParam();
    modemsim::SimOptions options;
    if (c.mode != SimMode::BootLoader) options.model = "RSM70";
    options.rad = 2345678; // what an RSx modem shows in the RAD entry
    StartModem(c.mode, options);
    registry.Set(app::kMsgBoxValue, "hide");
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    if (c.mode == SimMode::BootLoader) TypeRad("2345678");
    c.arrange(*this);
    const Bytes volumeA = sim->VolumeA(), volumeB = sim->VolumeB();
    const bool backupBefore = HasBackup();
    const std::string backupBytes = backupBefore ? Slurp(Install() / "backup.rcf") : "";

    Click(Form().Download);
    if (c.prefix == 0) {
        EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
        EXPECT_EQ(Status(), "Finished");
    } else {
        ASSERT_EQ(desktop.BoxCount(), 1u) << LastBoxOr();
        const std::string prefix = LoadString(c.prefix);
        if (c.code >= 0)
            EXPECT_EQ(BoxText(), prefix + Description(c.code));
        else if (c.code == -2)
            EXPECT_EQ(BoxText(), prefix);
        else
            EXPECT_EQ(BoxText().rfind(prefix, 0), 0u) << BoxText();
    }
    // A download stopped before its write leaves the modem as it was.
    if (c.prefix != 0 && c.prefix != app::kTxtWriteSettings && c.prefix != app::kTxtDownloadProtocol &&
        c.mode == SimMode::BootLoader) {
        EXPECT_EQ(sim->VolumeA(), volumeA);
        EXPECT_EQ(sim->VolumeB(), volumeB);
    }
    EXPECT_EQ(HasBackup(), c.backup != Backup::None);
    if (c.backup == Backup::Kept) {
        EXPECT_EQ(Slurp(Install() / "backup.rcf"), backupBytes);
    }
    EXPECT_FALSE(fs::is_regular_file(platform::TemporaryPathFor((Install() / "backup.rcf").string())));
}

INSTANTIATE_TEST_SUITE_P(Window, WindowFailureTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

class WindowChoicesTest : public apptest::WindowE2eFixture {};

// "Do not show this warning again" ticked and No: this download stops, and no later
// one asks again, also in a new window.
TEST_F(WindowChoicesTest, TheWarningHiddenForGood) {
    StartModem(SimMode::BootLoader);
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("2345678");
    const Bytes volumeB = sim->VolumeB();
    dialogs.Queue(DialogAnswer::NoHideNext);
    Click(Form().Download);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, Shown::WarnMsgDlg);
    EXPECT_EQ(sim->VolumeB(), volumeB) << "No stops the download";
    EXPECT_EQ(apptest::TempRegistry::Get(app::kWarnMsgBoxValue), "hide");

    CloseWindow();
    OpenWindow();
    sim->PowerCycle();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    ChooseConfig(Install() / "sample.rcf");
    TypeRad("2345678");
    Click(Form().Download);
    EXPECT_EQ(dialogs.shown.size(), 1u) << "no warning any more";
    EXPECT_EQ(desktop.BoxCount(), 0u) << LastBoxOr();
    EXPECT_EQ(Status(), "Finished");
    EXPECT_EQ(apptest::TempRegistry::Get(app::kWarnMsgBoxValue), "hide");
}

// Java code named exactly "OBAtest.jar" brings the offer to save the modem's Java area
// first: Yes saves it into the file the user names, No goes straight to the download.
TEST_F(WindowChoicesTest, TheJavaAreaSavedOnlyForTheTestProgram) {
    modemsim::SimOptions options;
    options.model = "RSM70";
    StartModem(SimMode::RsxFirmware, options);
    registry.Set(app::kMsgBoxValue, "hide");
    registry.Set(app::kWarnMsgBoxValue, "hide");
    OpenWindow();
    ChoosePort("COM 1");
    ASSERT_TRUE(Prepared()) << LastBoxOr();
    const std::string code(4096, 'J');
    for (const char* name : {"OBAtest.jar", "obatest.jar"})
        std::ofstream(Install() / name, std::ios::binary) << code;
    const fs::path saved = Install() / "saved" / "area.jar";
    fs::create_directories(saved.parent_path());
    // The program the modem holds before each download: 0x3000 bytes and their header.
    const Bytes before(0x3000, 0x6F);
    struct Case {
        const char* file;
        int answer; // to "Create Jarfile backup?"; 0: not asked
    } cases[] = {{"OBAtest.jar", platform::IDYES}, {"OBAtest.jar", platform::IDNO}, {"obatest.jar", 0}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " " << c.answer);
        if (!first) {
            // After Java code the modem is prepared again.
            sim->SetMode(SimMode::RsxFirmware);
            Click(Form().Retry);
            ASSERT_TRUE(Prepared()) << LastBoxOr();
        }
        first = false;
        sim->WithRsx([&](binprotocol::BinPeer& peer) {
            auto flash = peer.FlashMutable();
            std::fill(flash.begin() + kJavaCodeAddress, flash.begin() + kJavaHeaderAddress + 0x10000, 0xFF);
            std::copy(before.begin(), before.end(), flash.begin() + kJavaCodeAddress);
            const std::uint8_t header[] = {0x10, 0x00, 0x00, 0x10, 0x2F, 0xFF};
            std::copy(header, header + 6, flash.begin() + kJavaHeaderAddress);
        });
        fs::remove(saved);
        desktop.Clear();
        if (c.answer) desktop.QueueAnswer(c.answer);
        if (c.answer == platform::IDYES) desktop.QueueSaveAnswer(saved.string());
        ChooseFirmware(Install() / c.file);
        Click(Form().Download);
        EXPECT_EQ(Status(), "Finished") << LastBoxOr();
        EXPECT_EQ(sim->RsxFlashRead(kJavaCodeAddress, code.size()), Bytes(code.begin(), code.end()));
        std::size_t questions = 0, saves = 0;
        for (const auto& b : desktop.Boxes()) {
            if (b.text != "Create Jarfile backup?") continue;
            ++questions;
            EXPECT_EQ(b.caption, std::optional<std::string>("Question"));
            EXPECT_EQ(b.flags, platform::MB_YESNO | platform::MB_ICONSTOP);
        }
        for (const auto& d : desktop.Dialogs())
            if (d.save) {
                ++saves;
                EXPECT_EQ(d.options.title, "Select file to save to");
            }
        EXPECT_EQ(questions, c.answer ? 1u : 0u);
        EXPECT_EQ(saves, c.answer == platform::IDYES ? 1u : 0u);
        EXPECT_EQ(fs::exists(saved), c.answer == platform::IDYES);
        if (c.answer == platform::IDYES) {
            const std::string area = Slurp(saved);
            EXPECT_EQ(Bytes(area.begin(), area.end()), before) << "the area as it was before the download";
            EXPECT_EQ(apptest::TempRegistry::Get(app::kFirmwareLoadPathValue), saved.parent_path().string() + "/");
        }
    }
}

} // namespace
