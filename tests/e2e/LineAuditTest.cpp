// quarnel-cli line --audit over four simulated ports: the modems were configured
// from the data file with the RAD numbers of the line's journal, one was altered by
// hand afterwards; the audit gives one "differs" row naming the parameter, the
// other rows "matches", and no modem's memory and no journal byte changes.
#include "BuildDir.h"
#include "ProgramRun.h"
#include "Simulator.h"
#ifdef QUARNEL_AUDIT_WITH_POOL
#include "PgServer.h"
#include "line/LineReport.h"
#include "line/ServerRadPool.h"
#endif

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LineAuditTest : public ::testing::Test {
protected:
    static constexpr int kPorts = 4;

    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarnel-audit-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "line");
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
        for (int n = 1; n <= 9; ++n)
            ::unsetenv(("QUARNEL_COM" + std::to_string(n)).c_str());
        for (int i = 0; i < kPorts; ++i) {
            const fs::path install = Install(i);
            fs::create_directories(install);
            for (const char* f : {"BOOTSER.RAM", "DSYSTSER.RAM", "BOOTPCM.RAM", "DSYSTPCM.RAM", "sample.rcf"})
                fs::copy_file(fs::path(quarneltest::DataDir()) / f, install / f);
            modemsim::SimOptions o;
            o.serialC = 100001 + i;
            sims_[i] = std::make_unique<modemsim::Simulator>(o);
            std::string error;
            ASSERT_TRUE(sims_[i]->Start(&error)) << error;
        }
    }
    void TearDown() override {
        for (auto& s : sims_)
            if (s) s->Stop();
        fs::remove_all(dir_);
    }
    fs::path Install(int i) const { return dir_ / ("install" + std::to_string(i)); }
    static std::string Serial(int i) { return "012/34/" + std::to_string(100001 + i); }
    // quarnel-cli on port i, on every port at once.
    std::vector<ProgramRun> OnEveryPort(const std::function<std::vector<std::string>(int)>& args) {
        std::vector<ProgramRun> runs(kPorts);
        std::vector<std::thread> threads;
        for (int i = 0; i < kPorts; ++i)
            threads.emplace_back([&, i] {
                std::vector<std::string> a = {QUARNEL_CLI_PROGRAM, "--install", Install(i).string(), "--port",
                                              sims_[i]->SlavePath()};
                for (const std::string& s : args(i))
                    a.push_back(s);
                runs[i] = RunProgram(a);
            });
        for (auto& t : threads)
            t.join();
        for (auto& s : sims_)
            s->PowerCycle(); // the next program meets each modem in its boot loader
        return runs;
    }

    fs::path dir_;
    std::unique_ptr<modemsim::Simulator> sims_[kPorts];
};

