#pragma once
// A set of named files. Results: 0 success, nonzero failure; the reason goes to
// the error manager.
#include "diskfs/File.h"

class FileSys {
public:
    FileSys() = default;
    virtual ~FileSys();
    FileSys(const FileSys&) = delete;
    FileSys& operator=(const FileSys&) = delete;

    virtual int Format() = 0;
    // The first file, already open for reading, or null.
    virtual File* FirstFile() = 0;
    // The file after current (open) or null; current is closed.
    virtual File* NextFile(File* current) = 0;
    virtual File* OpenRead(const char* name) = 0;
    // A new, empty file open for writing; an existing file of that name is replaced.
    virtual File* OpenWrite(const char* name) = 0;
    virtual int Delete(const char* name) = 0;
    virtual int Rename(const char* oldName, const char* newName) = 0;
};
