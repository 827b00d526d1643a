/*
 * Checks C7FileSys, which keeps its files in two volume images, with MemFileSys as the source and
 * yardstick of their contents. Files go in through Fill and come back through Walk or ReadAll, and
 * the images are then verified or mounted again as a fresh C7FileSys. For a bare name the volume
 * follows from the name, so the samples mix names for A and B. Errors met in a constructor or in
 * Close surface in an ErrorMgr, which has to exist before the call it watches. The engine
 * underneath keeps shared state, so the fixture resets it around each test.
 */
#include "diskfs/C7FileSys.h"
#include "diskfs/C7State.h"
#include "diskfs/MemFile.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Files = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;

// An ASSERT in a helper ends only the helper, so after a failed write the calling test runs on
// with fewer files.
void Fill(FileSys& fs, const Files& files) {
    for (const auto& [name, data] : files) {
        File* f = fs.OpenWrite(name.c_str());
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(f->Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        f->Close();
    }
}

// Reads on from the current position and leaves the file open: the caller closes it or passes it
// to NextFile. With 33 bytes a call and 7 data bytes a record, successive reads start at different
// places within a record.
std::string ReadAll(File* f) {
    std::string out;
    char buf[33];
    for (int n; (n = f->Read(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Name and contents of every file, in iteration order.
std::vector<std::pair<std::string, std::string>> Walk(FileSys& fs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        // Copied before the file is read and given up to NextFile, so the result does not hang on
        // the life of the text behind Name.
        std::string name = f->Name();
        out.emplace_back(name, ReadAll(f));
    }
    return out;
}

std::string Lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

// KM0, MX12, SN10, BZ01, MX2 and CF01 belong on volume A, the other four on B. BZ03 is empty; MX70
// has 10 lines of 7 bytes and 30 of 8, so its 310 bytes take 45 data records of 7.
const Files kSample = {
    {"KM0", "1\n"},   {"MX12", "12\n"}, {"SN10", "serial\n"}, {"BZ01", "bz\n"}, {"MX70", Lines(40)},
    {"TM01", "tm\n"}, {"BZ03", ""},     {"MX2", "two\n"},     {"CF01", "cf\n"}, {"ZZ", Lines(3)},
};

class C7FileSysTest : public ::testing::Test {
protected:
    void SetUp() override { c7::ResetForTesting(); }
    void TearDown() override { c7::ResetForTesting(); }
};

TEST_F(C7FileSysTest, RoundTripThroughImagesKeepsEveryFile) {
    MemFileSys mem;
    Fill(mem, kSample);
    Bytes imageA, imageB;
    {
        ErrorMgr em;
        C7FileSys built(mem);
        EXPECT_EQ(em.Error(), 0);
        // The images are copied out because built ends with this block, and the mount below must
        // work from the bytes alone.
        imageA.assign(built.ImageA(), built.ImageA() + C7FileSys::SizeA);
        imageB.assign(built.ImageB(), built.ImageB() + C7FileSys::SizeB);
        EXPECT_EQ(c7_verify(c7_drives[0], imageA.data()), 0);
        EXPECT_EQ(c7_verify(c7_drives[1], imageB.data()), 0);
    }
    ErrorMgr em;
    C7FileSys mounted(imageA.data(), imageB.data());
    EXPECT_EQ(em.Error(), 0);
    // Volume A in name order, then volume B in name order.
    std::vector<std::string> order;
    for (const auto& [name, data] : Walk(mounted)) {
        order.push_back(name);
        EXPECT_EQ(data, kSample.at(name)) << name;
    }
    // Names compare byte by byte, not by number, so MX12 comes before MX2.
    EXPECT_EQ(order, (std::vector<std::string>{"BZ01", "CF01", "KM0", "MX12", "MX2", "SN10", "BZ03", "MX70",
                                               "TM01", "ZZ"}));
    MemFileSys copy(mounted);
    EXPECT_EQ(copy.Count(), static_cast<short>(kSample.size()));
    for (const auto& [name, data] : kSample) {
        File* f = copy.OpenRead(name.c_str());
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(ReadAll(f), data);
        f->Close();
    }
    // The same file set gives the same images again.
    C7FileSys again(copy);
    EXPECT_EQ(Bytes(again.ImageB(), again.ImageB() + C7FileSys::SizeB), imageB);
    EXPECT_EQ(Bytes(again.ImageA(), again.ImageA() + C7FileSys::SizeA), imageA);
}

TEST_F(C7FileSysTest, LineReadingOfMemFileAndC7File) {
    // The hex escape ends at z, which is no hex digit, so the last line is the two bytes 0xFF and
    // z.
    Files files = {{"MX12", "abcdefgh\nxy\n\xFFz"}};
    MemFileSys mem;
    Fill(mem, files);
    C7FileSys c7(mem);
    char buf[8];

    File* m = mem.OpenRead("MX12");
    // MemFile counts the terminator in the size, so 5 gives four characters, and the next call
    // carries on with the rest of the same line.
    ASSERT_NE(m->ReadLine(buf, 5), nullptr);
    EXPECT_STREQ(buf, "abcd");
    ASSERT_NE(m->ReadLine(buf, 8), nullptr);
    EXPECT_STREQ(buf, "efgh\n");
    ASSERT_NE(m->ReadLine(buf, 8), nullptr);
    EXPECT_STREQ(buf, "xy\n");
    EXPECT_EQ(m->GetChar(), -1) << "0xFF comes back as -1";
    m->Close();

    File* c = c7.OpenRead("MX12");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->ReadLine(buf, 5), nullptr);
    EXPECT_STREQ(buf, "abcd");
    // The same bytes read differently here: the first call has already used up "efgh" and its line
    // feed, so this one starts at the second line.
    ASSERT_NE(c->ReadLine(buf, 8), nullptr);
    EXPECT_STREQ(buf, "xy") << "rest of the long line skipped, line feed dropped";
    // A C7 file gives 0xFF as 255, so -1 is left to mean the end of the file.
    EXPECT_EQ(c->GetChar(), 0xFF);
    EXPECT_EQ(c->GetChar(), 'z');
    EXPECT_EQ(c->GetChar(), -1);
    EXPECT_EQ(c->ReadLine(buf, 8), nullptr);
    EXPECT_EQ(c->Rewind(), 0);
    EXPECT_EQ(c->GetChar(), 'a');
    EXPECT_EQ(c->SeekEnd(), -1);
    EXPECT_EQ(c->Open(), -1);
    EXPECT_EQ(c->Rename("X"), -1);
    EXPECT_EQ(c->PutChar('x'), C7_ERR_NOT_WRITER);
    c->Close();
}

TEST_F(C7FileSysTest, WritingDeletingAndNames) {
    MemFileSys empty;
    C7FileSys fs(empty);
    // MX70 goes to volume B and KM0 to volume A, which is why FirstFile below finds KM0 although
    // it was written second.
    File* f = fs.OpenWrite("MX70");
    ASSERT_NE(f, nullptr);
    // PutLine adds the line feed itself, as the text read back further down shows.
    EXPECT_EQ(f->PutLine("seventy"), 0);
    EXPECT_EQ(f->PutChar('!'), '!');
    EXPECT_STREQ(f->Name(), "MX70");
    f->Close();
    f = fs.OpenWrite("KM0");
    f->Write("k", 1);
    f->Close();
    File* first = fs.FirstFile();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->Name(), "KM0");
    EXPECT_EQ(fs.Delete("KM0"), C7_ERR_BUSY) << "open for reading";
    first->Close();
    EXPECT_EQ(fs.Rename("KM0", "KM1"), -1);

    File* r = fs.OpenRead("MX70");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadAll(r), "seventy\n!");
    r->Close();
    EXPECT_NE(fs.Delete("MX70"), 0) << "bare names are deleted from volume A only";
    // Opening for reading finds a bare name on volume B, but deleting needs the drive prefix.
    EXPECT_EQ(fs.Delete("B:MX70"), 0);
    EXPECT_EQ(fs.OpenRead("MX70"), nullptr);
    EXPECT_EQ(fs.Delete("KM0"), 0);
    EXPECT_EQ(fs.FirstFile(), nullptr);
}

TEST_F(C7FileSysTest, FirstFileIsNullWhenVolumeAIsEmpty) {
    MemFileSys mem;
    Fill(mem, {{"MX70", "b"}, {"TM01", "b"}});
    C7FileSys fs(mem);
    // Iteration starts from volume A; with no file there it ends at once, even though B holds two
    // files that can still be opened by name.
    EXPECT_EQ(fs.FirstFile(), nullptr);
    File* f = fs.OpenRead("TM01");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "b");
    EXPECT_EQ(fs.NextFile(nullptr), nullptr);
    MemFile notC7("X");
    // A File of another kind is answered with null, just like a null pointer.
    EXPECT_EQ(fs.NextFile(&notC7), nullptr);
    f->Close();
}