#ifndef QUARNEL_AUDIT_WITH_POOL
TEST_F(LineAuditTest, OneAlteredModemIsTheOneDiffersRowAndNothingIsWritten) {
    const std::string data = (Install(0) / "sample.rcf").string();
    // The batch as the line left it: each modem with the data file's entry and the
    // journal's number.
    auto configured = OnEveryPort([&](int i) {
        return std::vector<std::string>{"--rad", std::to_string(200001 + i), "write-config", data};
    });
    for (int i = 0; i < kPorts; ++i)
        ASSERT_EQ(configured[i].status, 0) << configured[i].err;
    {
        std::ofstream journal(dir_ / "line" / "rad-journal", std::ios::binary);
        for (int i = 0; i < kPorts; ++i)
            for (const char* op : {"reserve", "finish"})
                journal << json{{"op", op}, {"serial", Serial(i)}, {"rad", 200001 + i}, {"port", "COM1"},
                                {"time", "2026-12-14T14:03:11Z"}}
                               .dump()
                        << "\n";
    }
    // Months later someone changed the scan time of the modem on the third port.
    const std::string form = (dir_ / "form.json").string(), altered = (dir_ / "altered.rcf").string();
    ASSERT_EQ(RunProgram({QUARNEL_CLI_PROGRAM, "datafile", "export", data, form}).status, 0);
    json j = json::parse(std::ifstream(form));
    for (json& e : j["entries"])
        e["ScanTimeParam"] = 77;
    std::ofstream(form) << j.dump();
    ASSERT_EQ(RunProgram({QUARNEL_CLI_PROGRAM, "datafile", "build", form, altered}).status, 0);
    const ProgramRun alter = RunProgram({QUARNEL_CLI_PROGRAM, "--install", Install(2).string(), "--port",
                                         sims_[2]->SlavePath(), "--rad", "200003", "write-config", altered});
    ASSERT_EQ(alter.status, 0) << alter.err;
    sims_[2]->PowerCycle();

    std::vector<std::pair<modemsim::Bytes, modemsim::Bytes>> before;
    for (auto& s : sims_)
        before.emplace_back(s->VolumeA(), s->VolumeB());
    const std::string journalBefore = Slurp(dir_ / "line" / "rad-journal");

    std::string ports;
    for (auto& s : sims_)
        ports += (ports.empty() ? "" : ",") + s->SlavePath();
    const ProgramRun audit = RunProgram({QUARNEL_CLI_PROGRAM, "line", "--audit", "--ports", ports, "--data", data,
                                         "--folder", (dir_ / "line").string(), "--install", Install(0).string()});
    EXPECT_EQ(audit.status, 6) << audit.out << audit.err;

    // The rows: one per port, the altered one naming the parameter.
    std::istringstream rows(Slurp(dir_ / "line" / "audit.jsonl"));
    std::string line;
    std::map<std::string, json> bySerial;
    while (std::getline(rows, line))
        bySerial[json::parse(line)["serial_number"].get<std::string>()] = json::parse(line);
    ASSERT_EQ(bySerial.size(), static_cast<std::size_t>(kPorts)) << audit.out;
    for (int i = 0; i < kPorts; ++i) {
        const json& row = bySerial[Serial(i)];
        if (i == 2) {
            EXPECT_EQ(row["result"], "differs") << row.dump();
            EXPECT_EQ(row["error"], "ScanTimeParam 77 -> 15") << row.dump();
        } else {
            EXPECT_EQ(row["result"], "matches") << row.dump();
        }
    }
    EXPECT_NE(audit.out.find(Serial(2) + ": differs: ScanTimeParam 77 -> 15"), std::string::npos) << audit.out;

    // Nothing was written: the modems' volumes and the journal are as they were.
    for (int i = 0; i < kPorts; ++i) {
        EXPECT_EQ(sims_[i]->VolumeA(), before[i].first) << "port " << i;
        EXPECT_EQ(sims_[i]->VolumeB(), before[i].second) << "port " << i;
    }
    EXPECT_EQ(Slurp(dir_ / "line" / "rad-journal"), journalBefore);
}
#else
// The same audit on a batch of the shared pool, from another station: each modem's
// number is the pool's; one modem holds another number, one was never recorded as
// finished; the pool gives out no number and keeps every record.
TEST_F(LineAuditTest, ThePoolGivesTheNumbersAndNoneIsSpent) {
    quarneltest::PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    RadNumbers numbers;
    ASSERT_TRUE(numbers.AddRange("200001-200009", error)) << error;
    ServerRadPool seed(server.ConnInfo(), "A", numbers);
    seed.SetNewBatch("P");
    std::vector<std::string> notes;
    ASSERT_TRUE(seed.Start("", false, notes, error)) << error;
    long rads[kPorts] = {};
    for (int i = 0; i < kPorts; ++i) {
        const std::optional<long> rad = seed.Reserve(Serial(i), "COM1", error);
        ASSERT_TRUE(rad) << error;
        rads[i] = *rad;
        ASSERT_TRUE(seed.Writing(Serial(i), *rad, "COM1", error)) << error;
        if (i == 3) continue; // its download never recorded as finished
        LineRow row;
        row.port = "COM1";
        row.serial = Serial(i);
        row.newRad = *rad;
        row.result = "done";
        row.start = "2026-12-14T14:03:11Z";
        ASSERT_TRUE(seed.Record(row, i + 1, error)) << error;
    }
    const std::uint64_t freeBefore = seed.FreeCount();

    const std::string data = (Install(0) / "sample.rcf").string();
    auto configured = OnEveryPort([&](int i) {
        // The modem on the second port got a number by hand, not the pool's.
        return std::vector<std::string>{"--rad", std::to_string(i == 1 ? rads[i] + 100 : rads[i]), "write-config",
                                        data};
    });
    for (int i = 0; i < kPorts; ++i)
        ASSERT_EQ(configured[i].status, 0) << configured[i].err;
    std::vector<std::pair<modemsim::Bytes, modemsim::Bytes>> before;
    for (auto& s : sims_)
        before.emplace_back(s->VolumeA(), s->VolumeB());

    std::string ports;
    for (auto& s : sims_)
        ports += (ports.empty() ? "" : ",") + s->SlavePath();
    const ProgramRun audit =
        RunProgram({QUARNEL_CLI_PROGRAM, "line", "--audit", "--pool", server.Url(), "--station", "B", "--ports", ports,
                    "--data", data, "--folder", (dir_ / "line").string(), "--install", Install(0).string()});
    EXPECT_EQ(audit.status, 6) << audit.out << audit.err;
    std::istringstream rows(Slurp(dir_ / "line" / "audit.jsonl"));
    std::string line;
    std::map<std::string, json> bySerial;
    while (std::getline(rows, line))
        bySerial[json::parse(line)["serial_number"].get<std::string>()] = json::parse(line);
    ASSERT_EQ(bySerial.size(), static_cast<std::size_t>(kPorts)) << audit.out << audit.err;
    EXPECT_EQ(bySerial[Serial(0)]["result"], "matches") << bySerial[Serial(0)].dump();
    EXPECT_EQ(bySerial[Serial(2)]["result"], "matches") << bySerial[Serial(2)].dump();
    EXPECT_EQ(bySerial[Serial(1)]["result"], "differs");
    EXPECT_EQ(bySerial[Serial(1)]["error"], "OwnRADParam " + std::to_string(rads[1] + 100) + ", the RAD pool gives " +
                                                std::to_string(rads[1]));
    EXPECT_EQ(bySerial[Serial(3)]["result"], "differs");
    EXPECT_EQ(bySerial[Serial(3)]["error"],
              "RAD number " + std::to_string(rads[3]) + " writing, its download not recorded as finished");

    // Nothing written, nothing spent.
    for (int i = 0; i < kPorts; ++i) {
        EXPECT_EQ(sims_[i]->VolumeA(), before[i].first) << "port " << i;
        EXPECT_EQ(sims_[i]->VolumeB(), before[i].second) << "port " << i;
    }
    EXPECT_EQ(seed.FreeCount(), freeBefore);
    std::optional<RadRecord> rec;
    ASSERT_TRUE(seed.Lookup(Serial(3), rec, error)) << error;
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, RadRecord::State::Writing);
}
#endif

} // namespace
