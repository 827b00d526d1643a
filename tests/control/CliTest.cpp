// quarnel-cli against the simulated modem: the program runs as its own process on
// the simulator's pseudo-terminal, mapped as COM1.
#include "ControlFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace controltest {
namespace {

namespace fs = std::filesystem;
using modemsim::SimMode;

struct CliRun {
    int status = -1;
    std::string output;
};

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CliTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        install =
            fs::temp_directory_path() / ("quarnel-cli-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(install);
        fs::create_directories(install);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"})
            fs::copy_file(fs::path(DataDir()) / f, install / f);
    }
    void TearDown() override {
        ControlFixture::TearDown();
        fs::remove_all(install);
    }

    CliRun Cli(const std::string& args) {
        const std::string cmd = std::string("'") + QUARNEL_CLI_PROGRAM + "' --quiet --port COM1 --install '" +
                                install.string() + "' " + args + " </dev/null 2>&1";
        CliRun run;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return run;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            run.output.append(buf, n);
        const int raw = ::pclose(p);
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return run;
    }
    // The modem switched off and on again: back in its boot loader.
    void PowerCycle() { sim->SetMode(SimMode::BootLoader); }
    std::string File(const char* name) { return (install / name).string(); }
    bool HasBackup() { return fs::exists(install / "backup.rcf"); }

    fs::path install;
};