TEST_F(C7FileSysTest, FileThatDoesNotFitIsRemovedAndReported) {
    // Volume B holds at most 373 data records (2611 bytes) for one file.
    struct Case {
        // An empty volume B has 248 + 127 free records. Data links stay within a block, so a file
        // that fills both blocks needs an entry record in each, leaving 247 + 126 = 373 for data.
        // 2612 bytes would need a 374th.
        int size;
        bool fits;
    } cases[] = {{2611, true}, {2612, false}, {3000, false}};
    for (const Case& c : cases) {
        MemFileSys mem;
        std::string big(static_cast<std::size_t>(c.size), 'x');
        // KM0 goes to volume A, so it takes no room from the big file and must survive its
        // failure.
        Fill(mem, {{"MX70", big}, {"KM0", "k\n"}});
        ErrorMgr em;
        C7FileSys fs(mem);
        EXPECT_EQ(em.Error(), c.fits ? 0 : 20) << c.size;
        File* f = fs.OpenRead("MX70");
        if (c.fits) {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(ReadAll(f), big);
            f->Close();
        } else {
            EXPECT_EQ(f, nullptr) << "no truncated file stays, size " << c.size;
        }
        f = fs.OpenRead("KM0");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ReadAll(f), "k\n");
        f->Close();
        const std::uint8_t* b = fs.ImageB();
        EXPECT_EQ(c7_verify(c7_drives[1], b), 0);
        // Bytes 21 and 22 hold the entry count, low byte first. The volume's own head entry counts
        // too, so one file gives 2 and none gives 1.
        EXPECT_EQ(b[21] | b[22] << 8, c.fits ? 2 : 1);
    }
}

