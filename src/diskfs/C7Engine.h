#pragma once
// The C7 engine: plain functions with 16-bit signed results (negative = error
// code) that format, mount, read and write the modem's configuration volumes. The
// tables it works on belong to one file system (C7Tables, held by a C7FileSys) and
// are made current with c7::Select before the calls.
#include <cstdint>

constexpr std::int16_t C7_EOF = -1;
constexpr std::int16_t C7_ERR_NOT_FOUND = -2;
constexpr std::int16_t C7_ERR_ACCESS = -3;
constexpr std::int16_t C7_ERR_NO_HANDLE = -4;
constexpr std::int16_t C7_ERR_BUSY = -5;
constexpr std::int16_t C7_ERR_FULL = -6;
constexpr std::int16_t C7_ERR_NO_DRIVE = -7;
constexpr std::int16_t C7_ERR_BAD_HANDLE = -8;
constexpr std::int16_t C7_ERR_WRITE = -9;
constexpr std::int16_t C7_ERR_NOT_READER = -10;
constexpr std::int16_t C7_ERR_NOT_WRITER = -11;
constexpr std::int16_t C7_ERR_CONFIG = -12;
constexpr std::int16_t C7_ERR_WRONG_VOLUME = -13;
constexpr std::int16_t C7_ERR_BAD_LEVEL = -14;
constexpr std::int16_t C7_ERR_CHECKSUM = -15;

constexpr std::int16_t C7_READ = 0;
constexpr std::int16_t C7_CREATE = 1;

constexpr int C7_ROWS = 10;            // rows of the alias, volume and open-file tables
constexpr std::uint8_t C7_FREE = 0xFF; // letter or volume byte of a free row
constexpr int C7_NAME_BUFFER = 8;      // "X:" + up to 4 name characters + NUL, rounded up

// One configured volume: letter, image size, write method and argument, index size.
struct C7DriveDescriptor {
    char letter;
    int imageSize;
    std::uint8_t writeMethod;
    std::uint8_t writeArgument;
    std::uint8_t indexSize;
};
constexpr int C7_DRIVES = 2;
// A (4096 bytes) and B (3072 bytes); the alias C searches A, then B.
extern const C7DriveDescriptor c7_drives[C7_DRIVES];

struct C7Alias {
    std::uint8_t letter = C7_FREE;
    char list[6] = {};
};

struct C7Volume {
    std::uint8_t letter = C7_FREE;
    std::uint8_t* image = nullptr;
    int imageSize = 0;
};

// Positions inside an image are byte offsets of 8-byte records (0: none).
struct C7Cursor {
    int block = 0;
    int previous = 0; // element of the directory chain before the current one
    int current = 0;  // current entry
    int data = 0;     // current data record (flat layout: next byte to read)
};

struct C7OpenFile {
    std::uint8_t volume = C7_FREE; // volume-table row; C7_FREE marks a free row
    C7Cursor cursor;
    int firstEntry = 0;      // the file's named entry
    int firstBlockOrEnd = 0; // normal layout: block of the named entry; flat: end of the data
    char drive = 0;          // drive letter as written in the name given to c7_open
    char search[6] = {};
    std::uint8_t mode = 0; // 0 read, 1 write
    std::uint8_t pending = 0;
    std::uint8_t valid = 0;
    std::uint8_t position = 0;
    std::uint8_t entry[8] = {};
    std::uint8_t buffer[8] = {};
    int hops = 0; // data records fetched since the file was positioned (bounds a looping chain)
};

// Everything the engine knows about one file system.
struct C7Tables {
    std::uint8_t* images[C7_DRIVES] = {}; // images of the configured drives, in descriptor order
    C7Alias aliases[C7_ROWS];
    C7Volume volumes[C7_ROWS];
    C7OpenFile files[C7_ROWS];
};

// Volume operations.
std::int16_t c7_format(char letter);
std::int16_t c7_mount_all();
std::int16_t c7_flush();
// Verification of the volume of one drive descriptor against its image: 0 or -13/-14/-15.
std::int16_t c7_verify(const C7DriveDescriptor& drive, const std::uint8_t* image);
// The 16-bit byte sum of a volume (offsets 8 and 9 left out), up to its recorded size.
std::uint16_t c7_checksum(const std::uint8_t* image, int imageSize);
// Stores 8 bytes at target with the given write method: 0 or a negative code.
std::int16_t write_record(const std::uint8_t* source, std::uint8_t* target, std::uint8_t method,
                          std::uint8_t argument);

// Names: the 3 name bytes of a file name of 1 to 4 characters, or of a pattern
// ("*", "c*", "cc*"; FF bytes match anything). False for a name that cannot be stored.
bool c7_encode_name(const char* name, std::uint8_t key[3]);
// Decodes 3 name bytes into out (at least 5 bytes).
void c7_decode_name(const std::uint8_t key[3], char* out);

// File operations.
std::int16_t c7_open(const char* name, std::int16_t mode);
std::int16_t c7_close(std::int16_t handle);
std::int16_t c7_read(std::int16_t handle, void* buffer, std::int16_t count);
std::int16_t c7_getc(std::int16_t handle);
std::int16_t c7_gets(std::int16_t handle, char* buffer, std::int16_t count);
std::int16_t c7_write(std::int16_t handle, const void* data, std::int16_t count);
std::int16_t c7_putc(std::int16_t byte, std::int16_t handle);
std::int16_t c7_puts(const char* text, std::int16_t handle);
std::int16_t c7_rewind(std::int16_t handle);
std::int16_t c7_next(std::int16_t handle);
char* c7_name(std::int16_t handle, char* buffer);
std::int16_t c7_delete(const char* name);
