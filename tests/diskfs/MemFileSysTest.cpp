/*
 * Exercises the in-memory files and the file system that holds them: byte and line access, name
 * order, replacing, renaming, iteration and copying. WriteFile and ReadAll move text in and out
 * through the FileSys and File interfaces, and Names lists the directory in index order so that a
 * whole listing can be compared at once. A file has to be closed before it can be opened again,
 * deleted or renamed, so the tests close each handle they take. ListFileSys stands in as a copy
 * source with duplicate names, which a MemFileSys would merge.
 */
#include "diskfs/MemFileSys.h"
#include "diskfs/MemFile.h"
#include "errors/ErrorMgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Names(MemFileSys& fs) {
    std::vector<std::string> out;
    for (int i = 0; i < fs.Count(); ++i)
        out.emplace_back(fs.At(i)->Name());
    return out;
}

// The ASSERT macros only leave this helper, not the calling test, so after a failed write the test
// goes on and its later checks fail too. Empty text is allowed and expects Write to return 0.
void WriteFile(FileSys& fs, const char* name, const std::string& text) {
    File* f = fs.OpenWrite(name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(f->Write(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    f->Close();
}

// Reads 16 bytes at a time from the current position until Read gives 0 or less. A closed file
// returns -1 and therefore reads as an empty string.
std::string ReadAll(File* f) {
    std::string out;
    char buf[16];
    int n;
    while ((n = f->Read(buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(MemFile, ClosedFileRefusesAccess) {
    MemFile f("MX12");
    char buf[8];
    EXPECT_EQ(f.Rewind(), 1);
    EXPECT_EQ(f.SeekEnd(), 1);
    EXPECT_EQ(f.ReadLine(buf, 8), nullptr);
    EXPECT_EQ(f.GetChar(), -1);
    EXPECT_EQ(f.PutLine("x"), -1);
    EXPECT_EQ(f.PutChar('x'), -1);
    EXPECT_EQ(f.Write("x", 1), -1);
    EXPECT_EQ(f.Read(buf, 1), -1);
    // Open gives 0 on success and 1 when the file is already open. Other tests use this to find
    // out whether a file was left closed.
    EXPECT_EQ(f.Open(), 0);
    EXPECT_EQ(f.Open(), 1);
}

TEST(MemFile, LinesKeepLineFeedAndLongLinesAreCut) {
    MemFile f("AB01");
    f.Open();
    EXPECT_EQ(f.PutLine("abcdefgh"), 0);
    EXPECT_EQ(f.PutLine("z"), 0);
    // PutLine adds a line feed to each line: 8 + 1 for the first and 1 + 1 for the second make 11
    // bytes.
    EXPECT_EQ(f.Size(), 11);
    f.Rewind();
    char buf[8];
    // A size of 5 leaves room for four characters and the NUL. The rest of the line stays in the
    // file, so the next call returns "efgh" with its line feed.
    ASSERT_NE(f.ReadLine(buf, 5), nullptr);
    EXPECT_STREQ(buf, "abcd");
    ASSERT_NE(f.ReadLine(buf, 8), nullptr);
    EXPECT_STREQ(buf, "efgh\n");
    ASSERT_NE(f.ReadLine(buf, 8), nullptr);
    EXPECT_STREQ(buf, "z\n");
    EXPECT_EQ(f.ReadLine(buf, 8), nullptr);
}

TEST(MemFile, GetCharSignExtendsAndWritesGrowAndOverwrite) {
    MemFile f("A");
    f.Open();
    EXPECT_EQ(f.PutChar('\xFF'), 0);
    EXPECT_EQ(f.PutChar('A'), 0);
    f.Rewind();
    EXPECT_EQ(f.GetChar(), -1); // 0xFF looks like the end
    // The -1 above still moved the position past the 0xFF byte, so a caller cannot tell from -1
    // alone that the file has ended.
    EXPECT_EQ(f.GetChar(), 'A');
    EXPECT_EQ(f.GetChar(), -1);
    f.Rewind();
    EXPECT_EQ(f.Write("xyz", 3), 3);
    // Three bytes written from the start over two existing ones leave a size of 3, not 5. Only the
    // part past the old end makes the file grow.
    EXPECT_EQ(f.Size(), 3);
    f.SeekEnd();
    EXPECT_EQ(f.Write("0123456789", 10), 10);
    f.Rewind();
    EXPECT_EQ(ReadAll(&f), "xyz0123456789");
    f.Close();
    // Rename refuses a name of more than five characters, while the constructor below cuts
    // "ABCDEFG" to its first five.
    EXPECT_EQ(f.Rename("TOOLONG"), 1);
    EXPECT_EQ(f.Rename("NEW1"), 0);
    EXPECT_STREQ(f.Name(), "NEW1");
    MemFile longName("ABCDEFG");
    EXPECT_STREQ(longName.Name(), "ABCDE");
}

TEST(MemFileSys, KeepsNamesSortedAndGrowsPastEight) {
    MemFileSys fs;
    // The "\xC1" literal is split from "A" because the hex escape would otherwise take the A as
    // another digit.
    const char* names[] = {"TM01",
                           "MX12",
                           "\xC1"
                           "A",
                           "BZ01",
                           "KM0",
                           "A",
                           "MX2",
                           "SN10",
                           "CF01",
                           "OP03",
                           "AA"};
    for (const char* n : names)
        WriteFile(fs, n, n);
    // Names compare as unsigned bytes, character by character: "MX12" precedes "MX2" because '1'
    // is below '2', and the 0xC1 name comes last instead of first.
    EXPECT_EQ(Names(fs), (std::vector<std::string>{"A", "AA", "BZ01", "CF01", "KM0", "MX12", "MX2", "OP03",
                                                   "SN10", "TM01",
                                                   "\xC1"
                                                   "A"}));
    File* f = fs.OpenRead("MX2");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "MX2");
    EXPECT_EQ(fs.OpenRead("MX2"), nullptr) << "already open";
    EXPECT_EQ(fs.Delete("MX2"), 1) << "open files stay";
    f->Close();
    EXPECT_EQ(fs.Delete("MX2"), 0);
    EXPECT_EQ(fs.Delete("MX2"), 1);
    EXPECT_EQ(fs.Count(), 10);
}

TEST(MemFileSys, OpenWriteReplacesAndRejectsLongNames) {
    MemFileSys fs;
    WriteFile(fs, "AA", "a");
    WriteFile(fs, "MX12", "old contents");
    WriteFile(fs, "ZZ", "z");
    // Opening an existing name for writing starts from an empty file, so "new" leaves nothing of
    // "old contents" behind, and the entry keeps its place between its neighbours.
    File* f = fs.OpenWrite("MX12");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fs.OpenWrite("MX12"), nullptr) << "open file is not replaced";
    f->Write("new", 3);
    f->Close();
    EXPECT_EQ(Names(fs), (std::vector<std::string>{"AA", "MX12", "ZZ"}));
    f = fs.OpenRead("MX12");
    EXPECT_EQ(ReadAll(f), "new");
    f->Close();
    EXPECT_EQ(fs.OpenWrite("ABCDEF"), nullptr);
    EXPECT_EQ(Names(fs), (std::vector<std::string>{"AA", "MX12", "ZZ"}));
}

TEST(MemFileSys, RenameMovesToSortedPosition) {
    MemFileSys fs;
    for (const char* n : {"AA01", "MX11", "MX13", "TM01"})
        WriteFile(fs, n, n);
    // The renamed file moves from the last place to the third, and the next rename moves one from
    // the first place to the last.
    EXPECT_EQ(fs.Rename("TM01", "MX12"), 0);
    EXPECT_EQ(Names(fs), (std::vector<std::string>{"AA01", "MX11", "MX12", "MX13"}));
    EXPECT_EQ(fs.Rename("AA01", "ZZ01"), 0);
    EXPECT_EQ(Names(fs), (std::vector<std::string>{"MX11", "MX12", "MX13", "ZZ01"}));
    // Refused in turn are a missing source, a target name already in use and a target of seven
    // characters.
    EXPECT_EQ(fs.Rename("NONE", "X"), 1);
    EXPECT_EQ(fs.Rename("MX11", "MX12"), 1);
    EXPECT_EQ(fs.Rename("MX11", "TOOLONG"), 1);
    File* f = fs.OpenRead("MX11");
    EXPECT_EQ(fs.Rename("MX11", "MX10"), 1);
    f->Close();
}

TEST(MemFileSys, IterationAndCopy) {
    MemFileSys src;
    WriteFile(src, "BB", "second\n");
    WriteFile(src, "AA", "first\n");
    WriteFile(src, "CC", "");
    std::vector<std::string> seen;
    // ReadAll works here without a call to Open because the iteration hands out files that are
    // already open.
    for (File* f = src.FirstFile(); f; f = src.NextFile(f))
        seen.push_back(std::string(f->Name()) + "=" + ReadAll(f));
    EXPECT_EQ(seen, (std::vector<std::string>{"AA=first\n", "BB=second\n", "CC="}));

    MemFileSys copy(src);
    EXPECT_EQ(Names(copy), (std::vector<std::string>{"AA", "BB", "CC"}));
    File* f = copy.OpenRead("BB");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "second\n");
    f->Close();
    EXPECT_EQ(copy.Format(), 0);
    EXPECT_EQ(copy.Count(), 0);
    EXPECT_EQ(copy.FirstFile(), nullptr);
}

} // namespace

namespace {

// A file system that hands out its files in the order given, duplicates included.
class ListFileSys : public FileSys {
public:
    // Each file is filled and closed again, since At opens it when the iteration reaches it. The
    // objects belong to this class and are deleted in its destructor.
    explicit ListFileSys(std::vector<std::pair<std::string, std::string>> files) {
        for (auto& [name, data] : files) {
            auto* f = new MemFile(name.c_str(), this);
            f->Open();
            f->Write(data.data(), static_cast<int>(data.size()));
            f->Close();
            files_.push_back(f);
        }
    }
    ~ListFileSys() override {
        for (File* f : files_)
            delete f;
    }
    int Format() override { return 1; }
    File* FirstFile() override { return At(0); }
    // Closes the current file before opening the one after it. A file that is not in the list ends
    // the iteration and is not closed.
    File* NextFile(File* current) override {
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (files_[i] == current) {
                current->Close();
                return At(i + 1);
            }
        return nullptr;
    }
    File* OpenRead(const char*) override { return nullptr; }
    File* OpenWrite(const char*) override { return nullptr; }
    int Delete(const char*) override { return 1; }
    int Rename(const char*, const char*) override { return 1; }

private:
    File* At(std::size_t i) {
        if (i >= files_.size()) return nullptr;
        files_[i]->Open();
        return files_[i];
    }
    std::vector<File*> files_;
};

TEST(MemFileSys, CopyKeepsTheLastOfSameNamesAndCutsLongNames) {
    // Copied in this order, the second "AA" replaces the first and "LONGNAME" becomes "LONGN", so
    // four source files give three entries.
    ListFileSys src({{"ZZ", "z"}, {"AA", "first"}, {"LONGNAME", "cut"}, {"AA", "second"}});
    MemFileSys copy(src);
    EXPECT_EQ(Names(copy), (std::vector<std::string>{"AA", "LONGN", "ZZ"}));
    File* f = copy.OpenRead("AA");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "second");
    f->Close();
    for (int i = 0; i < copy.Count(); ++i)
        EXPECT_EQ(copy.At(i)->Open(), 0) << "copies are left closed";
}

TEST(MemFile, WriteBeyondSixteenBitSizeReportsOutOfMemory) {
    MemFile f("BIG");
    f.Open();
    std::string big(40000, 'x');
    ErrorMgr em;
    // A write that would take the file past 32767 bytes is refused as a whole: it returns 0 and
    // the size stays 0. The file is never handed em, so the error code reaches it through state
    // outside both objects.
    EXPECT_EQ(f.Write(big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(em.Error(), 25);
    EXPECT_EQ(f.Size(), 0);
    EXPECT_EQ(f.Write(big.data(), 32767), 32767);
    // The file is now full. PutChar reports this with the same -1 as a closed file, while PutLine
    // returns 1 here and -1 when closed; even an empty line needs a byte for its line feed.
    EXPECT_EQ(f.PutChar('y'), -1);
    EXPECT_EQ(f.PutLine(""), 1);
}

} // namespace