TEST_F(C7FileSysTest, WrittenFileThatCannotBeCompletedIsRemovedOnClose) {
    MemFileSys empty;
    C7FileSys fs(empty);
    ErrorMgr em;
    File* f = fs.OpenWrite("MX70");
    ASSERT_NE(f, nullptr);
    std::string big(3000, 'x');
    // A write that runs out of room returns 0, not the number of bytes that fitted. The file must
    // still be closed, and it is Close that removes it and reports error 20.
    EXPECT_EQ(f->Write(big.data(), static_cast<int>(big.size())), 0);
    f->Close();
    EXPECT_EQ(em.Error(), 20);
    EXPECT_EQ(fs.OpenRead("B:MX70"), nullptr);
    const std::uint8_t* b = fs.ImageB();
    EXPECT_EQ(b[21] | b[22] << 8, 1);
    // Both free counts are back at their values for an empty volume, so the records of the removed
    // file were all returned.
    EXPECT_EQ(b[1], 248);
    EXPECT_EQ(b[2049], 127);
}

TEST_F(C7FileSysTest, InvalidImagesReportErrorAndKeepTheValidVolume) {
    MemFileSys mem;
    Fill(mem, {{"KM0", "k"}, {"MX70", "b"}});
    C7FileSys good(mem);
    Bytes a(good.ImageA(), good.ImageA() + C7FileSys::SizeA);
    Bytes b(good.ImageB(), good.ImageB() + C7FileSys::SizeB);
    // One changed bit makes the checksum of volume B wrong, so B stays unmounted while A, where
    // KM0 lives, remains usable.
    b[500] ^= 0x10;
    ErrorMgr em;
    C7FileSys fs(a.data(), b.data());
    EXPECT_EQ(em.Error(), 21);
    File* f = fs.OpenRead("KM0");
    ASSERT_NE(f, nullptr);
    f->Close();
    EXPECT_EQ(fs.OpenRead("MX70"), nullptr);
    EXPECT_EQ(fs.OpenWrite("TM01"), nullptr);
    EXPECT_EQ(Walk(fs).size(), 1u);
}