TEST_F(CliTest, ReadWriteReadGivesTheSameDataFile) {
    StartSim();
    const CliRun r = Cli("read-config " + File("a.rcf") + " write-config " + File("a.rcf") + " read-config " +
                         File("b.rcf"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string a = Slurp(File("a.rcf"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, Slurp(File("b.rcf")));
    EXPECT_FALSE(HasBackup());

    const CliRun listing = Cli("inspect " + File("a.rcf"));
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.output.find("entry 1: model 60 family RKx"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("file MX8"), std::string::npos);
}

TEST_F(CliTest, DownloadWithRadAndTheBackupRule) {
    StartSim();
    ASSERT_EQ(Cli("read-config " + File("before.rcf")).status, 0);
    PowerCycle();
    // A backup left over from an earlier failure blocks every other download.
    { std::ofstream(File("backup.rcf")) << "left over"; }
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();
    // 100000, the lowest RAD number, passes the range check and meets the backup rule.
    CliRun r = Cli("--rad 100000 write-config " + File("sample.rcf"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("A file named backup.rcf already exists."), std::string::npos) << r.output;
    EXPECT_EQ(sim->VolumeA(), a);
    EXPECT_EQ(sim->VolumeB(), b);
    fs::remove(File("backup.rcf"));

    // Just outside the range at both ends: refused, nothing written.
    for (const char* rad : {"99999", "16777216"}) {
        PowerCycle();
        r = Cli(std::string("--rad ") + rad + " write-config " + File("sample.rcf"));
        EXPECT_EQ(r.status, 1) << rad;
        EXPECT_NE(r.output.find("The RAD number is invalid."), std::string::npos) << r.output;
        EXPECT_FALSE(HasBackup());
        EXPECT_EQ(sim->VolumeB(), b) << rad;
    }

    // The highest RAD number is written.
    PowerCycle();
    r = Cli("--rad 16777215 write-config " + File("sample.rcf") + " inspect " + File("sample.rcf"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(HasBackup());
    EXPECT_NE(sim->VolumeB(), b);
    const auto files = FilesOfVolumes(sim->VolumeA(), sim->VolumeB());
    ASSERT_TRUE(files.count("SN10"));
    EXPECT_EQ(LineOf(files.at("SN10"), 1), "F 16777215");
}

TEST_F(CliTest, InspectListsVolumeImagesAndRefusesDamagedOnes) {
    CliRun r = Cli("inspect " + DataDir() + "/sample_volA.bin " + DataDir() + "/sample_volB.bin");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("file MX8"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("file SN10"), std::string::npos) << r.output;

    std::string a = Slurp(DataDir() + "/sample_volA.bin");
    for (std::size_t i = 0; i < a.size(); i += 7)
        a[i] = static_cast<char>(a[i] ^ 0x5A);
    { std::ofstream(File("bad_volA.bin"), std::ios::binary) << a; }
    r = Cli("inspect " + File("bad_volA.bin") + " " + DataDir() + "/sample_volB.bin");
    EXPECT_EQ(r.status, 5) << r.output; // a verification failure
    EXPECT_NE(r.output.find("volumes fail verification"), std::string::npos) << r.output;

    // Images of any other size are no volumes: refused as damaged files.
    const std::string goodA = Slurp(DataDir() + "/sample_volA.bin"), goodB = Slurp(DataDir() + "/sample_volB.bin");
    ASSERT_EQ(goodA.size(), 4096u);
    ASSERT_EQ(goodB.size(), 3072u);
    struct Sizes {
        std::size_t a, b;
    } sizes[] = {{4096, 3071}, {4096, 3073}, {4096, 0}, {4095, 3072}, {4097, 3072}, {3072, 4096}};
    for (const Sizes& z : sizes) {
        std::string a = goodA, b = goodB;
        a.resize(z.a, '\xFF');
        b.resize(z.b, '\xFF');
        { std::ofstream(File("volA.bin"), std::ios::binary) << a; }
        { std::ofstream(File("volB.bin"), std::ios::binary) << b; }
        r = Cli("inspect " + File("volA.bin") + " " + File("volB.bin"));
        EXPECT_EQ(r.status, 4) << z.a << " " << z.b << ": " << r.output;
        EXPECT_NE(r.output.find("volume images must be 4096 and 3072 bytes"), std::string::npos) << r.output;
    }

    { std::ofstream(File("short.rcf"), std::ios::binary) << "\x00\x03\x00"; }
    r = Cli("inspect " + File("short.rcf"));
    EXPECT_EQ(r.status, 4) << r.output; // a damaged file
}

// Downloads on a bad line either complete with verified volumes or fail with the
// system's message and leave the old configuration in backup.rcf, from which the
// modem is restored exactly.
TEST_F(CliTest, DownloadOnAFaultyLineKeepsARestorableBackup) {
    StartSim();
    ASSERT_EQ(Cli("read-config " + File("before.rcf")).status, 0);
    const std::string before = Slurp(File("before.rcf"));
    for (std::uint32_t seed : {3u}) {
        PowerCycle();
        const Bytes oldA = sim->VolumeA(), oldB = sim->VolumeB();
        // The line turns bad once the modem runs its service image.
        std::thread faults([&] {
            if (!sim->WaitForMode(SimMode::Service, 60s)) return;
            modemsim::FaultOptions f;
            f.dropRate = 0.0004;
            f.corruptRate = 0.0004;
            f.seed = seed;
            sim->SetFaults(f);
        });
        const CliRun r = Cli("--rad 2345678 write-config " + File("sample.rcf"));
        faults.join();
        sim->SetFaults({});
        if (r.status != 0 && !HasBackup()) {
            // Failed before anything was read: the modem was not touched.
            EXPECT_EQ(sim->VolumeA(), oldA) << r.output;
            EXPECT_EQ(sim->VolumeB(), oldB) << r.output;
        } else if (r.status == 0) {
            EXPECT_FALSE(HasBackup());
            int error = 0;
            FilesOfVolumes(sim->VolumeA(), sim->VolumeB(), &error);
            EXPECT_EQ(error, 0);
        } else {
            // The line or the modem failed, or what was written read back wrong.
            EXPECT_TRUE(r.status == 3 || r.status == 5) << r.status;
            EXPECT_NE(r.output.find("[Error]"), std::string::npos) << r.output;
            ASSERT_TRUE(HasBackup()) << r.output;
            EXPECT_EQ(Slurp(File("backup.rcf")), before);
            PowerCycle();
            const CliRun restore = Cli("restore");
            ASSERT_EQ(restore.status, 0) << restore.output;
        }
        // The old configuration written back, as from the backup, restores it exactly.
        PowerCycle();
        fs::copy_file(File("before.rcf"), File("backup.rcf"), fs::copy_options::overwrite_existing);
        ASSERT_EQ(Cli("restore read-config " + File("again.rcf")).status, 0);
        EXPECT_EQ(Slurp(File("again.rcf")), before) << "seed " << seed;
    }
}

// A restore writes the backup back as it is: the number given on the command line
// is not applied, the modem's own RAD number stays the one it holds, and every
// other file (the network's RAD numbers among them) is the backup's. What the
// modem holds is read from its volumes, as a data file carries no RAD number.
TEST_F(CliTest, ARestoreAppliesNoRadNumberOfItsOwn) {
    StartSim();
    auto own = FilesOfVolumes(sim->VolumeA(), sim->VolumeB());
    ASSERT_TRUE(own.count("SN10"));
    ASSERT_EQ(Cli("read-config " + File("before.rcf")).status, 0);
    PowerCycle();
    ASSERT_EQ(Cli("--rad 2345678 write-config " + File("sample.rcf")).status, 0);
    ASSERT_EQ(LineOf(FilesOfVolumes(sim->VolumeA(), sim->VolumeB()).at("SN10"), 1), "F 2345678");
    PowerCycle();
    fs::copy_file(File("before.rcf"), File("backup.rcf"), fs::copy_options::overwrite_existing);
    const CliRun restore = Cli("--rad 3456789 restore");
    ASSERT_EQ(restore.status, 0) << restore.output;
    EXPECT_FALSE(HasBackup());
    auto now = FilesOfVolumes(sim->VolumeA(), sim->VolumeB());
    ASSERT_TRUE(now.count("SN10"));
    EXPECT_EQ(LineOf(now.at("SN10"), 1), "F 2345678");
    now.erase("SN10");
    own.erase("SN10");
    EXPECT_EQ(now, own);
}

// A restore brings back the network's RAD numbers that the backup holds, also where
// the modem holds others by then: the backup is made here with other numbers than
// the modem's (through the readable form), and what the modem holds afterwards is
// read back from the modem itself.
TEST_F(CliTest, ARestoreBringsBackTheBackupsRadNumbers) {
    StartSim();
    ASSERT_EQ(Cli("read-config " + File("before.rcf")).status, 0);
    ASSERT_EQ(Cli("datafile export " + File("before.rcf") + " " + File("before.json")).status, 0);
    std::string form = Slurp(File("before.json"));
    // The numbers the modem holds now, and others for the backup.
    auto swap = [&](const std::string& from, const std::string& to) {
        const std::size_t at = form.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in\n" << form;
        form.replace(at, from.size(), to);
    };
    swap("\"NetRADParam\": 5", "\"NetRADParam\": 6");
    swap("\"AllRADParam\": 7", "\"AllRADParam\": 9");
    std::ofstream(File("other.json"), std::ios::binary) << form;
    ASSERT_EQ(Cli("datafile build " + File("other.json") + " " + File("backup.rcf")).status, 0);
    PowerCycle();
    const CliRun restore = Cli("restore read-config " + File("after.rcf"));
    ASSERT_EQ(restore.status, 0) << restore.output;
    EXPECT_FALSE(HasBackup());
    ASSERT_EQ(Cli("datafile export " + File("after.rcf") + " " + File("after.json")).status, 0);
    const std::string after = Slurp(File("after.json"));
    EXPECT_NE(after.find("\"NetRADParam\": 6"), std::string::npos) << after;
    EXPECT_NE(after.find("\"AllRADParam\": 9"), std::string::npos) << after;
}

TEST_F(CliTest, PowerLossDuringAVolumeWriteThenRestoreFromTheBackup) {
    StartSim();
    ASSERT_EQ(Cli("read-config " + File("before.rcf")).status, 0);
    const std::string before = Slurp(File("before.rcf"));
    // Data bytes written when the power fails: in the middle of volume A, of volume B.
    for (int cut : {2000, static_cast<int>(kVolumeASizeBytes) + 1000}) {
        PowerCycle();
        modemsim::FaultOptions f;
        f.powerLossAfterWriteBytes = cut;
        sim->SetFaults(f);
        const CliRun r = Cli("--rad 2345678 write-config " + File("sample.rcf"));
        EXPECT_EQ(r.status, 3) << cut; // the modem stopped answering
        EXPECT_NE(r.output.find("Error while downloading the settings to the radio modem!"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(sim->Record().powerLosses, 1);
        ASSERT_TRUE(HasBackup()) << cut;
        EXPECT_EQ(Slurp(File("backup.rcf")), before);
        sim->SetFaults({});

        int error = 0;
        FilesOfVolumes(sim->VolumeA(), sim->VolumeB(), &error);
        std::printf("cut %d: verification error %d\n", cut, error);
        PowerCycle();
        const CliRun restore =
            Cli("write-config " + File("backup.rcf") + " read-config " + File("after.rcf"));
        ASSERT_EQ(restore.status, 0) << restore.output;
        EXPECT_FALSE(HasBackup());
        EXPECT_EQ(Slurp(File("after.rcf")), before) << cut;
        sim->ClearRecord();
    }
}

// A modem that acknowledges every write but keeps other bytes has not taken the
// configuration: the read-back says so (error 21) and backup.rcf stays.
TEST_F(CliTest, AModemThatKeepsOtherBytesFailsTheReadBackAndKeepsTheBackup) {
    StartSim();
    ASSERT_EQ(Cli("read-config " + File("before.rcf")).status, 0);
    PowerCycle();
    modemsim::FaultOptions keep;
    keep.keepOldBytes = true;
    sim->SetFaults(keep);
    const CliRun r = Cli("--rad 2345678 write-config " + File("sample.rcf"));
    EXPECT_EQ(r.status, 5); // a verification failure
    EXPECT_NE(r.output.find("Error while downloading the settings to the radio modem!"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Error when reading or writing to the radio modem."), std::string::npos) << r.output;
    ASSERT_TRUE(HasBackup());
    EXPECT_EQ(Slurp(File("backup.rcf")), Slurp(File("before.rcf")));
}

// Two programs on one port: the second one finds the port in use, says so, and
// writes nothing -- no backup, nothing to the modem -- while the first one finishes.
TEST_F(CliTest, ASecondProgramOnTheSamePortGetsThePortInUseError) {
    StartSim();
    const fs::path other = install / "second";
    fs::create_directories(other);
    fs::copy_file(install / "sample.rcf", other / "sample.rcf");
    CliRun first;
    std::thread running([&] { first = Cli("--rad 2345678 write-config " + File("sample.rcf")); });
    ASSERT_TRUE(sim->WaitForMode(SimMode::Service, 60s));
    const std::string cmd = std::string("'") + QUARNEL_CLI_PROGRAM + "' --quiet --port COM1 --install '" +
                            other.string() + "' --rad 3456789 write-config '" + (other / "sample.rcf").string() +
                            "' </dev/null 2>&1";
    CliRun second;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        second.output.append(buf, n);
    const int raw = ::pclose(p);
    second.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    running.join();

    EXPECT_EQ(second.status, 3); // a port failure
    EXPECT_NE(second.output.find("The serial port may be used by another application."), std::string::npos)
        << second.output;
    EXPECT_NE(second.output.find(": in use by another program"), std::string::npos) << second.output;
    EXPECT_FALSE(fs::exists(other / "backup.rcf"));
    ASSERT_EQ(first.status, 0) << first.output;
    const auto files = FilesOfVolumes(sim->VolumeA(), sim->VolumeB());
    ASSERT_TRUE(files.count("SN10"));
    EXPECT_EQ(LineOf(files.at("SN10"), 1), "F 2345678");
}

// The java step: Java code into an RSx modem in its firmware download mode, the
// header in the last sector; a serial modem refuses it.
TEST_F(CliTest, JavaCodeIntoAnRsxModem) {
    modemsim::SimOptions o;
    o.mode = SimMode::RsxFirmware;
    o.model = "RSM70";
    StartSim(o);
    std::string jar(70000, '\0');
    for (std::size_t i = 0; i < jar.size(); ++i)
        jar[i] = static_cast<char>(i % 251);
    { std::ofstream(File("App.jar"), std::ios::binary) << jar; }
    CliRun r = Cli("detect java " + File("App.jar"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("mode: RSx firmware download mode"), std::string::npos) << r.output;
    EXPECT_EQ(sim->RsxFlashRead(0x100000, jar.size()), Bytes(jar.begin(), jar.end()));
    EXPECT_EQ(sim->RsxFlashRead(0x1F0000, 6), (Bytes{0x10, 0x00, 0x00, 0x11, 0x11, 0x6F}));

    sim->SetMode(SimMode::BootLoader);
    r = Cli("java " + File("App.jar"));
    EXPECT_EQ(r.status, 1); // refused
    EXPECT_NE(r.output.find("Java code can only be downloaded into an RSx modem."), std::string::npos)
        << r.output;
}

} // namespace
} // namespace controltest
