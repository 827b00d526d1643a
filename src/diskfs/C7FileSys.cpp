/*
 * Puts file and file-system objects on top of the C7 engine's handles and two volume images. A
 * C7FileSys owns both images and the tables that point to them, and each C7File carries one engine
 * handle. The engine works on a single current set of tables, so methods select their owner's
 * before calling it, which lets several file systems be used in turn. Listing goes through A, then
 * B, while a new file goes to the volume its name implies. A write that fails on closing removes
 * the file.
 */
#include "diskfs/C7FileSys.h"

#include "diskfs/C7State.h"
#include "errors/ErrorMgr.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {
constexpr int CopyChunk = 80;
constexpr int ErrNoRoom = 20;
constexpr int ErrBadImages = 21;
constexpr int ErrNoMemory = 25;

// "X:" + name, or name itself when it already carries a drive.
std::string Qualified(const char* name, char drive) {
    std::string n = name ? name : "";
    if (n.size() >= 2 && n[1] == ':') return n;
    return std::string{drive, ':'} + n;
}
} // namespace

// ---- C7File --------------------------------------------------------------------------

C7File::C7File(std::int16_t handle, FileSys* owner, std::string target)
    : File(owner), handle_(handle), target_(std::move(target)) {}

C7File::C7File(File& f, C7FileSys* fs) : File(fs) {
    f.Open();
    f.Rewind();
    std::string name = f.Name() ? f.Name() : "";
    if (fs) {
        fs->Select();
        target_ = std::string{C7FileSys::DriveForName(name.c_str()), ':'} + name;
    } else {
        target_ = "C:" + name;
    }
    std::int16_t h = c7_open(target_.c_str(), C7_CREATE);
    if (h < 0) {
        ReportError(ErrNoRoom);
        target_.clear();
        return;
    }
    handle_ = h;
    char buffer[CopyChunk];
    for (;;) {
        int n = f.Read(buffer, CopyChunk);
        if (n <= 0) break;
        // Write selects this file's tables on each pass, so it does not matter if reading the
        // source selected another file system's.
        if (Write(buffer, n) < n) {
            // CloseHandle is avoided here because it would call Abandon itself on a failed close,
            // reporting the error twice. Setting -1 keeps the destructor from closing the handle
            // again.
            SelectOwner();
            c7_close(handle_);
            handle_ = -1;
            Abandon();
            return;
        }
    }
}

C7File::~C7File() {
    CloseHandle();
}

void C7File::SelectOwner() {
    if (auto* fs = dynamic_cast<C7FileSys*>(owner_)) fs->Select();
}

void C7File::Abandon() {
    ReportError(ErrNoRoom);
    if (!target_.empty()) {
        SelectOwner();
        c7_delete(target_.c_str());
    }
    target_.clear();
}

void C7File::CloseHandle() {
    if (handle_ == -1) return;
    SelectOwner();
    std::int16_t r = c7_close(handle_);
    handle_ = -1;
    // Data may be lost when the close fails, so a file with a recorded target is deleted instead
    // of being left incomplete.
    if (r < 0 && !target_.empty()) Abandon();
}

// Deletes the object, so it must come from new and the pointer is dead afterwards.
void C7File::Close() {
    CloseHandle();
    delete this;
}

int C7File::Rewind() {
    SelectOwner();
    std::int16_t r = c7_rewind(handle_);
    return r < 0 ? r : 0;
}

char* C7File::ReadLine(char* buffer, short size) {
    if (!buffer || size < 1) return nullptr;
    SelectOwner();
    return c7_gets(handle_, buffer, static_cast<std::int16_t>(size - 1)) < 0 ? nullptr : buffer;
}

int C7File::GetChar() {
    SelectOwner();
    return c7_getc(handle_);
}

int C7File::PutLine(const char* text) {
    SelectOwner();
    std::int16_t r = c7_puts(text, handle_);
    return r < 0 ? r : 0;
}

