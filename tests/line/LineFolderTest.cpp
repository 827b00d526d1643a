// The line folder's files that outlast a crash: the report's rows, the backups a
// download leaves, the port folders, and the rules on serial numbers.
#include "line/LineFolder.h"
#include "line/LineReport.h"

#include "platform/CommPort.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LineFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quarnel-linefolder-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

LineRow Row(const std::string& serial, const std::string& error = {}) {
    LineRow r;
    r.port = "/dev/ttyUSB0";
    r.serial = serial;
    r.model = 60;
    r.family = "RKx";
    r.result = "done";
    r.error = error;
    r.start = "2027-01-04T10:00:00Z";
    r.end = "2027-01-04T10:01:00Z";
    r.station = "bench-3";
    r.version = "quarnel-cli 3.1";
    r.dataSha256 = std::string(64, 'a');
    r.runId = "20270104T100000Z-abcdef";
    return r;
}

// A kill while a row is written leaves a torn last row; the next start cuts it off,
// so that the next row is not joined to it (a line end inside a quoted CSV field
// belongs to the row).
TEST_F(LineFolderTest, ATornLastRowIsCutOffAtTheNextStart) {
    const std::string folder = dir_.string();
    {
        LineReport report;
        std::string error;
        ASSERT_TRUE(report.Open(folder, error)) << error;
        ASSERT_TRUE(report.Add(Row("012/34/000001", "first line\nsecond line"), error)) << error;
    }
    const std::string whole = Slurp(dir_ / LineReport::kCsvName);
    const std::string wholeJson = Slurp(dir_ / LineReport::kJsonName);
    std::ofstream(dir_ / LineReport::kCsvName, std::ios::app) << "/dev/ttyUSB0,012/34/000002,60,RKx,,,\"torn\n";
    std::ofstream(dir_ / LineReport::kJsonName, std::ios::app) << "{\"port\":\"/dev/tty";
    {
        LineReport report;
        std::string error;
        ASSERT_TRUE(report.Open(folder, error)) << error;
        EXPECT_GT(report.TornBytes(), 0u);
        ASSERT_TRUE(report.Add(Row("012/34/000003"), error)) << error;
    }
    const std::string csv = Slurp(dir_ / LineReport::kCsvName);
    EXPECT_EQ(csv, whole + LineReport::CsvLine(Row("012/34/000003")) + "\n");
    EXPECT_EQ(Slurp(dir_ / LineReport::kJsonName), wholeJson + LineReport::JsonLine(Row("012/34/000003")) + "\n");
    const std::vector<LineRow> rows = LineReport::ReadJson((dir_ / LineReport::kJsonName).string());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].serial, "012/34/000003");
    EXPECT_EQ(rows[1].station, "bench-3");
    EXPECT_EQ(rows[1].runId, "20270104T100000Z-abcdef");
    EXPECT_EQ(rows[1].dataSha256, std::string(64, 'a'));
}

// A report of an earlier version (other columns) is kept aside, not appended to.
TEST_F(LineFolderTest, AReportWithTheColumnsOfAnEarlierVersionIsKeptAside) {
    const std::string old = "port,serial_number,model,family,old_rad,new_rad,entry,firmware,firmware_crc32,result,"
                            "error,start,seconds\n/dev/ttyS1,012/34/000001,60,RKx,,200001,,,,done,,x,1.0\n";
    std::ofstream(dir_ / LineReport::kCsvName) << old;
    LineReport report;
    std::string error;
    ASSERT_TRUE(report.Open(dir_.string(), error)) << error;
    EXPECT_EQ(report.RenamedTo(), (dir_ / "report-1.csv").string());
    EXPECT_EQ(Slurp(dir_ / "report-1.csv"), old);
    EXPECT_EQ(Slurp(dir_ / LineReport::kCsvName), LineReport::CsvHeader() + "\n");
}

