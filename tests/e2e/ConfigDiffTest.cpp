// Configurations in the open, end to end: quarnel-cli diff between the simulated
// modem and a data file before and after a write-config (differs, then matches, and
// write-config tells what it changed), and a value changed in a data file's readable
// form that builds into a data file differing in that parameter only, downloads into
// the simulated modem and reads back with the change.
#include "BuildDir.h"
#include "ProgramRun.h"
#include "Simulator.h"
#include "UnpacedLine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses the program's standard output line by line. A line that is no JSON object, an empty one
// included, fails the test but is left out of the result, so the tests' fixed indices count
// objects, not lines.
std::vector<json> Objects(const std::string& out) {
    std::vector<json> objects;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions off, malformed text gives a discarded value, for which is_object() is
        // false, so the check below catches it too.
        const json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
        if (j.is_object()) objects.push_back(j);
    }
    return objects;
}

// Gives each test its own installation folder and registry file. The simulator isn't started here:
// tests that compare only files or read the help do without one.
class ConfigDiffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folder.
        dir_ = fs::temp_directory_path() / ("quarnel-cfgdiff-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // copy_file fails on an existing target, so whatever an earlier run left under this name
        // has to go first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "BOOTPCM.RAM", "DSYSTPCM.RAM", "sample.rcf"})
            fs::copy_file(fs::path(quarneltest::DataDir()) / f, dir_ / f);
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
        // Port settings from the shell or from an earlier test in this process would otherwise
        // persist; StartSim sets QUARNEL_COM1 afterwards.
        for (int n = 1; n <= 9; ++n)
            ::unsetenv(("QUARNEL_COM" + std::to_string(n)).c_str());
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
        quarneltest::ForgetTheLines();
        fs::remove_all(dir_);
    }
    // Replaces a running simulator with a new one made with default options and points
    // QUARNEL_COM1 at it.
    void StartSim() {
        if (sim_) sim_->Stop();
        sim_ = std::make_unique<modemsim::Simulator>(modemsim::SimOptions{});
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ::setenv("QUARNEL_COM1", sim_->SlavePath().c_str(), 1);
        quarneltest::AgreeOnTheLines({sim_.get()});
    }
    // Puts the program and --install ahead of the caller's arguments, so these may begin with
    // further options and go on with several steps for one run.
    ProgramRun Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {QUARNEL_CLI_PROGRAM, "--install", dir_.string()});
        return RunProgram(args);
    }
    std::string File(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::unique_ptr<modemsim::Simulator> sim_;
};

// One run chains diff, write-config and diff. Its output is four objects: the steps' results are
// at indices 1 to 3, after a first object that isn't checked.
TEST_F(ConfigDiffTest, TheModemDiffersFromTheDataFileThenMatchesAfterWriteConfig) {
    StartSim();
    const ProgramRun r = Cli({"--json", "--rad", "2345678", "diff", "modem", File("sample.rcf"), "write-config",
                              File("sample.rcf"), "diff", "modem", File("sample.rcf")});
    // The status stays 6 although the last step matches and reports exit 0 for itself.
    EXPECT_EQ(r.status, 6) << r.err; // the first comparison found differences
    const auto objects = Objects(r.out);
    ASSERT_EQ(objects.size(), 4u) << r.out;
    const json& before = objects[1];
    EXPECT_EQ(before["step"], "diff");
    EXPECT_EQ(before["result"], "differs");
    EXPECT_EQ(before["same"], false);
    EXPECT_GT(before["diff"]["differences"].get<int>(), 0);

    const json& write = objects[2];
    EXPECT_EQ(write["result"], "ok") << write.dump();
    // What write-config changed is what the comparison before it found.
    EXPECT_EQ(write["changes"]["parameters"], before["diff"]["parameters"]);
    EXPECT_EQ(write["changes"]["networks"], before["diff"]["networks"]);

    const json& after = objects[3];
    EXPECT_EQ(after["result"], "ok");
    EXPECT_EQ(after["same"], true) << after.dump();
    EXPECT_EQ(after["exit"], 0);
    // The RAD numbers belong to the modem: shown, not counted.
    bool ownRad = false;
    // In "diff modem FILE" the old value is the modem's, so finding 2345678 there shows that the
    // number given with --rad was written.
    for (const json& v : after["diff"]["per_modem"])
        if (v["name"] == "OwnRADParam") ownRad = v["old"] == "2345678";
    EXPECT_TRUE(ownRad) << after.dump();
    EXPECT_NE(r.err.find("changed in the modem"), std::string::npos) << r.err;
}

