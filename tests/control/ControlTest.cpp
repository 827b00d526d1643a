// ModemRKxControl against the simulated modem: detection, boot, model, serial
// number, configuration read and write, firmware download.
#include "ControlFixture.h"

#include <algorithm>

#include "config/CfgFileStream.h"
#include "config/Params.h"
#include "config/VolumeA.h"
#include "diskfs/MemFileSys.h"

#include <fstream>

namespace controltest {
namespace {

using modemsim::SimMode;

class RecordingWindow : public platform::MessageWindow {
public:
    void HandleMessage(const platform::Message& m) override { messages.push_back(m); }
    bool Saw(std::uint32_t id) const {
        return std::any_of(messages.begin(), messages.end(), [id](const auto& m) { return m.id == id; });
    }
    // The percentages the window was given after the first message `id`, in order.
    std::vector<std::int32_t> PercentsAfter(std::uint32_t id) const {
        std::vector<std::int32_t> out;
        auto it = std::find_if(messages.begin(), messages.end(), [id](const auto& m) { return m.id == id; });
        for (; it != messages.end(); ++it)
            if (it->id == events::EV_PROGRESS) out.push_back(it->lParam);
        return out;
    }
    std::vector<platform::Message> messages;
};

// How often a run of percentages climbs to 100, and how many steps lie strictly between.
struct ProgressRuns {
    int completed = 0;
    int between = 0;
};
ProgressRuns RunsOf(const std::vector<std::int32_t>& percents) {
    ProgressRuns runs;
    std::int32_t last = 0;
    for (std::int32_t p : percents) {
        if (p == 100 && last < 100) ++runs.completed;
        if (p > 0 && p < 100) ++runs.between;
        last = p;
    }
    return runs;
}

// The sample data file's entry for a model and family.
void ReplaceFromSample(ModemRPxCfg& cfg) {
    CfgFileStream s((DataDir() + "/sample.rcf").c_str(), CfgFileStream::ForReading);
    ASSERT_TRUE(s.IsOpen());
    ErrorMgr em;
    cfg.ReplaceFromDataFile(s);
    ASSERT_EQ(em.Error(), 0);
}

Bytes VolumeAOf(ModemCfg& cfg) {
    ErrorMgr em;
    const std::uint8_t* image = BuildVolumeA(*cfg.Files(), 0);
    EXPECT_NE(image, nullptr);
    return image ? Bytes(image, image + kVolumeASizeBytes) : Bytes{};
}

Bytes VolumeBOf(ModemCfg& cfg) {
    ErrorMgr em;
    C7FileSys fs(*cfg.Files());
    const std::uint8_t* image = fs.ImageB();
    EXPECT_NE(image, nullptr);
    return image ? Bytes(image, image + kVolumeBSizeBytes) : Bytes{};
}

using ControlTest = ControlFixture;

TEST_F(ControlTest, OpenGivesTheResultAndErrorOfEachDetectedMode) {
    struct Case {
        SimMode mode;
        int result;
        int error;
    };
    const Case cases[] = {{SimMode::BootLoader, 0, 0},  {SimMode::Service, 1, 29},
                          {SimMode::FastLoader, 1, 29}, {SimMode::Silent, 1, 30},
                          {SimMode::Qtal, 1, 32},       {SimMode::RsxConfig, 2, 0},
                          {SimMode::RsxFirmware, 3, 0}};
    for (const Case& c : cases) {
        modemsim::SimOptions o;
        o.mode = c.mode;
        StartSim(o);
        ModemRKxControl& ctl = MakeControl();
        ErrorMgr em;
        EXPECT_EQ(ctl.Open(0, 1), c.result) << modemsim::ModeName(c.mode);
        EXPECT_EQ(em.Error(), c.error) << modemsim::ModeName(c.mode);
        EXPECT_EQ(ctl.State(), 3);
        control.reset();
        sim->Stop();
    }
    {
        ::setenv("QUARNEL_COM1", "/nonexistent/quarnel-port", 1);
        ModemRKxControl& ctl = MakeControl();
        ErrorMgr em;
        EXPECT_EQ(ctl.Open(0, 1), 1);
        EXPECT_EQ(em.Error(), 28);
        EXPECT_EQ(ctl.Open(0, 0), 1);
        EXPECT_EQ(ctl.Close(), 0);
        EXPECT_EQ(ctl.State(), 0);
    }
}

TEST_F(ControlTest, ModeZeroTouchesNothing) {
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    EXPECT_EQ(ctl.Open(0, 0), 1);
    EXPECT_EQ(ctl.State(), 0);
    EXPECT_EQ(sim->Record().hostOpens, 0);
}

struct FamilyCase {
    const char* answer;
    std::uint16_t code;
};

class FamilyTest : public ControlFixture, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(FamilyTest, ConnectReadWriteAndValidate) {
    modemsim::SimOptions o;
    o.model = GetParam().answer;
    o.serialA = 7;
    o.serialB = 3;
    o.serialC = 40506;
    StartSim(o);
    ModemRKxControl& ctl = MakeControl();
    RecordingWindow window;