// What a spreadsheet would take as a formula starts with an apostrophe, whatever
// character begins it.
TEST(LineReportCsvTest, FieldsThatWouldBeFormulasAreGuarded) {
    struct Case {
        std::string error;
        std::string expected;
    } cases[] = {
        {"=cmd|' /C calc'!A0", ",'=cmd|' /C calc'!A0,"},
        {"+1", ",'+1,"},
        {"-1", ",'-1,"},
        {"@SUM(A1)", ",'@SUM(A1),"},
        {"\t=1", ",'\t=1,"},
        {"\r=1", ",\"'\r=1\","},
        {"plain", ",plain,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LineRow r = Row("012/34/000001", c.error);
        EXPECT_NE(LineReport::CsvLine(r).find(c.expected), std::string::npos) << LineReport::CsvLine(r);
    }
}

TEST(LineFolderNamesTest, PortFoldersNeverCollide) {
    const std::string base = "/dev/serial/by-id/usb-Example_Dual_RS232_Adapter_with_a_long_name_0123456789abcdef-if0";
    const std::string a = base + "0-port0", b = base + "1-port0";
    EXPECT_NE(PortFolderName(1, a), PortFolderName(2, b));
    EXPECT_NE(PortFolderName(1, a), PortFolderName(2, a)); // the index alone keeps them apart
    EXPECT_EQ(PortFolderName(1, "/dev/ttyUSB0"), "01-dev-ttyUSB0");
    EXPECT_EQ(PortFolderName(12, "COM3"), "12-COM3");
}

TEST(LineFolderNamesTest, OneDeviceUnderTwoNamesIsOnePort) {
    const fs::path link = fs::temp_directory_path() / ("quarnel-port-link-" + std::to_string(::getpid()));
    fs::remove(link);
    fs::create_symlink("/dev/null", link);
    EXPECT_EQ(platform::PortIdentity(link.string()), platform::PortIdentity("/dev/null"));
    EXPECT_NE(platform::PortIdentity("/dev/null"), platform::PortIdentity("/dev/zero"));
    fs::remove(link);
}

TEST(LineSerialTest, SerialNumbersThatCannotBeRealAreTold) {
    struct Case {
        std::string serial;
        bool real;
    } cases[] = {
        {"012/34/567890", true}, {"000/00/000001", true},      {"", false},
        {"000/00/000000", false}, {"255/255/16777215", false}, {std::string("012/34/5\x01" "7890"), false},
        {"012/34/56\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(ImplausibleSerial(c.serial).empty(), c.real) << ImplausibleSerial(c.serial);
    }
}

TEST_F(LineFolderTest, ALeftoverBackupIsFiledUnderItsOwnModem) {
    const fs::path port = dir_ / "ports" / "01-ttyUSB0";
    const fs::path old = dir_ / "old-configs";
    fs::create_directories(port);
    std::string error;
    std::vector<std::string> notes;
    // Its modem's serial number was recorded before the download made it.
    std::ofstream(port / "backup.rcf") << "backup of modem 1";
    ASSERT_TRUE(RecordBackupOwner(port.string(), "012/34/000001", error)) << error;
    ASSERT_TRUE(FileLeftoverBackup(port.string(), old.string(), notes, error)) << error;
    EXPECT_EQ(Slurp(old / "012-34-000001.rcf"), "backup of modem 1");
    EXPECT_FALSE(fs::exists(port / "backup.rcf"));
    EXPECT_FALSE(fs::exists(port / kBackupOwnerName));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("012/34/000001"), std::string::npos);
    // A configuration kept before is never replaced.
    std::ofstream(port / "backup.rcf") << "second backup of modem 1";
    ASSERT_TRUE(RecordBackupOwner(port.string(), "012/34/000001", error)) << error;
    ASSERT_TRUE(FileLeftoverBackup(port.string(), old.string(), notes, error)) << error;
    EXPECT_EQ(Slurp(old / "012-34-000001.rcf"), "backup of modem 1");
    EXPECT_EQ(Slurp(old / "012-34-000001-backup-1.rcf"), "second backup of modem 1");
    // One of an earlier version, whose modem nobody recorded, is kept too.
    std::ofstream(port / "backup.rcf") << "backup of some modem";
    ASSERT_TRUE(FileLeftoverBackup(port.string(), old.string(), notes, error)) << error;
    EXPECT_EQ(Slurp(old / "unknown-backup-1.rcf"), "backup of some modem");
    // One made of a modem that may have held the line's configuration is never
    // taken for the one it came with.
    std::ofstream(port / "backup.rcf") << "backup of modem 2";
    ASSERT_TRUE(RecordBackupOwner(port.string(), "012/34/000002", error)) << error;
    ASSERT_TRUE(FileLeftoverBackup(port.string(), old.string(), notes, error, false)) << error;
    EXPECT_FALSE(fs::exists(old / "012-34-000002.rcf"));
    EXPECT_EQ(Slurp(old / "012-34-000002-backup-1.rcf"), "backup of modem 2");
    // Nothing left: nothing to do.
    notes.clear();
    ASSERT_TRUE(FileLeftoverBackup(port.string(), old.string(), notes, error)) << error;
    EXPECT_TRUE(notes.empty());
}

TEST_F(LineFolderTest, KeepFileNeverReplaces) {
    std::ofstream(dir_ / "a") << "first";
    std::ofstream(dir_ / "b") << "second";
    std::string error;
    ASSERT_TRUE(KeepFile((dir_ / "a").string(), (dir_ / "kept").string(), error)) << error;
    EXPECT_FALSE(KeepFile((dir_ / "b").string(), (dir_ / "kept").string(), error));
    EXPECT_EQ(Slurp(dir_ / "kept"), "first");
}

// A folder that cannot hard-link (FAT, exFAT, some shares) still keeps the file: a
// copy of its own, which outlives the original and still never replaces a file.
// Made to fail here by keeping across file systems (/dev/shm is one of its own).
TEST_F(LineFolderTest, KeepFileCopiesWhereNoHardLinkCanBeMade) {
    std::error_code ec;
    const fs::path other = fs::path("/dev/shm") / dir_.filename();
    fs::remove_all(other, ec);
    if (!fs::create_directories(other, ec)) GTEST_SKIP() << "no /dev/shm to keep a file on";
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{other};
    const fs::path from = other / "old-config.rcf";
    const std::string content(70000, 'x');
    std::ofstream(from, std::ios::binary) << content << "end";
    fs::create_hard_link(from, dir_ / "probe", ec);
    if (!ec) GTEST_SKIP() << "/dev/shm and " << dir_ << " share a file system";

    const fs::path kept = dir_ / "old-configs-012-34-567890.rcf";
    std::string error;
    ASSERT_TRUE(KeepFile(from.string(), kept.string(), error)) << error;
    EXPECT_EQ(fs::hard_link_count(kept), 1u);
    fs::remove(from);
    EXPECT_EQ(Slurp(kept), content + "end");
    // A file of that name is kept as it is.
    std::ofstream(from, std::ios::binary) << "another";
    EXPECT_FALSE(KeepFile(from.string(), kept.string(), error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    EXPECT_EQ(Slurp(kept), content + "end");
}

TEST_F(LineFolderTest, Sha256OfKnownTexts) {
    struct Case {
        std::string text;
        std::string sha;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        std::ofstream(dir_ / "f", std::ios::binary) << c.text;
        EXPECT_EQ(FileSha256((dir_ / "f").string()), c.sha) << c.text.size();
    }
    EXPECT_EQ(FileSha256((dir_ / "missing").string()), "");
}

} // namespace
