// What a port keeps of the system's word when it cannot be opened or its device
// fails, so that a front end can name the device and the cause.
#include "PtyPair.h"
#include "platform/CommPort.h"
#include "platform/PortTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using platform::CommPort;
using platform::PortError;

// Collects the errors the trace is told of.
class ErrorSink : public platform::PortTraceSink {
public:
    // Only Error stores anything, so the size of errors counts error reports alone.
    void Opened(std::string_view, std::string_view, const platform::LineSettings&) override {}
    void Closed(std::string_view) override {}
    void LineChanged(std::string_view, const platform::LineSettings&) override {}
    void Bytes(std::string_view, const platform::LineSettings&, platform::TraceDir, const std::uint8_t*,
               std::size_t) override {}
    void LineError(std::string_view, const platform::LineSettings&) override {}
    void Frame(platform::TraceDir, std::string_view) override {}
    // The views are copied into one string, "device|text", because they need not outlive the call.
    void Error(std::string_view device, std::string_view text) override {
        errors.push_back(std::string(device) + "|" + std::string(text));
    }
    void Note(std::string_view) override {}
    std::vector<std::string> errors;
};

// Gives each test a scratch folder and an empty error record, and takes down the trace and the
// COM4 mapping afterwards.
class PortErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("quarnel-porterr-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("QUARNEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
        // The last error is shared by the whole process, so one left by an earlier test would show
        // up here.
        platform::ClearLastPortError();
    }
    void TearDown() override {
        // The sink is a local of the test body and is gone by now, so the trace must stop pointing
        // at it.
        platform::SetPortTrace(nullptr);
        ::unsetenv("QUARNEL_COM4");
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(PortErrorTest, OpenFailuresNameTheDeviceAndTheCause) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // Stays open through the loop so that the row with the same slave path finds the device taken.
    CommPort holder;
    ASSERT_TRUE(holder.Open(pty.SlavePath()));
    const std::string plainFile = (dir_ / "not-a-port").string();
    std::ofstream(plainFile) << "x";
    const std::string missing = (dir_ / "ttyUSB7").string();

    // A COM name is reported with the path it maps to in brackets, as in "COM4 (<dir>/ttyUSB7): No
    // such file or directory"; a device path stands alone.
    struct Case {
        std::string name;
        std::string mapTo; // QUARNEL_COM4 for a COM name
        std::string text;
    } cases[] = {
        {missing, "", missing + ": No such file or directory"},
        {"COM4", missing, "COM4 (" + missing + "): No such file or directory"},
        {plainFile, "", plainFile + ": not a serial device"},
        {pty.SlavePath(), "", pty.SlavePath() + ": in use by another program"},
        {"LPT1", "", "LPT1: not a port name (COM1 to COM9, or a device path)"},
    };
    ErrorSink sink;
    platform::SetPortTrace(&sink);
    for (const Case& c : cases) {
        // The mapping stays set for the rows that follow, none of which opens COM4.
        if (!c.mapTo.empty()) ::setenv("QUARNEL_COM4", c.mapTo.c_str(), 1);
        CommPort port;
        EXPECT_FALSE(port.Open(c.name)) << c.name;
        EXPECT_EQ(port.LastError().stage, PortError::Open) << c.name;
        EXPECT_EQ(port.LastError().Text(), c.text);
        EXPECT_EQ(platform::LastPortError().Text(), c.text);
        ASSERT_FALSE(sink.errors.empty());
        // Drops everything up to the first '|', leaving the text to compare.
        EXPECT_EQ(sink.errors.back().substr(sink.errors.back().find('|') + 1), c.text);
    }
    // Five failed opens give five reports, so none is missed or told twice.
    EXPECT_EQ(sink.errors.size(), std::size(cases));

    // A port that opens clears the record.
    holder.Close();
    CommPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath()));
    EXPECT_EQ(platform::LastPortError().stage, PortError::None);
    EXPECT_EQ(platform::LastPortError().Text(), "");
}

TEST_F(PortErrorTest, ADeviceThatGoesAwayIsRecorded) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // With the test's own descriptor closed, the port alone holds the slave when the master goes.
    pty.DropHold();
    CommPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath()));
    pty.CloseMaster();
    std::uint8_t b = 0;
    // The loss is noticed through use, so the port is read until it reports failure, at most 50
    // times.
    for (int i = 0; i < 50 && !port.Failed(); ++i)
        port.Read(&b, 1, 20);
    ASSERT_TRUE(port.Failed());
    const PortError e = port.LastError();
    EXPECT_EQ(e.stage, PortError::Use);
    // rfind from position 0 tests for a prefix; the cause after it is the system's wording and is
    // left open.
    EXPECT_EQ(e.Text().rfind(pty.SlavePath() + ": the device failed: ", 0), 0u) << e.Text();
    EXPECT_EQ(platform::LastPortError().Text(), e.Text());
}

} // namespace