int C7File::PutChar(char c) {
    SelectOwner();
    // The cast keeps high bytes positive: 0xFF goes in as 255, not as -1.
    return c7_putc(static_cast<std::uint8_t>(c), handle_);
}

// Engine counts are signed 16-bit, so data goes in pieces of at most 16384 bytes: 40000 becomes
// 16384, 16384 and 7232. A failure returns 0 even if earlier pieces were written.
int C7File::Write(const void* data, int count) {
    if (count <= 0 || !data) return 0;
    SelectOwner();
    const auto* p = static_cast<const char*>(data);
    for (int done = 0; done < count;) {
        std::int16_t chunk = static_cast<std::int16_t>(count - done > 0x4000 ? 0x4000 : count - done);
        if (c7_write(handle_, p + done, chunk) < 0) return 0;
        done += chunk;
    }
    return count;
}

int C7File::Read(void* data, int count) {
    if (count <= 0 || !data) return 0;
    SelectOwner();
    auto* p = static_cast<char*>(data);
    int done = 0;
    while (done < count) {
        std::int16_t chunk = static_cast<std::int16_t>(count - done > 0x4000 ? 0x4000 : count - done);
        std::int16_t r = c7_read(handle_, p + done, chunk);
        // An error after some data ends the loop like end of file, and the bytes already read are
        // still returned.
        if (r <= 0) break;
        done += r;
        if (r < chunk) break;
    }
    return done;
}

// Returns the shared name buffer without the drive prefix, "A:CF01" giving "CF01". The next call
// overwrites it, so callers copy the name to keep it.
const char* C7File::Name() {
    SelectOwner();
    char* sharedName = c7::State().fileName;
    char full[C7_NAME_BUFFER] = {};
    if (!c7_name(handle_, full)) {
        sharedName[0] = 0;
        return sharedName;
    }
    std::strncpy(sharedName, full + 2, C7_NAME_BUFFER - 1);
    sharedName[C7_NAME_BUFFER - 1] = 0;
    return sharedName;
}

// ---- C7FileSys -----------------------------------------------------------------------

bool C7FileSys::Allocate() {
    // Either both images exist or neither does, which is why other methods can test imageA_ alone.
    imageA_ = new (std::nothrow) std::uint8_t[SizeA]();
    imageB_ = new (std::nothrow) std::uint8_t[SizeB]();
    if (!imageA_ || !imageB_) {
        delete[] imageA_;
        delete[] imageB_;
        imageA_ = imageB_ = nullptr;
        ReportError(ErrNoMemory);
        return false;
    }
    tables_.images[0] = imageA_;
    tables_.images[1] = imageB_;
    return true;
}

C7FileSys::C7FileSys(const std::uint8_t* imageA, const std::uint8_t* imageB) {
    if (!Allocate()) return;
    if (imageA) std::memcpy(imageA_, imageA, SizeA);
    if (imageB) std::memcpy(imageB_, imageB, SizeB);
    Select();
    if (c7_mount_all() != 0) ReportError(ErrBadImages);
}

C7FileSys::C7FileSys(FileSys& src) {
    if (!Allocate()) return;
    Select();
    c7_mount_all();
    Format();
    for (File* f = src.FirstFile(); f; f = src.NextFile(f)) {
        C7File* copy = new (std::nothrow) C7File(*f, this);
        if (!copy) {
            ReportError(ErrNoMemory);
            continue;
        }
        // Deleting the copy closes its handle, freeing its open-file row before the next file is
        // created.
        delete copy;
    }
}

C7FileSys::~C7FileSys() {
    // Deselects the tables only if they are current, so the engine keeps no pointer to them and
    // another selected file system is left alone.
    if (c7::Current() == &tables_) c7::Select(nullptr);
    delete[] imageA_;
    delete[] imageB_;
}

void C7FileSys::Select() {
    c7::Select(&tables_);
}

int C7FileSys::Format() {
    if (!imageA_ || !imageB_) return 1;
    Select();
    std::int16_t r = c7_format('A');
    if (r < 0) return r;
    r = c7_format('B');
    return r < 0 ? r : 0;
}

