#pragma once
// One open file of a file system. The configuration model reads and writes its
// files only through this interface.

class FileSys;

class File {
public:
    explicit File(FileSys* owner = nullptr) : owner_(owner) {}
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    virtual int Rewind() = 0;
    virtual int SeekEnd() = 0;
    virtual int Open() = 0;
    virtual void Close() = 0;
    virtual int Rename(const char* newName) = 0;
    // Reads one line into buffer (at most size - 1 characters plus NUL); null at end.
    virtual char* ReadLine(char* buffer, short size) = 0;
    virtual int GetChar() = 0;
    virtual int PutLine(const char* text) = 0;
    virtual int PutChar(char c) = 0;
    virtual int Write(const void* data, int count) = 0;
    virtual int Read(void* data, int count) = 0;
    // The file name without drive.
    virtual const char* Name() = 0;

    void SetOwner(FileSys* owner) { owner_ = owner; }
    FileSys* Owner() const { return owner_; }

protected:
    FileSys* owner_;
};