    ASSERT_EQ(ctl.Connect(window.Handle()), 0);
    EXPECT_TRUE(ctl.InServiceMode());
    EXPECT_EQ(sim->Mode(), SimMode::Service);
    EXPECT_EQ(ctl.GetModemType(), GetParam().code);

    // Reading gives exactly the modem's files and its serial number.
    ModemRPxCfg cfg;
    {
        ErrorMgr em;
        ASSERT_EQ(ctl.ReadConfig(&cfg, window.Handle()), 0);
        EXPECT_EQ(em.Error(), 0);
    }
    EXPECT_EQ(FilesOf(*cfg.Files()), FilesOfVolumes(sim->VolumeA(), sim->VolumeB()));
    EXPECT_STREQ(cfg.SerialNumber(), "007/03/040506");
    EXPECT_EQ(sim->Record().bootRuns.size(), 2u); // booted once

    // Writing: the packed volume A, the engine's volume B, line 5 of MX8 cleared.
    cfg.SetModel(static_cast<std::uint8_t>(GetParam().code >> 8));
    cfg.SetFamily(static_cast<std::uint8_t>(GetParam().code & 0xFF));
    ReplaceFromSample(cfg);
    OwnRADParam rad;
    rad.Set(1234567);
    cfg.StoreParam(rad);
    {
        ErrorMgr em;
        ASSERT_EQ(ctl.WriteConfig(&cfg, window.Handle()), 0);
        EXPECT_EQ(em.Error(), 0);
    }
    const auto files = FilesOf(*cfg.Files());
    ASSERT_TRUE(files.count("MX8"));
    EXPECT_EQ(LineOf(files.at("MX8"), 5), "0");
    EXPECT_EQ(sim->VolumeA(), VolumeAOf(cfg));
    EXPECT_EQ(sim->VolumeB(), VolumeBOf(cfg));
    platform::ProcessMessages();
    EXPECT_TRUE(window.Saw(EV_VALIDATING));
    // While the modem validates, the read-back of both volumes keeps the bar moving.
    const ProgressRuns validation = RunsOf(window.PercentsAfter(EV_VALIDATING));
    EXPECT_EQ(validation.completed, 2);
    EXPECT_GE(validation.between, 4);

