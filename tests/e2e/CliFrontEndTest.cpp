// quarnel-cli as a user and a script meet it, run as its own process against the
// simulated modem on a pseudo-terminal (and the simulated PC card): the exit codes,
// the JSON objects of the steps, the progress line, the line naming what the system
// said about a port, the port listing, the line trace, the help and the manual page.
#include "BuildDir.h"
#include "ModemFiles.h"
#include "ProgramRun.h"
#include "Simulator.h"
#include "UnpacedLine.h"
#include "platform/CommPort.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

using quarneltest::DataDir;
using quarneltest::Slurp;

// The JSON objects of a run, one a line; a line that is no JSON object fails the test.
std::vector<QJsonObject> Objects(const std::string& out) {
    std::vector<QJsonObject> objects;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        // The check is not fatal: a bad line is still pushed, as an empty object, so the objects
        // keep the same positions as the lines of the output.
        EXPECT_TRUE(error.error == QJsonParseError::NoError && doc.isObject()) << "not a JSON object: " << line;
        objects.push_back(doc.object());
    }
    return objects;
}

// A missing key, or a value that is not a string, reads as an empty string.
std::string Str(const QJsonObject& o, const char* key) {
    return o.value(key).toString().toStdString();
}

// A missing key or a value that is not a number reads as -1, so a check for 0 also proves that the
// key is there. Fractions are cut off.
long long Num(const QJsonObject& o, const char* key) {
    return static_cast<long long>(o.value(key).toDouble(-1));
}

class CliFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-clife-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "BOOTPCM.RAM", "DSYSTPCM.RAM", "FIRMWARE.FLA", "sample.rcf"})
            fs::copy_file(fs::path(DataDir()) / f, dir_ / f);
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
        for (int n = 1; n <= 9; ++n)
            ::unsetenv(("QUARNEL_COM" + std::to_string(n)).c_str());
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
        for (int n = 1; n <= 9; ++n)
            ::unsetenv(("QUARNEL_COM" + std::to_string(n)).c_str());
        quarneltest::ForgetTheLines();
        fs::remove_all(dir_);
    }
    void StartSim(modemsim::SimMode mode = modemsim::SimMode::BootLoader) {
        modemsim::SimOptions o;
        o.mode = mode;
        sim_ = std::make_unique<modemsim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ::setenv("QUARNEL_COM1", sim_->SlavePath().c_str(), 1);
        quarneltest::AgreeOnTheLines({sim_.get()});
    }
    // quarnel-cli with the installation folder of the test and the arguments.
    std::vector<std::string> Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {QUARNEL_CLI_PROGRAM, "--install", dir_.string()});
        return args;
    }
    std::string File(const char* name) const { return (dir_ / name).string(); }
    bool HasBackup() const { return fs::exists(dir_ / "backup.rcf"); }

    fs::path dir_;
    std::unique_ptr<modemsim::Simulator> sim_;
};

TEST_F(CliFrontEndTest, AMissingDeviceIsNamedAfterTheSystemsMessage) {
    const std::string missing = File("ttyUSB9");
    ::setenv("QUARNEL_COM3", missing.c_str(), 1);
    // The path does not exist, so opening the port fails with ENOENT. That counts as a port
    // failure, exit code 3, and not as a usage error.
    const ProgramRun r = RunProgram(Cli({"--port", "COM3", "detect"}));
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string os = "COM3 (" + missing + "): No such file or directory\n";
    const std::size_t system = r.err.find("The radio modem could not be opened!");
    ASSERT_NE(system, std::string::npos) << r.err;
    ASSERT_NE(r.err.find(os), std::string::npos) << r.err;
    EXPECT_LT(system, r.err.find(os)) << "the system's message comes first";
    // The line is found at some position, and position plus length equals the size of the output,
    // so nothing follows it.
    EXPECT_EQ(r.err.size(), r.err.find(os) + os.size()) << "the OS line ends the output";
}