TEST_F(ConfigDiffTest, AValueChangedInTheReadableFormGoesIntoTheModem) {
    ProgramRun r = Cli({"datafile", "export", File("sample.rcf"), File("sample.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    json form = json::parse(std::ifstream(File("sample.json")));
    bool changed = false;
    for (json& e : form["entries"])
        if (e["model"] == 60 && e["family"] == "RKx") {
            e["ScanTimeParam"] = 99;
            changed = true;
        }
    // Stops here if the sample has no RKx60 entry, rather than at a later comparison of two equal
    // files.
    ASSERT_TRUE(changed);
    // The temporary stream closes at the end of this statement, so the form is complete on disk
    // before the build reads it.
    std::ofstream(File("changed.json")) << form.dump(1);
    r = Cli({"datafile", "build", File("changed.json"), File("changed.rcf")});
    ASSERT_EQ(r.status, 0) << r.err;

    // The data files differ in that parameter of that entry, and nowhere else.
    r = Cli({"--json", "--model", "RKx60", "diff", File("sample.rcf"), File("changed.rcf")});
    EXPECT_EQ(r.status, 6) << r.err;
    std::vector<json> objects = Objects(r.out);
    ASSERT_EQ(objects.size(), 1u);
    // The diff gives values as text: the number 99 in the form appears as "99".
    const json expected = json::array({{{"name", "ScanTimeParam"}, {"old", "15"}, {"new", "99"}}});
    EXPECT_EQ(objects[0]["diff"]["parameters"], expected) << r.out;
    EXPECT_EQ(objects[0]["diff"]["differences"], 1);
    // The RKx50 entry was left alone, so the same two files match when compared for that model.
    r = Cli({"--model", "RKx50", "diff", File("sample.rcf"), File("changed.rcf")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Several entries and no model to pick one by: a usage error.
    r = Cli({"diff", File("sample.rcf"), File("changed.rcf")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;

    // A RAD number is the modem's own: shown, counted only with --strict.
    for (json& e : form["entries"])
        if (e["model"] == 60 && e["family"] == "RKx") e["NetRADParam"] = 9;
    // The form still holds the scan time of 99, so rad.rcf differs from the sample in two
    // parameters.
    std::ofstream(File("rad.json")) << form.dump();
    ASSERT_EQ(Cli({"datafile", "build", File("rad.json"), File("rad.rcf")}).status, 0);
    for (const bool strict : {false, true}) {
        std::vector<std::string> args = {"--json", "--model", "RKx60", "diff", File("sample.rcf"), File("rad.rcf")};
        if (strict) args.insert(args.begin(), "--strict");
        r = Cli(args);
        // Status 6 in both passes, since the scan time counts even without --strict.
        EXPECT_EQ(r.status, 6) << r.err;
        objects = Objects(r.out);
        ASSERT_EQ(objects.size(), 1u);
        // Scan time 15 -> 99 always counts, NetRADParam 2 -> 9 only with --strict: 1 or 2
        // differences.
        EXPECT_EQ(objects[0]["diff"]["differences"], strict ? 2 : 1) << r.out;
        // The line break in the strict text matters: without it the text would also match the line
        // that ends in "(per modem, not counted)".
        EXPECT_NE(r.err.find(strict ? "NetRADParam: 2 -> 9\n" : "NetRADParam: 2 -> 9 (per modem, not counted)"),
                  std::string::npos)
            << r.err;
    }

    StartSim();
    r = Cli({"--json", "write-config", File("changed.rcf"), "read-config", File("back.rcf"), "diff", "modem",
             File("changed.rcf")});
    // The closing diff is the only comparison in this run, and a difference there would give 6.
    EXPECT_EQ(r.status, 0) << r.err;
    objects = Objects(r.out);
    ASSERT_EQ(objects.size(), 4u) << r.out;
    EXPECT_EQ(objects[3]["same"], true) << objects[3].dump();
    bool scan = false;
    // No diff precedes write-config here, so its result is at index 1, not 2 as in the first test.
    for (const json& v : objects[1]["changes"]["parameters"])
        scan = scan || (v["name"] == "ScanTimeParam" && v["new"] == "99");
    EXPECT_TRUE(scan) << objects[1].dump();
    // What was read back holds the change.
    r = Cli({"datafile", "export", File("back.rcf"), File("back.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(std::ifstream(File("back.json")))["entries"][0]["ScanTimeParam"], 99);
}

TEST_F(ConfigDiffTest, BuildRefusesABadFormAndWritesNothing) {
    std::ofstream(File("bad.json")) << R"({"entries":[{"model":50}]})";
    const ProgramRun r = Cli({"datafile", "build", File("bad.json"), File("bad.rcf")});
    EXPECT_EQ(r.status, 4);
    // Entries are counted from 1 in the message, and "?" stands where the missing family would be.
    EXPECT_NE(r.err.find("entry 1 (model 50 ?): family: missing"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(File("bad.rcf")));
}

TEST_F(ConfigDiffTest, HelpAndManualPageNameTheCommandsTheExitStatusAndTheSchema) {
    const ProgramRun help = RunProgram({QUARNEL_CLI_PROGRAM, "--help"});
    EXPECT_EQ(help.status, 0);
    const ProgramRun page = RunProgram({QUARNEL_CLI_PROGRAM, "--manpage", File("quarnel-cli.1")});
    EXPECT_EQ(page.status, 0);
    std::ifstream in(File("quarnel-cli.1"));
    // Reads the whole page; if it wasn't written, the string is empty and every search below
    // fails.
    const std::string roff{std::istreambuf_iterator<char>(in), {}};
    for (const char* text : {"diff A B", "datafile export FILE.rcf OUT.json", "datafile build IN.json OUT.rcf",
                             "--strict", "--audit", "quarnel-datafile.schema.json"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
        // The page writes each hyphen as "\-", so "--strict" is looked for as "\-\-strict".
        std::string inRoff;
        for (const char c : std::string(text))
            inRoff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(roff.find(inRoff), std::string::npos) << text;
    }
    // The spaces around the 6 keep the search from matching a 6 inside another number or word.
    EXPECT_NE(help.out.find("  6 "), std::string::npos);
    // The schema shipped is the one the sources hold, and it names every parameter.
    const json schema = json::parse(std::ifstream(std::string(QUARNEL_SOURCE_DIR) + "/data/quarnel-datafile.schema.json"));
    const json& required = schema["$defs"]["entry"]["required"];
    for (const char* name : {"ConfNameParam", "NetIDListParam", "ScanTimeParam", "AreaIDListParam", "AllRADParam"})
        EXPECT_NE(std::find(required.begin(), required.end(), name), required.end()) << name;
}

} // namespace
