/*
 * Implements a file as a heap buffer with a size, a position and an open flag. Reading, writing
 * and seeking are refused until Open is called, while Rename needs the file closed. Output makes
 * room through Grow and then copies through Store, which keeps position <= size <= capacity. Close
 * resets the position but keeps the contents for the next Open.
 */
#include "diskfs/MemFile.h"

#include "errors/ErrorMgr.h"

#include <cstring>
#include <new>

namespace {
constexpr long MaxSize = 32767; // size and position are 16-bit signed
constexpr int CopyChunk = 80;
} // namespace

MemFile::MemFile(const char* name, FileSys* owner) : File(owner) {
    if (name) std::strncpy(name_, name, MaxName);
    // strncpy adds no terminator when the name fills all five characters.
    name_[MaxName] = 0;
}

MemFile::MemFile(File& f, FileSys* owner) : MemFile(f.Name(), owner) {
    // The result is ignored because f may already be open; Rewind then makes the copy start at the
    // beginning.
    f.Open();
    f.Rewind();
    Open();
    char buffer[CopyChunk];
    for (;;) {
        int n = f.Read(buffer, CopyChunk);
        if (n <= 0) break;
        if (Write(buffer, n) != n) break;
    }
}

MemFile::~MemFile() {
    delete[] data_;
}

int MemFile::Rewind() {
    if (!IsOpen()) return 1;
    pos_ = 0;
    return 0;
}

int MemFile::SeekEnd() {
    if (!IsOpen()) return 1;
    pos_ = size_;
    return 0;
}

int MemFile::Open() {
    if (IsOpen()) return 1;
    flags_ |= 1;
    return 0;
}

void MemFile::Close() {
    flags_ &= ~1;
    pos_ = 0;
}

int MemFile::Rename(const char* newName) {
    if (IsOpen() || !newName || std::strlen(newName) > MaxName) return 1;
    std::strcpy(name_, newName);
    return 0;
}

char* MemFile::ReadLine(char* buffer, short size) {
    if (!IsOpen() || !buffer || size < 1 || pos_ >= size_) return nullptr;
    // A line longer than size - 1 is cut, and the next call continues with the rest.
    int limit = size - 1;
    if (limit > size_ - pos_) limit = size_ - pos_;
    int n = 0;
    while (n < limit) {
        char c = static_cast<char>(data_[pos_ + n]);
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = 0;
    pos_ = static_cast<short>(pos_ + n);
    return buffer;
}

int MemFile::GetChar() {
    if (!IsOpen() || pos_ >= size_) return -1;
    return static_cast<signed char>(data_[pos_++]);
}

bool MemFile::Grow(long need) {
    if (need <= capacity_) return true;
    std::uint8_t* fresh = need <= MaxSize ? new (std::nothrow) std::uint8_t[need] : nullptr;
    if (!fresh) {
        ReportError(25);
        return false;
    }
    if (size_ > 0) std::memcpy(fresh, data_, static_cast<std::size_t>(size_));
    delete[] data_;
    data_ = fresh;
    capacity_ = static_cast<short>(need);
    return true;
}

// Callers must have made room with Grow. Overwriting in the middle leaves the size and the bytes
// behind it alone.
int MemFile::Store(const void* data, int count) {
    std::memcpy(data_ + pos_, data, static_cast<std::size_t>(count));
    pos_ = static_cast<short>(pos_ + count);
    if (pos_ > size_) size_ = pos_;
    return count;
}

int MemFile::PutLine(const char* text) {
    if (!IsOpen() || !text) return -1;
    long len = static_cast<long>(std::strlen(text));
    // Text and newline are reserved together, so a failure writes neither.
    if (!Grow(pos_ + len + 1)) return 1;
    Store(text, static_cast<int>(len));
    Store("\n", 1);
    return 0;
}

int MemFile::PutChar(char c) {
    if (!IsOpen()) return -1;
    // Eight bytes at a time avoids a new buffer for every character. The position can reach the
    // capacity only at the end of the data, so growing from size_ is enough.
    if (pos_ + 1 > capacity_ && !Grow(static_cast<long>(size_) + 8)) return -1;
    Store(&c, 1);
    return 0;
}

int MemFile::Write(const void* data, int count) {
    if (!IsOpen()) return -1;
    if (count <= 0 || !data) return 0;
    if (!Grow(static_cast<long>(pos_) + count)) return 0;
    return Store(data, count);
}

int MemFile::Read(void* data, int count) {
    if (!IsOpen()) return -1;
    if (count <= 0 || !data) return 0;
    int n = size_ - pos_;
    if (n > count) n = count;
    if (n <= 0) return 0;
    std::memcpy(data, data_ + pos_, static_cast<std::size_t>(n));
    pos_ = static_cast<short>(pos_ + n);
    return n;
}