// No simulator runs and no port variable is set, so exit code 2 rather than 3 shows that the
// arguments are judged before a port is opened. The cases cover no step at all, an unknown step,
// bad values for --rad, --model and --port, and a step and an option without their file name.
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
    // rfind with position 0 matches only at the start of the text, so this checks how the output
    // begins.
    EXPECT_EQ(r.out.rfind("quarnel-cli ", 0), 0u) << r.out;

    r = RunProgram({QUARNEL_CLI_PROGRAM, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"EXIT STATUS:", "  0 ", "  2 ", "usage error", "  3 ", "modem or port failure", "  4 ",
          "file failure", "  5 ", "verification failure", "--json", "--trace FILE", "ports", "java FILE",
          "PC-Card"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;

    const std::string page = File("quarnel-cli.1");
    r = RunProgram({QUARNEL_CLI_PROGRAM, "--manpage", page});
    EXPECT_EQ(r.status, 0);
    const std::string roff = Slurp(page);
    EXPECT_EQ(roff.rfind(".TH QUARNEL-CLI 1", 0), 0u);
    EXPECT_NE(roff.find(".SH EXIT STATUS"), std::string::npos);
    // In roff a plain hyphen may be set as a typographic one; the escaped form keeps a minus sign
    // that can be copied into a shell.
    EXPECT_NE(roff.find(".B \\-\\-trace FILE"), std::string::npos);
}

// COM1 and COM2 come from variables, COM3 and COM4 from the settings file, and the listing names
// the source of each. The bare name ttyQUARNEL is looked up under /dev. The PC card has the fifth
// line, straight after COM4, so COM5 to COM9, which lead nowhere, get no line.
TEST_F(CliFrontEndTest, PortsTellsWhereEachComPortLeadsAndWhetherItIsFree) {
    StartSim();
    ::setenv("QUARNEL_COM2", File("gone").c_str(), 1);
    {
        // The inner block closes the stream, which writes the settings out before the program
        // reads them.
        std::ofstream reg(dir_ / "registry.ini");
        reg << "[Software\\Hadrel\\Quarnel\\2.0\\Ports]\nCOM3=" << sim_->SlavePath() << "\nCOM4=ttyQUARNEL\n";
    }
    platform::CommPort holder; // COM3 (the same device as COM1) is held here
    // COM1 and COM3 lead to the same device, so this one open port makes both lines say busy.
    ASSERT_TRUE(holder.Open(sim_->SlavePath()));
    ::setenv("QUARNEL_PCCARD", File("card.socket").c_str(), 1);
    const ProgramRun r = RunProgram(Cli({"ports"}));
    ::unsetenv("QUARNEL_PCCARD");
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string l1, l2, l3, l4, l5;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    std::getline(lines, l5);
    EXPECT_EQ(l5, "PC-Card  " + File("card.socket") + "  (QUARNEL_PCCARD)  missing: No such file or directory");
    const std::string sim = sim_->SlavePath();
    EXPECT_EQ(l1, "COM1  " + sim + "  (QUARNEL_COM1)  busy: in use by another program");
    EXPECT_EQ(l2, "COM2  " + File("gone") + "  (QUARNEL_COM2)  missing: No such file or directory");
    EXPECT_EQ(l3, "COM3  " + sim + "  (settings)  busy: in use by another program");
    EXPECT_EQ(l4, "COM4  /dev/ttyQUARNEL  (settings)  missing: No such file or directory");
    // Once the holder has let go, the same device must be reported as free.
    holder.Close();
    const ProgramRun free = RunProgram(Cli({"ports"}));
    EXPECT_EQ(free.out.substr(0, free.out.find('\n')), "COM1  " + sim + "  (QUARNEL_COM1)  free");
}

// The port is opened at 9600 baud, but the exchange with the boot loader is traced at 19200, so
// each trace line carries the speed in force when it was written.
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
    // The speed is left out of these two patterns, so the service frames may be traced at whatever
    // rate the session has reached.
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
    // COM1 still leads to a device that does not exist, which alone would give exit code 3.
    // Getting 4 shows that the trace file is opened before the port.
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_NE(unwritable.err.find(File("no/such/folder/t") + ": No such file or directory"),
              std::string::npos);
}