    // Read back: the files written, the RAD number among them.
    ModemRPxCfg again;
    ASSERT_EQ(ctl.ReadConfig(&again, 0), 0);
    OwnRADParam back;
    again.LoadParam(back);
    EXPECT_EQ(back.Value(), 1234567);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest,
                         ::testing::Values(FamilyCase{"RKM60", 0x3C01}, FamilyCase{"RLM50", 0x3202},
                                           FamilyCase{"RWM70", 0x4604}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             return std::string(info.param.answer);
                         });

TEST_F(ControlTest, ModelFromTheIdentityByteWhenTheAnswerIsUnknown) {
    modemsim::SimOptions o;
    o.model = "QX900";
    StartSim(o);
    ModemRKxControl& ctl = MakeControl();
    ASSERT_EQ(ctl.Connect(0), 0);
    const std::pair<std::uint8_t, std::uint16_t> table[] = {
        {4, 90 * 256 + 8}, {5, 50 * 256 + 5}, {6, 60 * 256 + 6}, {7, 70 * 256 + 7},
        {8, 60 * 256 + 4}, {0, 10},           {9, 10},           {0xFF, 10}};
    for (const auto& [byte, code] : table) {
        sim->WriteMemory(ModemRKxControl::kIdentityByteAddress, {byte});
        EXPECT_EQ(ctl.GetModemType(), code) << int(byte);
    }
    EXPECT_EQ(sim->Record().bootRuns.size(), 2u);
}

TEST_F(ControlTest, QtalModemIsDetectedAgainOnTheNextOpen) {
    modemsim::SimOptions o;
    o.mode = SimMode::Qtal;
    StartSim(o);
    ModemRKxControl& ctl = MakeControl();
    for (int round = 0; round < 2; ++round) {
        ErrorMgr em;
        EXPECT_EQ(ctl.Open(0, 1), 1);
        EXPECT_EQ(em.Error(), 32);
        EXPECT_EQ(ctl.State(), 3);
    }
    const auto received = sim->Record().qtalReceived;
    EXPECT_EQ(std::count(received.begin(), received.end(), std::string("^0010B 47E,0:5D\r")), 2);
}

TEST_F(ControlTest, ModemWithAHalfWrittenVolumeBCanBeWrittenAgain) {
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    ModemRPxCfg good;
    ASSERT_EQ(ctl.ReadConfig(&good, 0), 0);

    // The second half of volume B is lost, as after a power failure in its write.
    sim->WriteMemory(modemsim::kVolumeBAddress + 1536, Bytes(1536, 0xFF));
    {
        ModemRPxCfg damaged;
        ErrorMgr em;
        EXPECT_EQ(ctl.ReadConfig(&damaged, 0), 1);
        EXPECT_EQ(em.Error(), 21);
    }

    {
        ErrorMgr em;
        EXPECT_EQ(ctl.WriteConfig(&good, 0), 0);
        EXPECT_EQ(em.Error(), 0);
    }
    ModemRPxCfg again;
    ErrorMgr em;
    ASSERT_EQ(ctl.ReadConfig(&again, 0), 0);
    EXPECT_EQ(FilesOf(*again.Files()), FilesOf(*good.Files()));
}

TEST_F(ControlTest, VolumeAThatDoesNotFitWritesNothing) {
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    ModemRPxCfg cfg;
    ASSERT_EQ(ctl.ReadConfig(&cfg, 0), 0);
    {
        File* f = cfg.Files()->OpenWrite("CF01");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 600; ++i)
            f->PutLine("0123456789");
        f->Close();
    }
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();
    sim->ClearRecord();
    ErrorMgr em;
    EXPECT_EQ(ctl.WriteConfig(&cfg, 0), 1);
    EXPECT_EQ(em.Error(), 20);
    EXPECT_TRUE(sim->Record().writes.empty());
    EXPECT_EQ(sim->VolumeA(), a);
    EXPECT_EQ(sim->VolumeB(), b);
}

// Volume A goes out whole before volume B, each in ascending frames; and the read-back
// at the end holds the modem to what was written: a modem that acknowledges every
// write but keeps other bytes has not taken the configuration (error 21).
TEST_F(ControlTest, VolumeAIsWrittenBeforeVolumeBAndTheReadBackMustMatch) {
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    ModemRPxCfg cfg;
    ASSERT_EQ(ctl.ReadConfig(&cfg, 0), 0);
    cfg.SetModel(60);
    cfg.SetFamily(kFamilyRKx);
    ReplaceFromSample(cfg);
    sim->ClearRecord();
    {
        ErrorMgr em;
        ASSERT_EQ(ctl.WriteConfig(&cfg, 0), 0);
        EXPECT_EQ(em.Error(), 0);
    }
    std::uint32_t expected = modemsim::kVolumeAAddress;
    for (const auto& w : sim->Record().writes) {
        ASSERT_EQ(w.address, expected);
        expected += static_cast<std::uint32_t>(w.data.size());
        if (expected == modemsim::kVolumeAAddress + modemsim::kVolumeASize) expected = modemsim::kVolumeBAddress;
    }
    EXPECT_EQ(expected, modemsim::kVolumeBAddress + modemsim::kVolumeBSize);

    const Bytes a = sim->VolumeA(), b = sim->VolumeB();
    OwnRADParam rad;
    rad.Set(7654321);
    cfg.StoreParam(rad);
    modemsim::FaultOptions keep;
    keep.keepOldBytes = true;
    sim->SetFaults(keep);
    sim->ClearRecord();
    ErrorMgr em;
    EXPECT_EQ(ctl.WriteConfig(&cfg, 0), 1);
    EXPECT_EQ(em.Error(), 21);
    EXPECT_FALSE(sim->Record().writes.empty());
    EXPECT_EQ(sim->VolumeA(), a);
    EXPECT_EQ(sim->VolumeB(), b);
}

// One reply byte damaged on the line, at points spread over the model query and a
// whole download (reads, writes, read-back): the damaged packet is asked for again,
// so the download still ends with exactly the new configuration -- never the entry of
// another family, never a third configuration.
TEST_F(ControlTest, OneDamagedReplyByteAnywhereStillGivesExactlyTheNewConfiguration) {
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    ASSERT_EQ(ctl.Connect(0), 0);
    modemsim::FaultOptions flip;
    flip.corruptReply = 1;
    sim->SetFaults(flip);
    EXPECT_EQ(ctl.GetModemType(), 0x3C01); // "RKM60", whatever the first answer said

    ModemRPxCfg cfg;
    ASSERT_EQ(ctl.ReadConfig(&cfg, 0), 0);
    cfg.SetModel(60);
    cfg.SetFamily(kFamilyRKx);
    ReplaceFromSample(cfg);
    int rad = 1000000;
    for (int reply : {2, 13, 26, 44, 60}) {
        SCOPED_TRACE("reply " + std::to_string(reply));
        OwnRADParam p;
        p.Set(++rad);
        cfg.StoreParam(p);
        flip.corruptReply = reply;
        sim->SetFaults(flip);
        ErrorMgr em;
        EXPECT_EQ(ctl.WriteConfig(&cfg, 0), 0);
        EXPECT_EQ(em.Error(), 0);
        sim->SetFaults({});
        EXPECT_EQ(sim->VolumeA(), VolumeAOf(cfg));
        EXPECT_EQ(sim->VolumeB(), VolumeBOf(cfg));
    }
}

// A reply held back until the program has sent its command again (a slow line, or a
// program starved of time) arrives twice: late, and once more for the repeated command.
// The second copy then stands where the answer to the next command is expected. That
// may end the operation, but it never puts bytes at another place: a read that
// succeeds gives exactly the modem's files, a write that succeeds leaves exactly the
// written volumes.
TEST_F(ControlTest, AReplyHeldBackPastTheRepeatOfItsCommandNeverPutsDataElsewhere) {
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    ASSERT_EQ(ctl.Connect(0), 0);
    ModemRPxCfg cfg;
    ASSERT_EQ(ctl.ReadConfig(&cfg, 0), 0);
    cfg.SetModel(60);
    cfg.SetFamily(kFamilyRKx);
    ReplaceFromSample(cfg);

    // Each command is answered by a status frame and then its data frame (replies 2n-1
    // and 2n); the data frame of the sixth command is held back past the program's
    // retransmission.
    modemsim::FaultOptions late;
    late.delayReply = 12;
    late.delayMs = 3600;
    {
        SCOPED_TRACE("read");
        const auto files = FilesOfVolumes(sim->VolumeA(), sim->VolumeB());
        sim->SetFaults(late);
        ModemRPxCfg read;
        ErrorMgr em;
        const int r = ctl.ReadConfig(&read, 0);
        sim->SetFaults({});
        if (r == 0) EXPECT_EQ(FilesOf(*read.Files()), files);
        else EXPECT_NE(em.Error(), 0);
    }
    {
        SCOPED_TRACE("write");
        ASSERT_EQ(ctl.Connect(0), 0);
        sim->SetFaults(late);
        ErrorMgr em;
        const int r = ctl.WriteConfig(&cfg, 0);
        sim->SetFaults({});
        if (r == 0) {
            EXPECT_EQ(sim->VolumeA(), VolumeAOf(cfg));
            EXPECT_EQ(sim->VolumeB(), VolumeBOf(cfg));
        } else {
            EXPECT_NE(em.Error(), 0);
        }
        EXPECT_GE(sim->Record().commands.size(), 2u);
    }
}

// The first reads fail as a read with a malformed answer does (protocol error); the
// others go to the modem.
class FlakySerialControl : public ModemRKxControl {
public:
    using ModemRKxControl::ModemRKxControl;
    int failures = 0;
    int attempts = 0;

protected:
    int ReadSerialTextOnce(std::string& text) override {
        if (attempts++ < failures) return result::kProtocolError;
        return ModemRKxControl::ReadSerialTextOnce(text);
    }
};

TEST_F(ControlTest, SerialNumberAfterNineFailedReadsAndNoneAfterTen) {
    StartSim();
    FlakySerialControl& ctl = MakeControl<FlakySerialControl>();
    ASSERT_EQ(ctl.Connect(0), 0);

    ctl.failures = 9;
    {
        ErrorMgr em;
        EXPECT_STREQ(ctl.ReadSerialNumber()->Text(), "012/34/567890");
        EXPECT_EQ(em.Error(), 0);
        EXPECT_EQ(ctl.attempts, 10);
    }
    ctl.failures = 10 + ctl.attempts;
    {
        ErrorMgr em;
        EXPECT_STREQ(ctl.ReadSerialNumber()->Text(), "");
        EXPECT_EQ(em.Error(), 13);
        EXPECT_EQ(ctl.attempts, 20);
    }
}

// Data bytes of a firmware record file by absolute address.
std::map<std::uint32_t, std::uint8_t> LoadHex(const std::string& path) {
    std::ifstream in(path);
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::string line;
    std::uint32_t segment = 0;
    auto hex = [&](std::size_t pos, int digits) {
        return static_cast<std::uint32_t>(
            std::stoul(line.substr(pos, static_cast<std::size_t>(digits)), nullptr, 16));
    };
    while (std::getline(in, line)) {
        if (line.size() < 11 || line[0] != ':') continue;
        const std::uint32_t count = hex(1, 2), offset = hex(3, 4), type = hex(7, 2);
        if (type == 2) segment = hex(9, 4);
        if (type != 0) continue;
        for (std::uint32_t i = 0; i < count; ++i)
            bytes[segment * 16 + offset + i] = static_cast<std::uint8_t>(hex(9 + 2 * i, 2));
    }
    return bytes;
}

TEST_F(ControlTest, FirmwareEndsUpInFlashAndTheNextOperationBootsAgain) {
    const auto firmware = LoadHex(DataDir() + "/FIRMWARE.FLA");
    ASSERT_FALSE(firmware.empty());
    StartSim();
    ModemRKxControl& ctl = MakeControl();
    RecordingWindow window;
    const Bytes a = sim->VolumeA(), b = sim->VolumeB();
    {
        ErrorMgr em;
        ASSERT_EQ(ctl.DownloadFirmware("FIRMWARE.FLA", window.Handle()), 0); // from the installation folder
        EXPECT_EQ(em.Error(), 0);
    }
    const Bytes flash = sim->Flash();
    for (const auto& [address, value] : firmware)
        ASSERT_EQ(flash[address], value) << std::hex << address;
    EXPECT_FALSE(ctl.InServiceMode());
    platform::ProcessMessages();
    EXPECT_TRUE(window.Saw(events::EV_ERASING));

    // The modem restarts in its boot loader; reading boots it again.
    ASSERT_TRUE(sim->WaitForMode(SimMode::BootLoader, 10s));
    ModemRPxCfg cfg;
    EXPECT_EQ(ctl.ReadConfig(&cfg, 0), 0);
    EXPECT_EQ(FilesOf(*cfg.Files()), FilesOfVolumes(a, b));

    ErrorMgr em;
    EXPECT_EQ(ctl.DownloadFirmware(DataDir() + "/NOSUCH.FLA", 0), 1);
    EXPECT_EQ(em.Error(), 3);
}

TEST(ControlPaths, FirmwarePathSplitsAtTheLastSeparator) {
    ModemControl c("/opt/quarnel");
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    const Case cases[] = {{"FIRMWARE.FLA", "/opt/quarnel", "FIRMWARE.FLA"},
                          {"C:\\fw\\NEW.FLA", "C:\\fw", "NEW.FLA"},
                          {"/tmp/fw/NEW.FLA", "/tmp/fw", "NEW.FLA"},
                          {"/NEW.FLA", "/", "NEW.FLA"}};
    for (const Case& k : cases) {
        std::string dir, name;
        c.SplitFirmwarePath(k.path, dir, name);
        EXPECT_EQ(dir, k.dir) << k.path;
        EXPECT_EQ(name, k.name) << k.path;
    }
}

TEST(ControlDefaults, BaseControlAnswersItsDefaults) {
    ModemControl c("/opt/quarnel");
    ModemRPxCfg cfg;
    EXPECT_EQ(c.Open(0, 1), 1);
    EXPECT_EQ(c.Close(), 1);
    EXPECT_EQ(c.GetModemType(), 0);
    EXPECT_EQ(c.Connect(0), 1);
    EXPECT_EQ(c.GetComPort(), 0);
    EXPECT_EQ(c.WriteConfig(&cfg, 0), 1);
    EXPECT_EQ(c.ReadConfig(&cfg, 0), 1);
    EXPECT_EQ(c.WriteConfigBinary(&cfg, 0), 0);
    EXPECT_EQ(c.GetModemTypeBinary(), 11);
    EXPECT_EQ(c.CheckFirmwareFile("x", 0), 0);
    // Restoring a configuration of another modem (here: one with a serial number
    // while the base control knows none) is refused with error 14.
    ESerialNumParam serial;
    serial.Set("001/02/000003");
    cfg.StoreParam(serial);
    ErrorMgr em;
    EXPECT_EQ(c.RestoreConfig(&cfg, 0), 1);
    EXPECT_EQ(em.Error(), 14);
}

} // namespace
} // namespace controltest
