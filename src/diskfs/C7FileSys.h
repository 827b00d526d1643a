#pragma once
// Files inside the modem's two configuration volumes (image A, 4096 bytes; image B,
// 3072 bytes), reached through the C7 engine.
#include "diskfs/C7Engine.h"
#include "diskfs/FileSys.h"

#include <cstdint>
#include <string>

class C7FileSys;

class C7File : public File {
public:
    // Wraps an open engine handle of owner. For a handle open for writing, target is
    // the drive-qualified name, so that a file that cannot be completed is removed.
    C7File(std::int16_t handle, FileSys* owner, std::string target = {});
    // Copies f into a new file of fs (fs may be null: the file is created through the
    // alias). The new file stays open for writing; destroying it completes it. A copy
    // that cannot be completed reports error 20 and leaves no file behind.
    C7File(File& f, C7FileSys* fs);
    ~C7File() override;

    int Rewind() override;
    int SeekEnd() override { return -1; }
    int Open() override { return -1; }
    // Closes the handle and destroys this object.
    void Close() override;
    int Rename(const char*) override { return -1; }
    char* ReadLine(char* buffer, short size) override;
    int GetChar() override;
    int PutLine(const char* text) override;
    int PutChar(char c) override;
    int Write(const void* data, int count) override;
    int Read(void* data, int count) override;
    // The name without its drive, in a buffer shared by all C7File objects.
    const char* Name() override;

    std::int16_t Handle() const { return handle_; }

private:
    void SelectOwner();
    // Closes the engine handle; a written file that cannot be completed is removed
    // from its volume and error 20 is reported.
    void CloseHandle();
    // Removes the partly written file and reports error 20.
    void Abandon();

    std::int16_t handle_ = -1;
    std::string target_; // drive-qualified name of a file being written
};

class C7FileSys : public FileSys {
public:
    static constexpr int SizeA = 4096;
    static constexpr int SizeB = 3072;

    // Mounts copies of two images (error 21 when either fails verification).
    C7FileSys(const std::uint8_t* imageA, const std::uint8_t* imageB);
    // Formats fresh images and copies every file of src into them.
    explicit C7FileSys(FileSys& src);
    C7FileSys(C7FileSys& src) : C7FileSys(static_cast<FileSys&>(src)) {}
    C7FileSys(const C7FileSys&) = delete;
    ~C7FileSys() override;

    // Makes this object's images and tables the engine's current ones.
    void Select();

    int Format() override;
    File* FirstFile() override;
    File* NextFile(File* current) override;
    File* OpenRead(const char* name) override;
    File* OpenWrite(const char* name) override;
    int Delete(const char* name) override;
    int Rename(const char*, const char*) override { return -1; }

    // Flushes (every open handle is forgotten), remounts and returns image B (3072
    // bytes, owned by this object); null without images.
    const std::uint8_t* ImageB();
    // As ImageB, for image A (4096 bytes).
    const std::uint8_t* ImageA();

    // The volume, 'A' or 'B', in which a file of that name is created.
    static char DriveForName(const char* name);

private:
    bool Allocate();
    File* Wrap(std::int16_t handle, const std::string& target = {});

    std::uint8_t* imageA_ = nullptr;
    std::uint8_t* imageB_ = nullptr;
    C7Tables tables_;
};

// Deletes every file of fs that belongs on volume B.
void DeleteVolumeBFiles(FileSys& fs);