File* C7FileSys::Wrap(std::int16_t handle, const std::string& target) {
    if (handle < 0) return nullptr;
    C7File* f = new (std::nothrow) C7File(handle, this, target);
    if (!f) {
        ReportError(ErrNoMemory);
        // Without an object nobody could close the handle, and its row would stay taken.
        c7_close(handle);
    }
    return f;
}

File* C7FileSys::FirstFile() {
    if (!imageA_) return nullptr;
    Select();
    return Wrap(c7_open("A:*", C7_READ));
}

// Moves the same object along within a volume; after the last file on A it is destroyed and a new
// one opened on B. Callers must continue with the returned pointer only.
File* C7FileSys::NextFile(File* current) {
    auto* f = dynamic_cast<C7File*>(current);
    if (!f || !imageA_) return nullptr;
    Select();
    if (c7_next(f->Handle()) >= 0) return f;
    char name[C7_NAME_BUFFER] = {};
    // The drive has to be read before Close destroys f.
    bool onA = c7_name(f->Handle(), name) && name[0] == 'A';
    f->Close();
    if (!onA) return nullptr;
    Select();
    return Wrap(c7_open("B:*", C7_READ));
}

File* C7FileSys::OpenRead(const char* name) {
    if (!imageA_ || !name) return nullptr;
    Select();
    return Wrap(c7_open(Qualified(name, 'C').c_str(), C7_READ));
}

File* C7FileSys::OpenWrite(const char* name) {
    if (!imageA_ || !name) return nullptr;
    Select();
    // A drive already written in the name wins over the one derived here. Passing the target on
    // lets a failed close delete the file.
    std::string target = Qualified(name, DriveForName(name));
    return Wrap(c7_open(target.c_str(), C7_CREATE), target);
}

int C7FileSys::Delete(const char* name) {
    if (!imageA_ || !name) return 1;
    Select();
    return c7_delete(Qualified(name, 'C').c_str());
}

const std::uint8_t* C7FileSys::ImageB() {
    if (!imageB_) return nullptr;
    Select();
    c7_flush();
    c7_mount_all();
    return imageB_;
}

const std::uint8_t* C7FileSys::ImageA() {
    if (!imageA_) return nullptr;
    Select();
    c7_flush();
    c7_mount_all();
    return imageA_;
}

char C7FileSys::DriveForName(const char* name) {
    if (!name) return 'B';
    auto is = [&](const char* whole) { return std::strcmp(name, whole) == 0; };
    // These prefixes must be tested before the general B rule, which would send them to volume B.
    if (std::strncmp(name, "BZ01", 4) == 0 || std::strncmp(name, "BZ02", 4) == 0) return 'A';
    if (name[0] == 'B') return 'B';
    if (is("CF01") || is("KM0")) return 'A';
    if (name[0] == 'M' && name[1] == 'X') {
        // Base 10 makes leading zeros harmless: "MX08" gives 8 and volume A, "MX10" gives volume
        // B. Without digits the result is 0, hence B.
        long n = std::strtol(name + 2, nullptr, 10);
        if (n == 2 || n == 3 || n == 7 || n == 8 || n == 12 || n == 13 || n == 17 || n == 18 || n == 19 ||
            (n >= 31 && n <= 39) || (n >= 51 && n <= 69))
            return 'A';
        return 'B';
    }
    if (name[0] == 'M') return 'B';
    if (is("OP03") || is("PO01") || is("RD01") || is("SN10")) return 'A';
    return 'B';
}

// Selects files by the volume their name implies, not by where they are stored.
void DeleteVolumeBFiles(FileSys& fs) {
    File* f = fs.FirstFile();
    while (f) {
        // The name is copied and the listing advanced before deleting, because NextFile may reuse
        // or destroy f.
        std::string name = f->Name();
        File* next = fs.NextFile(f);
        if (C7FileSys::DriveForName(name.c_str()) == 'B') fs.Delete(name.c_str());
        f = next;
    }
}
