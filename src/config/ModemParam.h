#pragma once
// A configuration value and the place it lives: a line of a configuration file (or a
// file of its own), a record of the data file, and the configuration that owns it.
// A parameter constructed with an owner takes the owner's value at once and gives its
// value back when it is destroyed; a free parameter does neither.
#include <cstdint>
#include <initializer_list>
#include <string>

class CfgFileStream;
class File;
class FileSys;
class ModemCfg;

class ModemParam {
public:
    ModemParam() = default;
    virtual ~ModemParam();
    ModemParam(const ModemParam&) = delete;
    ModemParam& operator=(const ModemParam&) = delete;

    // Each returns 0 on success and nonzero on failure; the base supports none of them.
    virtual int StoreToFiles(FileSys& fs);
    virtual int LoadFromFiles(FileSys& fs);
    virtual int WriteTo(CfgFileStream& s);
    virtual int ReadFrom(CfgFileStream& s);

    ModemCfg* Owner() const { return owner_; }

protected:
    // Called at the end of the owner-taking constructor of every concrete class, so that
    // the owner sees the finished object.
    void Bind(ModemCfg* owner);
    // Called first in the destructor of every concrete class: gives the value back to
    // the owner (once) and unbinds.
    void Release();

    // Reads and checks the 16-bit record version 1 (error 6 otherwise); true when good.
    static bool ReadVersion1(CfgFileStream& s);
    // A flag as a version 1 record of one byte (1 or 0).
    static void WriteFlag(CfgFileStream& s, bool flag);
    // Reads such a record; false (error 6 reported) when the version is wrong.
    static bool ReadFlag(CfgFileStream& s, bool& flag);

private:
    ModemCfg* owner_ = nullptr;
};

class IntParam : public ModemParam {
public:
    IntParam() = default;
    IntParam(std::int32_t initial, std::int32_t minimum, std::int32_t maximum)
        : value_(initial), maximum_(maximum), minimum_(minimum) {}
    explicit IntParam(ModemCfg* owner) { Bind(owner); }
    ~IntParam() override { Release(); }

    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;
    virtual int Set(long v);
    virtual int IsInvalid(long v);
    std::int32_t Value() const { return value_; }
    std::int32_t Minimum() const { return minimum_; }
    std::int32_t Maximum() const { return maximum_; }

    // Loads the value from line n (from 1) of a file, without a range check.
    int LoadLine(FileSys& fs, const char* file, int n);
    // Replaces line n of a file with the value, creating missing lines with defaults.
    int StoreLine(FileSys& fs, const char* file, int n);

protected:
    std::int32_t value_ = 0;
    std::int32_t maximum_ = 2147483647;
    std::int32_t minimum_ = -2147483647 - 1;
};

class StringParam : public ModemParam {
public:
    StringParam() = default;
    explicit StringParam(ModemCfg* owner) { Bind(owner); }
    ~StringParam() override { Release(); }

    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;
    virtual int Set(const char* t);
    virtual int IsInvalid(const char* t);
    const char* Text() const { return text_.c_str(); }

protected:
    std::string text_;
};

class BoolParam : public ModemParam {
public:
    // A free flag starts true (-1); a bound one starts at 1 before its owner fills it.
    BoolParam() = default;
    explicit BoolParam(ModemCfg* owner) : value_(1) { Bind(owner); }
    ~BoolParam() override { Release(); }

    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;
    virtual int SetTrue();
    virtual int SetFalse();
    virtual int Set(int flag);
    virtual int IsInvalid(short v);
    // -1 for true, 0 for false.
    int Value() const { return value_ != 0 ? -1 : 0; }
    // The stored number (1 after a load, -1 after SetTrue).
    short Raw() const { return value_; }

protected:
    std::int16_t value_ = -1;
};

// Line helpers shared by the parameters that keep their values in text files.
namespace cfgline {
// Lines are read in chunks of at most this many characters (plus NUL).
constexpr short kLineBuffer = 80;
constexpr const char* kTempFile = "TM01";

// The leading decimal number of a text: leading blanks and a sign accepted, conversion
// stops at the first non-digit, no digits give 0. Saturates at the 32-bit limits.
std::int32_t LeadingNumber(const char* text);
// Writes the default text of line `index` (from 0) of a new file.
void DefaultLine(File& f, const char* file, int index);
// Replaces line n (from 1) of a file with `text`, keeping the others and creating
// missing ones with their defaults; builds the result in TM01. Error 19 on a failing
// create (result 1), delete or rename (result 0).
int StoreLineText(FileSys& fs, const char* file, int n, const char* text);
// Reads one whole line (line feed included when there is one), however long; false at
// the end of the file.
bool ReadWholeLine(File& f, std::string& line);
// The most a configuration file in memory can hold (16-bit size).
constexpr std::size_t kMaxFileBytes = 32767;
// True when a file of that many bytes can be held; otherwise error 20 (the settings are
// too large for the modem) is reported.
bool FitsInFile(std::size_t bytes);
// Replaces a file with the given lines; error 19 and 1 when it cannot be created, error
// 20 and 1 when the lines are too large for a configuration file.
int ReplaceFile(FileSys& fs, const char* file, std::initializer_list<const char*> lines);
// Gives TM01 the name of `file` after deleting the old one; error 19 per failure when
// `report` is set.
void CommitTemp(FileSys& fs, const char* file, bool report);
} // namespace cfgline
