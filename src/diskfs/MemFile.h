#pragma once
// A file held in ordinary memory (owned buffer, 16-bit size and position).
#include "diskfs/File.h"

#include <cstdint>

class MemFile : public File {
public:
    static constexpr int MaxName = 5;

    // A new file: closed, empty, no buffer. The name is cut to 5 characters.
    explicit MemFile(const char* name, FileSys* owner = nullptr);
    // Copies name and contents of f (f is opened, rewound and left open). The copy
    // is left open; its owner closes it.
    MemFile(File& f, FileSys* owner);
    ~MemFile() override;

    int Rewind() override;
    int SeekEnd() override;
    int Open() override;
    void Close() override;
    int Rename(const char* newName) override;
    char* ReadLine(char* buffer, short size) override;
    int GetChar() override;
    int PutLine(const char* text) override;
    int PutChar(char c) override;
    int Write(const void* data, int count) override;
    int Read(void* data, int count) override;
    const char* Name() override { return name_; }

    bool IsOpen() const { return (flags_ & 1) != 0; }
    short Size() const { return size_; }

private:
    // Makes room for `need` bytes in total; false (error 25 reported) when it cannot.
    bool Grow(long need);
    int Store(const void* data, int count);

    std::uint8_t* data_ = nullptr;
    short size_ = 0;
    short pos_ = 0;
    short capacity_ = 0;
    std::uint8_t flags_ = 0;
    char name_[MaxName + 1] = {};
};
