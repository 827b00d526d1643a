#pragma once
// Files held in memory: an array of files kept sorted by name (bytes compared as
// unsigned values), growing in steps of 8 entries.
#include "diskfs/FileSys.h"

class MemFileSys : public FileSys {
public:
    MemFileSys() = default;
    // Copies every file of src (src's files are walked with FirstFile/NextFile).
    explicit MemFileSys(FileSys& src);
    MemFileSys(MemFileSys& src) : MemFileSys(static_cast<FileSys&>(src)) {}
    MemFileSys(const MemFileSys&) = delete;
    ~MemFileSys() override;

    int Format() override;
    File* FirstFile() override;
    File* NextFile(File* current) override;
    File* OpenRead(const char* name) override;
    File* OpenWrite(const char* name) override;
    int Delete(const char* name) override;
    int Rename(const char* oldName, const char* newName) override;

    short Count() const { return count_; }
    // The file at position i of the sorted array (not opened), or null.
    File* At(int i) const { return i >= 0 && i < count_ ? files_[i] : nullptr; }

private:
    // Position of the file of that name, or where it would be inserted.
    int Find(const char* name) const;
    bool NameAt(int pos, const char* name) const;
    // Grows the array when it is full; false (error 25 reported) when it cannot.
    bool MakeRoom();
    void InsertAt(int pos, File* f);
    void RemoveAt(int pos);

    File** files_ = nullptr;
    short count_ = 0;
};