// A script's view of a session: one JSON object per step on standard output, parsed
// back and checked field by field; the human text on standard error, one plain line
// per stage. A data file saved by read-config replaces an older one whole, and a
// temporary file left by a crash goes.
TEST_F(CliFrontEndTest, EachStepGivesOneJsonObjectAndTheHumanTextGoesToStandardError) {
    StartSim();
    { std::ofstream(File("before.rcf")) << "an older file"; }
    { std::ofstream(File("before.rcf.tmp")) << "left by a crash"; }
    // Both the older file and the leftover temporary file are in place before the run, so the
    // first read-config has to deal with them. All steps share one session and run in the order
    // given.
    const ProgramRun r = RunProgram(Cli({"--json", "--rad", "2345678", "detect", "read-config", File("before.rcf"),
                                         "write-config", File("sample.rcf"), "read-config", File("after.rcf"),
                                         "firmware", File("FIRMWARE.FLA")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto o = Objects(r.out);
    // Five steps give six objects, because connecting to the modem reports as a step of its own,
    // "prepare".
    ASSERT_EQ(o.size(), 6u) << r.out;
    const char* const steps[] = {"prepare", "detect", "read-config", "write-config", "read-config", "firmware"};
    for (std::size_t i = 0; i < o.size(); ++i) {
        SCOPED_TRACE(steps[i]);
        EXPECT_EQ(Str(o[i], "step"), steps[i]);
        EXPECT_EQ(Str(o[i], "result"), "ok");
        EXPECT_EQ(Num(o[i], "exit"), 0);
        EXPECT_EQ(Num(o[i], "error"), 0);
        EXPECT_EQ(Str(o[i], "message"), "");
        EXPECT_TRUE(o[i].value("seconds").isDouble());
        EXPECT_GT(Num(o[i], "line_bytes"), 0);
    }
    EXPECT_EQ(Str(o[0], "port"), "COM 1");
    EXPECT_EQ(Str(o[0], "mode"), "service");
    EXPECT_EQ(Str(o[0], "connection"), "Serial modem connected");
    EXPECT_GT(Num(o[0], "baud"), 0);
    EXPECT_EQ(Num(o[1], "model"), 60);
    EXPECT_EQ(Str(o[1], "family"), "RKx");
    EXPECT_EQ(Str(o[1], "model_code"), "0x3C01");
    EXPECT_EQ(Str(o[1], "serial_number"), "012/34/567890");
    EXPECT_EQ(Str(o[2], "file"), File("before.rcf"));
    EXPECT_EQ(Num(o[2], "model"), 60);
    EXPECT_EQ(Num(o[2], "bytes"), static_cast<long long>(fs::file_size(File("before.rcf"))));
    // Only the presence of the address is checked here. The value given with --rad is checked
    // after write-config has put it in.
    EXPECT_TRUE(o[2].contains("rad"));
    EXPECT_EQ(Num(o[3], "rad"), 2345678);
    // The default is true, so a missing key fails the check just as a backup left behind does.
    EXPECT_FALSE(o[3].value("backup_left").toBool(true));
    // The second read-config fetches the address from the modem again, which shows that the
    // download arrived and was not merely reported.
    EXPECT_EQ(Num(o[4], "rad"), 2345678);
    EXPECT_EQ(Num(o[5], "bytes"), static_cast<long long>(fs::file_size(File("FIRMWARE.FLA"))));

    EXPECT_NE(r.err.find("mode: service\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nReading configuration: done, 7168 bytes in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nfirmware " + File("FIRMWARE.FLA") + " downloaded\n"), std::string::npos) << r.err;
    // Standard error is not a terminal here, so each stage must be a finished line without a
    // carriage return.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no terminal, no line updated in place";
    EXPECT_EQ(r.err.find("Finished"), std::string::npos) << "the JSON run's text as it was";

    EXPECT_FALSE(fs::exists(File("before.rcf.tmp")));
    EXPECT_NE(Slurp(File("before.rcf")), "an older file");
    const ProgramRun listing = RunProgram(Cli({"--json", "inspect", File("before.rcf")}));
    EXPECT_EQ(listing.status, 0) << listing.err;
    const auto l = Objects(listing.out);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(Num(l[0], "entries"), 1);
}

// A script that stops reading (its pipe closed) does not stop the download: the
// program goes on to the end of its steps.
TEST_F(CliFrontEndTest, AReaderThatGoesAwayDoesNotStopTheDownload) {
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The run
    // has to survive that and still finish both steps.
    StartSim();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const auto args = Cli({"--json", "--rad", "2345678", "write-config", File("sample.rcf"), "read-config",
                           File("after.rcf")});
    // The argument array is built before the fork, so the child has nothing to allocate between
    // fork and exec.
    auto argv = programrun::Argv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input and standard error go to /dev/null; only standard output is the pipe. The
        // child also closes its copy of the read end, since otherwise it would be a reader of its
        // own pipe and its writes would not fail. Exit code 127 means that exec itself failed.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::close(out[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    ::close(out[0]); // nobody reads what it writes
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // Tells an ordinary exit from death by a signal; SIGPIPE would show up here.
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    // read-config is the last step, so its file proves that the run went on after the reports had
    // nowhere to go.
    EXPECT_TRUE(fs::exists(File("after.rcf")));
    EXPECT_FALSE(HasBackup());
}

// A failed step: its exit code (documented in --help), and its object says what
// failed, with the system's message and error number; nothing after it runs.
struct FailureCase {
    const char* name;
    std::vector<std::string> args; // after --json
    int exit;
    const char* result;
    int error;           // -1: any
    std::string message; // a part of the message
    std::string osError; // the line naming what the system said ("" when none)
};

// Runs one failing step after another against a single simulator. A test must call StartSim before
// Check, which uses the simulator without testing for it.
class CliFailureTest : public CliFrontEndTest {
protected:
    // The case's step is followed by "detect", which must not run. The last object therefore
    // belongs to the failed step, and every object before it must say "ok". Exit code, result and
    // messages are compared both in the object and in the process's own status and standard error.
    void Check(const FailureCase& c) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("detect"); // never reached
        const ProgramRun r = RunProgram(Cli(args));
        EXPECT_EQ(r.status, c.exit) << r.err;
        const auto o = Objects(r.out);
        ASSERT_FALSE(o.empty()) << r.err;
        const QJsonObject& last = o.back();
        EXPECT_NE(Str(last, "step"), "detect");
        EXPECT_EQ(Str(last, "result"), c.result);
        EXPECT_EQ(Num(last, "exit"), c.exit);
        if (c.error >= 0) {
            EXPECT_EQ(Num(last, "error"), c.error);
        }
        EXPECT_NE(Str(last, "message").find(c.message), std::string::npos) << Str(last, "message");
        EXPECT_EQ(Str(last, "os_error"), c.osError);
        // The newline in front of the text means that the system's line stands on its own, after
        // at least one other line.
        if (!c.osError.empty()) {
            EXPECT_NE(r.err.find("\n" + c.osError + "\n"), std::string::npos) << r.err;
        }
        for (std::size_t i = 0; i + 1 < o.size(); ++i)
            EXPECT_EQ(Str(o[i], "result"), "ok");
        // Clears the faults and restarts the modem, so the next case does not inherit the state
        // this one left.
        sim_->SetFaults({});
        sim_->PowerCycle();
    }
};

// A refusal exits with 1 and error 0, because the program declines to start the step; a file that
// cannot be read or created exits with 4. The refusals name no system message, while the file
// failures carry the path and the system's reason.
TEST_F(CliFailureTest, RefusedStepsAndFileFailures) {
    StartSim();
    // The content is no real archive. The step is refused because of the modem's family, as the
    // expected message says.
    std::ofstream(File("App.jar"), std::ios::binary) << std::string(1000, 'j');
    { std::ofstream(File("backup.rcf")) << "left over"; }
    Check({"backup.rcf left over", {"write-config", File("sample.rcf")}, 1, "refused", 0,
           "A file named backup.rcf already exists.", ""});
    // The leftover backup would also block the write-config below, which is meant to fail on its
    // missing data file instead.
    fs::remove(File("backup.rcf"));
    Check({"Java code into a serial modem", {"java", File("App.jar")}, 1, "refused", 0,
           "Java code can only be downloaded into an RSx modem.", ""});
    Check({"no such data file", {"write-config", File("none.rcf")}, 4, "failed", 0, "",
           File("none.rcf") + ": No such file or directory"});
    // The data is written to a temporary file first, so a missing folder already shows when that
    // file is created, and the message says so.
    Check({"no folder for the saved file", {"read-config", File("no/such/x.rcf")}, 4, "failed", 5,
           "", File("no/such/x.rcf") + ": creating the temporary file: No such file or directory"});
}

// Exit code 5 is kept for a download that was carried out but reads back wrong. The second half
// covers a port that cannot be opened, where "prepare" is the only step reported.
TEST_F(CliFailureTest, ModemPortAndVerificationFailures) {
    StartSim();
    modemsim::FaultOptions keep;
    keep.keepOldBytes = true;
    // The fault is set from a second thread once the modem reaches service mode. Set from the
    // start, it could spoil the loading that comes before that. From then on the modem keeps its
    // old bytes, so the configuration read back differs from the one sent.
    std::thread faults([&] {
        if (sim_->WaitForMode(modemsim::SimMode::Service, std::chrono::seconds(60))) sim_->SetFaults(keep);
    });
    Check({"the configuration reads back wrong", {"--rad", "2345678", "write-config", File("sample.rcf")}, 5,
           "failed", 21, "Error while downloading the settings to the radio modem!", ""});
    // The thread uses the simulator and a local variable by reference, so it must have ended
    // before the test goes on.
    faults.join();
    // The failed download leaves its backup, from which the old configuration can be restored.
    EXPECT_TRUE(HasBackup());

    ::setenv("QUARNEL_COM1", File("ttyNone").c_str(), 1);
    const ProgramRun r = RunProgram(Cli({"--json", "detect"}));
    EXPECT_EQ(r.status, 3);
    const auto o = Objects(r.out);
    ASSERT_EQ(o.size(), 1u) << r.out;
    EXPECT_EQ(Str(o[0], "step"), "prepare");
    EXPECT_EQ(Str(o[0], "result"), "failed");
    EXPECT_EQ(Num(o[0], "exit"), 3);
    EXPECT_NE(Str(o[0], "message").find("The radio modem could not be opened!"), std::string::npos);
    EXPECT_EQ(Str(o[0], "os_error"), "COM1 (" + File("ttyNone") + "): No such file or directory");
}

// On a terminal each stage is one line updated in place (bar, percent, bytes, line
// rate) and ended with its outcome; --quiet shows no progress at all.
TEST_F(CliFrontEndTest, TheProgressLineOnATerminal) {
    StartSim();
    // On the pseudo-terminal the progress line and the plain text arrive together in r.out.
    ProgramRun r = RunOnTerminal(Cli({"detect", "read-config", File("a.rcf")}));
    ASSERT_EQ(r.status, 0) << r.out;
    // The carriage return goes back to the start of the line, so every update overwrites the one
    // before; this is the last state of the bar, with all twenty places filled.
    EXPECT_NE(r.out.find("\rReading configuration  [####################] 100%  7168 of 7168 bytes"),
              std::string::npos)
        << r.out;
    // The escape sequence erases the rest of the line, so no tail of a longer earlier text stays
    // behind the outcome.
    EXPECT_NE(r.out.find(" Bd  done\x1b[K\n"), std::string::npos) << r.out;
    // A step that went well ends as the window's status bar does; detect sets no status.
    EXPECT_NE(r.out.find("\nSerial modem connected\nFinished\nmode: service\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" written to " + File("a.rcf") + "\nFinished\n"), std::string::npos) << r.out;

    // The first run left the modem in service mode; the power cycle lets the quiet run start from
    // the beginning as well.
    sim_->PowerCycle();
    r = RunOnTerminal(Cli({"--quiet", "detect"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Detecting modem"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mode: service\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Finished"), std::string::npos) << r.out;
}

// The modem in the PC Card slot (the card simulator behind the driver's socket):
// identified, a configuration downloaded with its backup and read back, a backup
// left over blocks the next download, and restoring it brings the old one back.
TEST_F(CliFrontEndTest, TheModemInThePcCardSlot) {
    const fs::path cardDir = dir_ / "card";
    fs::create_directories(cardDir);
    fs::permissions(cardDir, fs::perms::owner_all, fs::perm_options::replace); // the socket's folder is private
    const std::string socket = (cardDir / "socket").string();
    const pid_t sim = StartQuietly(
        {QUARNEL_MODEMSIM_PROGRAM, "--pccard", "--socket", socket, "--model", "RPZ60", "--erase-ms", "200"});
    ASSERT_GT(sim, 0);
    // A failed ASSERT returns from the test at once, so stopping the simulator is left to a
    // destructor. It also waits for the process, which would otherwise stay as a zombie.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{sim};
    // The socket appears only when the simulator is ready to listen. The wait ends after 500
    // rounds of 10 ms, about five seconds, and the check below then reports the failure.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(socket));
    ::setenv("QUARNEL_PCCARD", socket.c_str(), 1);
    ProgramRun r = RunProgram(Cli({"ports"}));
    EXPECT_NE(r.out.find("\nPC-Card  " + socket + "  (QUARNEL_PCCARD)  present\n"), std::string::npos) << r.out;

    r = RunProgram(Cli({"--port", "PC-Card", "--json", "--rad", "2345678", "detect", "read-config",
                                   File("before.rcf"), "write-config", File("sample.rcf"), "read-config",
                                   File("after.rcf")}));
    ::unsetenv("QUARNEL_PCCARD");
    ASSERT_EQ(r.status, 0) << r.err;
    auto o = Objects(r.out);
    // The four steps and "prepare" before them.
    ASSERT_EQ(o.size(), 5u) << r.out;
    EXPECT_EQ(Str(o[0], "port"), "PC-Card");
    EXPECT_EQ(Str(o[0], "connection"), "PC-Card modem connected");
    EXPECT_EQ(Str(o[1], "family"), "RPx");
    EXPECT_EQ(Num(o[1], "model"), 60);
    EXPECT_EQ(Str(o[1], "serial_number"), "012/34/567890");
    EXPECT_EQ(Str(o[3], "result"), "ok");
    EXPECT_FALSE(o[3].value("backup_left").toBool(true));
    EXPECT_EQ(Num(o[4], "rad"), 2345678);
    EXPECT_EQ(Num(o[4], "model"), 60);
    // The two files hold the configuration before and after the download, so equal files would
    // mean that nothing was changed.
    EXPECT_NE(Slurp(File("before.rcf")), Slurp(File("after.rcf"))) << "the sample's entry went in";
    EXPECT_FALSE(HasBackup());

    // The old configuration as a backup left by a failed download: it blocks the next
    // download, and restoring it brings it back exactly.
    fs::copy_file(File("before.rcf"), File("backup.rcf"));
    ::setenv("QUARNEL_PCCARD", socket.c_str(), 1);
    // "pccard" is accepted as another spelling of the port: exit code 1 is the refusal because of
    // the backup, where an unknown port would give 2.
    r = RunProgram(Cli({"--port", "pccard", "write-config", File("sample.rcf")}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("A file named backup.rcf already exists."), std::string::npos) << r.err;
    r = RunProgram(Cli({"--port", "PC-Card", "--json", "restore", "read-config", File("again.rcf")}));
    ASSERT_EQ(r.status, 0) << r.err;
    o = Objects(r.out);
    // The objects are prepare, restore and read-config, so the restore is the second one.
    ASSERT_EQ(o.size(), 3u) << r.out;
    EXPECT_EQ(Str(o[1], "step"), "restore");
    EXPECT_EQ(Str(o[1], "result"), "ok");
    EXPECT_FALSE(o[1].value("backup_left").toBool(true));
    // A completed restore uses up the backup, so the next download is no longer blocked.
    EXPECT_FALSE(HasBackup());
    // Compared byte for byte with the file saved before the download, which shows that nothing of
    // the sample configuration is left in the modem.
    EXPECT_EQ(Slurp(File("again.rcf")), Slurp(File("before.rcf")));

    // A file that holds no firmware is refused before the flash is erased.
    { std::ofstream(File("NOTES.FLA")) << "not a firmware file\n"; }
    r = RunProgram(Cli({"--port", "PC-Card", "--json", "firmware", File("NOTES.FLA"), "read-config",
                        File("last.rcf")}));
    ::unsetenv("QUARNEL_PCCARD");
    EXPECT_EQ(r.status, 4) << r.err;
    o = Objects(r.out);
    // Only prepare and firmware report: the read-config after the failed step does not run, so its
    // file must not exist either.
    ASSERT_EQ(o.size(), 2u) << r.out;
    EXPECT_EQ(Str(o[1], "step"), "firmware");
    EXPECT_EQ(Str(o[1], "result"), "failed");
    EXPECT_NE(Str(o[1], "message").find("The file was not found, or doesn't have a correct format."),
              std::string::npos)
        << Str(o[1], "message");
    EXPECT_FALSE(fs::exists(File("last.rcf")));
}

} // namespace
