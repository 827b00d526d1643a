// The PC-card modem through its control, over the PC-card library's socket to the simulator
// program (quarnel-modemsim --pccard), as the program meets it.
#include "../common/MessageRecorder.h"
#include "BuildDir.h"
#include "ModemFiles.h"
#include "config/ModemCfg.h"
#include "config/control/ModemRPxControl.h"
#include "diskfs/File.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolState.h"
#include "protocol/pccard/RPZPelkorLink.h"
#include "protocol/pccard/RPZVexa.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using quarneltest::DataDir;

using quarneltest::FilesOf;

// The simulator program with the card, told "remove" and "insert" on its standard input.
class CardSimulator {
public:
    // Returns true once the socket file exists, which is taken as the sign that the simulator is
    // ready. An exec that fails shows here only as the wait running out, since the child just
    // exits with 127.
    bool Start(const std::string& socket, std::vector<std::string> extra = {}) {
        int in[2];
        if (::pipe(in) != 0) return false;
        std::vector<std::string> args = {QUARNEL_MODEMSIM_PROGRAM, "--pccard", "--socket", socket, "--model",
                                          "RPZ60", "--erase-ms", "200"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            // Output of the simulator is dropped, so that it does not mix with that of the test.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The pointers lead into the strings of `args`, which must stay unchanged until execv.
            // The list has to end with a null pointer.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        // The write end stays open for the life of the object, as Say sends its commands through
        // it.
        input_ = in[1];
        // 500 tries with 10 ms between them give the program about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::exists(socket)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Returns as soon as the line is in the pipe, not when the simulator has acted on it. After
    // "insert" the tests therefore call WaitForFreeCard.
    void Say(const std::string& line) {
        const std::string l = line + "\n";
        [[maybe_unused]] auto n = ::write(input_, l.data(), l.size());
    }
    ~CardSimulator() {
        // Without this check a pid_ of -1 would reach kill, which then signals every process it is
        // allowed to. Waiting for the child leaves no zombie and makes sure it has ended before
        // the fixture deletes the folder with its socket.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (input_ >= 0) ::close(input_);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

using Recorder = testsupport::MessageRecorder;

// Every test gets a new folder for socket and registry, but starts the simulator itself through
// StartSim, because the options differ.
class PcCardWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetMessagesForTesting();
        ResetProtocolStateForTesting();
        ASSERT_TRUE(std::filesystem::exists(DataDir() + "/BOOTPCM.RAM")) << "no sample images in " << DataDir();
        // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
        // characters.
        char tmpl[] = "/tmp/quarnel-e2e-pccard-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socket_ = dir_ + "/socket";
        ::setenv("QUARNEL_PCCARD", socket_.c_str(), 1);
        ::setenv("QUARNEL_REGISTRY", (dir_ + "/registry.ini").c_str(), 1);
    }
    void TearDown() override {
        // The control goes first, while the simulator it talks to is still running; the folder
        // goes after both.
        control_.reset();
        sim_.reset();
        std::filesystem::remove_all(dir_);
        ::unsetenv("QUARNEL_PCCARD");
        platform::ResetMessagesForTesting();
    }
    void StartSim(std::vector<std::string> extra = {}) {
        sim_ = std::make_unique<CardSimulator>();
        ASSERT_TRUE(sim_->Start(socket_, std::move(extra)));
        control_ = std::make_unique<ModemRPxControl>(DataDir());
    }

    // The simulator works on its own time: waits (bounded) until the card can be opened.
    static bool WaitForFreeCard() {
        // An open succeeds only when a card is in and nobody else holds it. The probe closes the
        // card again before returning, so the caller finds it free. The pauses add up to five
        // seconds.
        for (int i = 0; i < 250; ++i) {
            RPZVexa probe(0, 0);
            if (probe.OpenDevice(8192, 8192) == 1) {
                probe.CloseDevice();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_, socket_;
    std::unique_ptr<CardSimulator> sim_;
    std::unique_ptr<ModemRPxControl> control_;
    // Gets the messages of operations that are given its Handle(). Tests ask it with Saw
    // afterwards, or step in through onMessage while an operation runs.
    Recorder window_;
};

TEST_F(PcCardWorkflowTest, PrepareReadWriteWithBackupAndFirmware) {
    StartSim();
    {
        // `em` is not passed to the control, yet it picks up the error number of a failing call
        // made while it exists. A block of its own for each step keeps the numbers of different
        // steps apart.
        ErrorMgr em;
        ASSERT_EQ(control_->Open(0, 1), 0) << em.Error();
        ASSERT_EQ(control_->Connect(window_.Handle()), 0) << em.Error();
        // 60 << 8 is 15360: the 60 of the simulated RPZ60 in the high byte, with a low byte of
        // zero.
        EXPECT_EQ(control_->GetModemType(), 60 << 8);
    }
    ModemRPxCfg backup;
    {
        ErrorMgr em;
        ASSERT_EQ(control_->ReadConfig(&backup, window_.Handle()), 0) << em.Error();
    }
    // Kept as the reference: the files must be the same after the configuration is written back
    // and again after the firmware download.
    const auto files = FilesOf(*backup.Files());
    {
        ErrorMgr em;
        ASSERT_EQ(control_->WriteConfig(&backup, window_.Handle()), 0) << em.Error();
    }
    ModemRPxCfg after;
    ASSERT_EQ(control_->ReadConfig(&after, 0), 0);
    EXPECT_EQ(FilesOf(*after.Files()), files);

    {
        ErrorMgr em;
        ASSERT_EQ(control_->DownloadFirmware(DataDir() + "/FIRMWARE.FLA", window_.Handle()), 0) << em.Error();
    }
    // Delivers messages still waiting in the queue before Saw is asked about them.
    platform::ProcessMessages();
    EXPECT_TRUE(window_.Saw(events::EV_ERASING));
    EXPECT_TRUE(window_.Saw(events::EV_WRITING));
    // The card restarted into its new firmware: the next operation boots it again.
    ModemRPxCfg again;
    ASSERT_EQ(control_->ReadConfig(&again, 0), 0);
    EXPECT_EQ(FilesOf(*again.Files()), files);
    EXPECT_EQ(control_->Close(), 0);
}

TEST_F(PcCardWorkflowTest, CardTakenOutDuringADownloadThenTheBackupGoesBack) {
    StartSim();
    ModemRPxCfg backup;
    ASSERT_EQ(control_->ReadConfig(&backup, 0), 0);
    int progress = 0;
    // The counter stands last in the condition, so progress counts only once writing has begun,
    // not during the erase. Progress messages one to four do nothing, the fifth takes the card
    // out, and later ones no longer equal 5, so the command is sent once.
    window_.onMessage = [&](const platform::Message& m) {
        if (m.id == events::EV_PROGRESS && window_.Saw(events::EV_WRITING) && ++progress == 5) sim_->Say("remove");
    };
    {
        ErrorMgr em;
        EXPECT_EQ(control_->DownloadFirmware(DataDir() + "/FIRMWARE.FLA", window_.Handle()), 1);
        EXPECT_EQ(em.Error(), 9);
    }
    platform::ProcessMessages();
    EXPECT_TRUE(window_.Saw(events::EV_CONNECTION_LOST));
    EXPECT_EQ(control_->Close(), 0);
    // The handler refers to the local `progress`, while window_ outlives the test body, so it is
    // removed as soon as it has done its work.
    window_.onMessage = nullptr;

    sim_->Say("insert");
    ASSERT_TRUE(WaitForFreeCard());
    ErrorMgr em;
    // The backup was read before the download was broken off, and the same control object must be
    // able to open the card again after the loss.
    ASSERT_EQ(control_->WriteConfig(&backup, 0), 0) << em.Error();
    ModemRPxCfg now;
    ASSERT_EQ(control_->ReadConfig(&now, 0), 0);
    EXPECT_EQ(FilesOf(*now.Files()), FilesOf(*backup.Files()));
}

TEST_F(PcCardWorkflowTest, NoCardAndABusyCard) {
    StartSim({"--no-card"});
    {
        ErrorMgr em;
        EXPECT_EQ(control_->Open(0, 1), 1);
        EXPECT_EQ(em.Error(), 15); // text 69
    }
    sim_->Say("insert");
    ASSERT_TRUE(WaitForFreeCard());
    // Holds the card as a second user would, so the control's Open must fail with another number
    // than it does for an empty slot.
    RPZVexa other(0, 0);
    ASSERT_EQ(other.OpenDevice(8192, 8192), 1);
    {
        ErrorMgr em;
        EXPECT_EQ(control_->Open(0, 1), 1);
        EXPECT_EQ(em.Error(), 16); // text 70
    }
    other.CloseDevice();
    ASSERT_TRUE(WaitForFreeCard());
    ErrorMgr em;
    EXPECT_EQ(control_->Open(0, 1), 0);
}

// The card's second access path: its UART as the COM port the simulator links, "COM2" here.
TEST_F(PcCardWorkflowTest, TheCardsComPortCarriesTheLinkOnAccessPathTwo) {
    const std::string com2 = dir_ + "/com2";
    StartSim({"--link", com2});
    // StartSim waits for the socket only, so the port's link needs a wait of its own before the
    // card is set up on it.
    for (int i = 0; i < 250 && !std::filesystem::exists(com2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::setenv("QUARNEL_COM2", com2.c_str(), 1);
    RPZVexa card(0, 0);
    ASSERT_EQ(card.OpenDevice(8192, 8192), 1);
    PortSettings port;
    port.accessPath = 2;
    ASSERT_EQ(card.Setup(port), 1);
    EXPECT_EQ(card.AccessPath(), 2);

    // The loader goes in over the port while the registers hold the card's processor.
    ASSERT_EQ(card.BeginCardBoot(), 1);
    // The port is set up a second time after BeginCardBoot, before any loader bytes go out.
    // FinishCardBoot follows only when all 68 of them, 64 zeros and 4 more, have been accepted.
    ASSERT_EQ(card.Setup(port), 1);
    std::vector<std::uint8_t> boot(64, 0);
    boot.insert(boot.end(), {0x4C, 0x4F, 0x41, 0x44});
    ASSERT_EQ(card.WriteBytes(boot.data(), static_cast<int>(boot.size())), static_cast<int>(boot.size()));
    ASSERT_EQ(card.FinishCardBoot(), 1);

    // The loader takes a write frame on the port and answers on it.
    RPZPelkorLink link(card);
    PelkorFrame frame;
    const std::string text = "WM00000:abcdef";
    frame.SetBytes(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size()));
    Packet out;
    link.Encode(frame, out);
    ASSERT_EQ(card.WriteBytes(out.data, out.size), out.size);
    Packet in;
    // The answer may come in pieces, so each read is appended until the link finds a valid packet.
    // The room left, kPacketMax - in.size, keeps reads inside the buffer. Only empty reads sleep,
    // which limits the pauses to three seconds.
    for (int i = 0; i < 300 && !link.Valid(in); ++i) {
        const int n = card.ReadBytes(in.data + in.size, kPacketMax - in.size);
        if (n > 0)
            in.size += n;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PelkorFrame answer;
    link.Decode(in, answer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.Text()), static_cast<std::size_t>(answer.Length())),
              "IWM:");
    EXPECT_EQ(card.CloseDevice(), 1);
    ::unsetenv("QUARNEL_COM2");
}

} // namespace
