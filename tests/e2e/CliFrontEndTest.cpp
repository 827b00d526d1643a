// quarnel-cli as a user and a script meet it, run as its own process against the
// simulated modem on a pseudo-terminal: the exit codes, the line naming what the
// system said about a port, the port listing, the line trace, the help and the
// manual page.
#include "ProgramRun.h"
#include "Simulator.h"
#include "platform/CommPort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string BuildDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return (build && *build) ? build : QUARNEL_TEST_BUILD_DIR;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CliFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-clife-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "FIRMWARE.FLA", "sample.rcf"})
            fs::copy_file(fs::path(BuildDir()) / "data" / f, dir_ / f);
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
        for (int n = 1; n <= 9; ++n)
            ::unsetenv(("QUARNEL_COM" + std::to_string(n)).c_str());
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
        for (int n = 1; n <= 9; ++n)
            ::unsetenv(("QUARNEL_COM" + std::to_string(n)).c_str());
        fs::remove_all(dir_);
    }
    void StartSim(modemsim::SimMode mode = modemsim::SimMode::BootLoader) {
        modemsim::SimOptions o;
        o.mode = mode;
        sim_ = std::make_unique<modemsim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ::setenv("QUARNEL_COM1", sim_->SlavePath().c_str(), 1);
    }
    // quarnel-cli with the installation folder of the test and the arguments.
    std::vector<std::string> Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {QUARNEL_CLI_PROGRAM, "--install", dir_.string()});
        return args;
    }
    std::string File(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::unique_ptr<modemsim::Simulator> sim_;
};

TEST_F(CliFrontEndTest, AMissingDeviceIsNamedAfterTheSystemsMessage) {
    const std::string missing = File("ttyUSB9");
    ::setenv("QUARNEL_COM3", missing.c_str(), 1);
    const ProgramRun r = RunProgram(Cli({"--port", "COM3", "detect"}));
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string os = "COM3 (" + missing + "): No such file or directory\n";
    const std::size_t system = r.err.find("The radio modem could not be opened!");
    ASSERT_NE(system, std::string::npos) << r.err;
    ASSERT_NE(r.err.find(os), std::string::npos) << r.err;
    EXPECT_LT(system, r.err.find(os)) << "the system's message comes first";
    EXPECT_EQ(r.err.size(), r.err.find(os) + os.size()) << "the OS line ends the output";
}

TEST_F(CliFrontEndTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--rad", "12x", "detect"},
        {"--model", "XYZ", "detect"},
        {"read-config"},
        {"--port", "LPT1", "detect"},
        {"--trace"},
    };
    for (const auto& args : cases) {
        const ProgramRun r = RunProgram(Cli(args));
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliFrontEndTest, HelpVersionAndManualPage) {
    ProgramRun r = RunProgram({QUARNEL_CLI_PROGRAM, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("quarnel-cli ", 0), 0u) << r.out;

    r = RunProgram({QUARNEL_CLI_PROGRAM, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"EXIT STATUS:", "  0 ", "  2 ", "usage error", "  3 ", "modem or port failure", "  4 ",
          "file failure", "  5 ", "verification failure", "--json", "--trace FILE", "ports"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;

    const std::string page = File("quarnel-cli.1");
    r = RunProgram({QUARNEL_CLI_PROGRAM, "--manpage", page});
    EXPECT_EQ(r.status, 0);
    const std::string roff = Slurp(page);
    EXPECT_EQ(roff.rfind(".TH QUARNEL-CLI 1", 0), 0u);
    EXPECT_NE(roff.find(".SH EXIT STATUS"), std::string::npos);
    EXPECT_NE(roff.find(".B \\-\\-trace FILE"), std::string::npos);
}

TEST_F(CliFrontEndTest, PortsTellsWhereEachComPortLeadsAndWhetherItIsFree) {
    StartSim();
    ::setenv("QUARNEL_COM2", File("gone").c_str(), 1);
    {
        std::ofstream reg(dir_ / "registry.ini");
        reg << "[Software\\Hadrel\\Quarnel\\2.0\\Ports]\nCOM3=" << sim_->SlavePath() << "\nCOM4=ttyQUARNEL\n";
    }
    platform::CommPort holder; // COM3 (the same device as COM1) is held here
    ASSERT_TRUE(holder.Open(sim_->SlavePath()));
    const ProgramRun r = RunProgram(Cli({"ports"}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string l1, l2, l3, l4;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    const std::string sim = sim_->SlavePath();
    EXPECT_EQ(l1, "COM1  " + sim + "  (QUARNEL_COM1)  busy: in use by another program");
    EXPECT_EQ(l2, "COM2  " + File("gone") + "  (QUARNEL_COM2)  missing: No such file or directory");
    EXPECT_EQ(l3, "COM3  " + sim + "  (settings)  busy: in use by another program");
    EXPECT_EQ(l4, "COM4  /dev/ttyQUARNEL  (settings)  missing: No such file or directory");
    holder.Close();
    const ProgramRun free = RunProgram(Cli({"ports"}));
    EXPECT_EQ(free.out.substr(0, free.out.find('\n')), "COM1  " + sim + "  (QUARNEL_COM1)  free");
}

TEST_F(CliFrontEndTest, TheTraceOfARunHoldsTheLineBothWays) {
    StartSim();
    const std::string trace = File("line.trace");
    const ProgramRun r = RunProgram(Cli({"--quiet", "--trace", trace, "detect"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = Slurp(trace);
    EXPECT_NE(text.find(" open    " + sim_->SlavePath() + " 9600-8N1 "), std::string::npos);
    EXPECT_NE(text.find(" tx      " + sim_->SlavePath() + " 19200-8N1 "), std::string::npos);
    EXPECT_NE(text.find(" rx      " + sim_->SlavePath() + " 19200-8N1 "), std::string::npos);
    EXPECT_NE(text.find(" frame   " + sim_->SlavePath() + " 19200-8N1 rx boot loader acknowledgement"),
              std::string::npos);
    EXPECT_NE(text.find("-8N1 tx service \"QRMH:\" "), std::string::npos);
    EXPECT_NE(text.find("-8N1 rx service \"QA"), std::string::npos);

    // A trace of a run that cannot open its port holds what the system said.
    ::setenv("QUARNEL_COM1", File("nothing").c_str(), 1);
    const ProgramRun failed = RunProgram(Cli({"--quiet", "--trace", trace, "detect"}));
    EXPECT_EQ(failed.status, 3);
    EXPECT_NE(Slurp(trace).find(" error   " + File("nothing") + " - COM1 (" + File("nothing") +
                                "): No such file or directory"),
              std::string::npos)
        << Slurp(trace);

    // A trace file that cannot be written is a file failure, before the modem is touched.
    const ProgramRun unwritable = RunProgram(Cli({"--trace", File("no/such/folder/t"), "detect"}));
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_NE(unwritable.err.find(File("no/such/folder/t") + ": No such file or directory"),
              std::string::npos);
}

} // namespace