// The number after MX is read leniently: a leading space or plus and trailing letters are
// accepted, while "MX-7" and "MXa" fall to B. BZ021 goes with BZ02, yet CF011, KM01 and RD011 do
// not follow CF01, KM0 and RD01. Names that no rule covers go to B.
TEST(DriveForName, Rules) {
    struct Case {
        const char* name;
        char drive;
    } cases[] = {
        {"BZ01", 'A'},  {"BZ02", 'A'}, {"BZ021", 'A'}, {"BZ03", 'B'}, {"B", 'B'},    {"CF01", 'A'},
        {"CF011", 'B'}, {"KM0", 'A'},  {"KM01", 'B'},  {"MX2", 'A'},  {"MX3", 'A'},  {"MX4", 'B'},
        {"MX7", 'A'},   {"MX8", 'A'},  {"MX12", 'A'},  {"MX13", 'A'}, {"MX14", 'B'}, {"MX17", 'A'},
        {"MX18", 'A'},  {"MX19", 'A'}, {"MX20", 'B'},  {"MX30", 'B'}, {"MX31", 'A'}, {"MX39", 'A'},
        {"MX40", 'B'},  {"MX50", 'B'}, {"MX51", 'A'},  {"MX69", 'A'}, {"MX70", 'B'}, {"MX 12", 'A'},
        {"MX+7", 'A'},  {"MX-7", 'B'}, {"MX12a", 'A'}, {"MXa", 'B'},  {"MX", 'B'},   {"MA01", 'B'},
        {"M", 'B'},     {"OP03", 'A'}, {"OP04", 'B'},  {"PO01", 'A'}, {"RD01", 'A'}, {"RD011", 'B'},
        {"SN10", 'A'},  {"SN11", 'B'}, {"TM01", 'B'},  {"", 'B'},     {"ZZ", 'B'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(C7FileSys::DriveForName(c.name), c.drive) << c.name;
}

TEST(DeleteVolumeBFiles, KeepsOnlyVolumeAFiles) {
    MemFileSys mem;
    Fill(mem, kSample);
    // TM01 and ZZ were filled in one after the other, so a deleting loop that stepped on after
    // each removal could miss the second.
    DeleteVolumeBFiles(mem);
    std::vector<std::string> left;
    for (int i = 0; i < mem.Count(); ++i)
        left.emplace_back(mem.At(i)->Name());
    EXPECT_EQ(left, (std::vector<std::string>{"BZ01", "CF01", "KM0", "MX12", "MX2", "SN10"}));
}

TEST_F(C7FileSysTest, CopyFromAnotherC7FileSysAndOpenFilesInTarget) {
    MemFileSys mem;
    Fill(mem, kSample);
    C7FileSys first(mem);
    C7FileSys second(first);
    // Both file systems are alive at once, so walking one after the other also shows that neither
    // disturbs the other's volumes.
    EXPECT_EQ(Walk(second), Walk(first));

    // A MemFileSys copy replaces a file of the same name; an open old one is left to its holder.
    MemFileSys dup;
    Fill(dup, {{"AA", "1"}});
    MemFileSys copy(dup);
    File* held = copy.OpenRead("AA");
    ASSERT_NE(held, nullptr);
    // A file that is open for reading cannot be opened for writing, so held keeps its contents
    // until it is closed.
    EXPECT_EQ(copy.OpenWrite("AA"), nullptr);
    held->Close();
}

} // namespace
