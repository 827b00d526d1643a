/*
 * Keeps a set of memory files in an array of owned pointers sorted by name. Find does a binary
 * search and NameAt tells whether the position found really holds that name, so lookups, inserts
 * and deletes go through this pair. MakeRoom must succeed before InsertAt, which does not check
 * capacity. Files handed out stay owned by the array, and their open flag guards them against
 * Delete, Rename and replacement by OpenWrite.
 */
#include "diskfs/MemFileSys.h"

#include "diskfs/MemFile.h"
#include "errors/ErrorMgr.h"

#include <cstring>
#include <new>

namespace {
int CompareNames(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

// MemFile knows whether it is open; any other kind of file counts as closed.
bool IsOpenFile(File* f) {
    auto* m = dynamic_cast<MemFile*>(f);
    return m && m->IsOpen();
}
} // namespace

MemFileSys::MemFileSys(FileSys& src) {
    for (File* f = src.FirstFile(); f; f = src.NextFile(f)) {
        MemFile* copy = new (std::nothrow) MemFile(*f, this);
        if (!copy) {
            ReportError(25);
            continue;
        }
        // Names are cut to five characters in the copy, so two source files can end up with the
        // same name; the later one then takes the place of the earlier.
        int pos = Find(copy->Name());
        if (NameAt(pos, copy->Name())) {
            File* old = files_[pos];
            if (IsOpenFile(old))
                old->SetOwner(nullptr);
            else
                delete old;
            files_[pos] = copy;
        } else {
            if (!MakeRoom()) {
                delete copy;
                continue;
            }
            InsertAt(pos, copy);
        }
        // The copying constructor leaves the file open, and an open file would be refused by
        // OpenRead and FirstFile.
        copy->Close();
    }
}

MemFileSys::~MemFileSys() {
    // Format also deletes files that are still open, so pointers to them end here.
    Format();
}

int MemFileSys::Format() {
    for (int i = 0; i < count_; ++i)
        delete files_[i];
    delete[] files_;
    files_ = nullptr;
    count_ = 0;
    return 0;
}

// Returns the insert position when the name is absent. With "A" and "C" stored, "B" narrows the
// range from 0..2 to 0..1 to 1..1 and gives 1.
int MemFileSys::Find(const char* name) const {
    int lo = 0, hi = count_;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = CompareNames(files_[mid]->Name(), name);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool MemFileSys::NameAt(int pos, const char* name) const {
    return pos >= 0 && pos < count_ && CompareNames(files_[pos]->Name(), name) == 0;
}

bool MemFileSys::MakeRoom() {
    // Capacity is a multiple of 8, so a new array is needed only when the count reaches one: at 0
    // for the first 8 pointers, at 8 for 16.
    if (count_ % 8 != 0) return true;
    if (count_ > 32767 - 8) {
        ReportError(25);
        return false;
    }
    File** grown = new (std::nothrow) File*[count_ + 8];
    if (!grown) {
        ReportError(25);
        return false;
    }
    for (int i = 0; i < count_; ++i)
        grown[i] = files_[i];
    delete[] files_;
    files_ = grown;
    return true;
}

void MemFileSys::InsertAt(int pos, File* f) {
    // Moves from the end backwards, so no pointer is overwritten before it has been copied.
    for (int i = count_; i > pos; --i)
        files_[i] = files_[i - 1];
    files_[pos] = f;
    ++count_;
}

void MemFileSys::RemoveAt(int pos) {
    for (int i = pos; i + 1 < count_; ++i)
        files_[i] = files_[i + 1];
    --count_;
}

File* MemFileSys::FirstFile() {
    if (count_ > 0 && files_[0]->Open() == 0) return files_[0];
    return nullptr;
}

File* MemFileSys::NextFile(File* current) {
    if (!current) return nullptr;
    int pos = Find(current->Name());
    current->Close();
    // The pointer comparison ends the iteration when current is not the file stored here under
    // that name.
    if (pos < count_ && files_[pos] == current && pos + 1 < count_ && files_[pos + 1]->Open() == 0)
        return files_[pos + 1];
    return nullptr;
}

File* MemFileSys::OpenRead(const char* name) {
    if (!name) return nullptr;
    int pos = Find(name);
    if (NameAt(pos, name) && files_[pos]->Open() == 0) return files_[pos];
    return nullptr;
}

File* MemFileSys::OpenWrite(const char* name) {
    if (!name) return nullptr;
    int pos = Find(name);
    if (NameAt(pos, name)) {
        if (IsOpenFile(files_[pos])) return nullptr;
        // The deleted file stood at pos, so pos remains the right insert position for the new one.
        Delete(name);
    }
    if (!MakeRoom()) return nullptr;
    MemFile* f = new (std::nothrow) MemFile(name, this);
    if (!f) {
        ReportError(25);
        return nullptr;
    }
    // A name over five characters was cut by MemFile, and is refused instead of being stored
    // shortened.
    if (std::strcmp(f->Name(), name) != 0) {
        delete f;
        return nullptr;
    }
    InsertAt(pos, f);
    f->Open();
    return f;
}

int MemFileSys::Delete(const char* name) {
    if (!name) return 1;
    int pos = Find(name);
    if (!NameAt(pos, name) || IsOpenFile(files_[pos])) return 1;
    delete files_[pos];
    RemoveAt(pos);
    return 0;
}

int MemFileSys::Rename(const char* oldName, const char* newName) {
    if (!oldName || !newName) return 1;
    int pos = Find(oldName);
    if (!NameAt(pos, oldName) || NameAt(Find(newName), newName) || IsOpenFile(files_[pos])) return 1;
    File* f = files_[pos];
    if (int r = f->Rename(newName); r != 0) return r;
    RemoveAt(pos);
    // The search runs again after the removal, because positions have shifted and the new name may
    // sort elsewhere.
    InsertAt(Find(f->Name()), f);
    return 0;
}
