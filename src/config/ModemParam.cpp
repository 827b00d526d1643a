/*
 * Gives parameters two ways to persist: as versioned records in a data stream and as numbered text
 * lines in a modem's files. A parameter can be bound to a configuration, which loads it on Bind
 * and stores it on Release. The base classes supply the record formats for numbers, strings and
 * flags. The cfgline helpers do the work on lines, changing one by writing a temporary copy that
 * then takes the file's name.
 */
#include "config/ModemParam.h"

#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "diskfs/FileSys.h"
#include "errors/ErrorMgr.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kFormatError = 6;
constexpr int kFileError = 19;
constexpr int kTooLarge = 20;
} // namespace

// --- ModemParam ---

ModemParam::~ModemParam() = default;

// A class that does not override one of these transfers answers 1, the failure value, and keeps
// its value.
int ModemParam::StoreToFiles(FileSys&) {
    return 1;
}
int ModemParam::LoadFromFiles(FileSys&) {
    return 1;
}
int ModemParam::WriteTo(CfgFileStream&) {
    return 1;
}
int ModemParam::ReadFrom(CfgFileStream&) {
    return 1;
}

void ModemParam::Bind(ModemCfg* owner) {
    // Set before the load; a null owner leaves the parameter unbound and its value as it is.
    owner_ = owner;
    if (owner_) owner_->LoadParam(*this);
}

void ModemParam::Release() {
    ModemCfg* o = owner_;
    // Cleared before storing, so a second Release does nothing.
    owner_ = nullptr;
    if (o) o->StoreParam(*this);
}

bool ModemParam::ReadVersion1(CfgFileStream& s) {
    short version = 0;
    s >> version;
    // A read past the end gives 0, so a truncated file is reported here as a format error.
    if (version != 1) {
        ReportError(kFormatError);
        return false;
    }
    return true;
}

void ModemParam::WriteFlag(CfgFileStream& s, bool flag) {
    s << static_cast<short>(1);
    s << static_cast<char>(flag ? 1 : 0);
}

bool ModemParam::ReadFlag(CfgFileStream& s, bool& flag) {
    if (!ReadVersion1(s)) return false;
    char b = 0;
    s >> b;
    // Any nonzero byte counts as true, although WriteFlag writes only 1 or 0.
    flag = b != 0;
    return true;
}

// --- IntParam ---

int IntParam::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(1);
    s << static_cast<long>(value_);
    return 0;
}

int IntParam::ReadFrom(CfgFileStream& s) {
    if (!ReadVersion1(s)) return 1;
    long v = 0;
    s >> v;
    value_ = static_cast<std::int32_t>(v);
    return 0;
}

int IntParam::Set(long v) {
    int invalid = IsInvalid(v);
    // Both limits are valid values. Outside them value_ stays as it was and the caller gets 1.
    if (invalid == 0) value_ = static_cast<std::int32_t>(v);
    return invalid;
}

int IntParam::IsInvalid(long v) {
    return (v < minimum_ || v > maximum_) ? 1 : 0;
}

int IntParam::LoadLine(FileSys& fs, const char* file, int n) {
    // Lines count from 1. A missing file or one with fewer than n lines also returns 1, without a
    // report and with value_ unchanged.
    if (n < 1) return 1;
    File* f = fs.OpenRead(file);
    if (!f) return 1;
    char line[cfgline::kLineBuffer] = {};
    for (int i = 1; i <= n; ++i) {
        if (!f->ReadLine(line, sizeof line)) {
            f->Close();
            return 1;
        }
    }
    f->Close();
    value_ = cfgline::LeadingNumber(line);
    return 0;
}

int IntParam::StoreLine(FileSys& fs, const char* file, int n) {
    // The longest value, -2147483648, needs 11 characters and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(value_));
    return cfgline::StoreLineText(fs, file, n, text);
}

// --- StringParam ---

int StringParam::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(1);
    WriteString(s, text_);
    return 0;
}

int StringParam::ReadFrom(CfgFileStream& s) {
    if (!ReadVersion1(s)) return 1;
    ReadString(s, text_);
    return 0;
}

int StringParam::Set(const char* t) {
    if (IsInvalid(t) == 0) text_ = t ? t : "";
    return 0;
}

int StringParam::IsInvalid(const char*) {
    return 0;
}

// --- BoolParam ---

int BoolParam::WriteTo(CfgFileStream& s) {
    WriteFlag(s, value_ != 0);
    return 0;
}

int BoolParam::ReadFrom(CfgFileStream& s) {
    bool flag = false;
    if (!ReadFlag(s, flag)) return 1;
    value_ = flag ? 1 : 0;
    return 0;
}

int BoolParam::SetTrue() {
    return Set(1);
}
int BoolParam::SetFalse() {
    return Set(0);
}

int BoolParam::Set(int flag) {
    // Set stores true as -1 while ReadFrom stores 1, so value_ must be compared with 0, as WriteTo
    // does.
    short v = flag != 0 ? -1 : 0;
    if (IsInvalid(v) == 0) value_ = v;
    return 0;
}

int BoolParam::IsInvalid(short) {
    return 0;
}

// --- line helpers ---

namespace cfgline {

std::int32_t LeadingNumber(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Stops adding digits once past 2147483648, so a long run cannot overflow 64 bits:
        // 99999999999 stops at 9999999999 and is then cut to 2147483647. The remaining digits are
        // still skipped.
        if (v <= 2147483648LL) v = v * 10 + (*p - '0');
        ++p;
    }
    // The sign goes on before the limits are applied, so -2147483648 survives although its
    // magnitude is above the positive limit.
    if (negative) v = -v;
    if (v > 2147483647LL) v = 2147483647LL;
    if (v < -2147483648LL) v = -2147483648LL;
    return static_cast<std::int32_t>(v);
}

void DefaultLine(File& f, const char* file, int index) {
    // index counts from 0, so index 2 is the third line. Files and positions not named below get
    // 0.
    const char* text = "0";
    if (std::strcmp(file, "MX7") == 0) {
        switch (index) {
        case 2:
            text = "1";
            break;
        case 5:
            text = "4";
            break;
        case 6:
            text = "2";
            break;
        case 7:
            text = "2";
            break;
        case 8:
            text = "20";
            break;
        case 9:
            text = "4";
            break;
        case 10:
            text = "1";
            break;
        case 11:
            text = "1";
            break;
        case 13:
            text = "4";
            break;
        default:
            break;
        }
    } else if (std::strcmp(file, "MX2") == 0) {
        if (index == 0) text = "1";
        if (index == 1) text = "7";
    } else if (std::strcmp(file, "MX8") == 0) {
        switch (index) {
        case 0:
            text = "30";
            break;
        case 1:
            text = "30";
            break;
        case 2:
            text = "60";
            break;
        case 3:
            text = "14";
            break;
        default:
            break;
        }
    }
    f.PutLine(text);
}

int StoreLineText(FileSys& fs, const char* file, int n, const char* text) {
    File* src = fs.OpenRead(file);
    if (!src) {
        File* f = fs.OpenWrite(file);
        if (!f) {
            ReportError(kFileError);
            return 1;
        }
        // With n = 4, indexes 0 to 2 get defaults and text becomes the fourth line.
        for (int i = 0; i <= n - 2; ++i)
            DefaultLine(*f, file, i);
        f->PutLine(text);
        f->Close();
        return 0;
    }
    File* tmp = fs.OpenWrite(kTempFile);
    if (!tmp) {
        src->Close();
        ReportError(kFileError);
        return 1;
    }
    char line[kLineBuffer];
    int i = 0;
    for (;; ++i) {
        // i counts the lines already copied, so i + 1 is the line about to be written.
        if (i + 1 == n) {
            tmp->PutLine(text);
            // Reads the old line only to step over it. If the file ends just before line n, this
            // read fails harmlessly and text has been added at the right place.
            src->ReadLine(line, sizeof line);
        } else {
            if (!src->ReadLine(line, sizeof line)) break;
            tmp->Write(line, static_cast<int>(std::strlen(line)));
        }
    }
    src->Close();
    if (i < n) {
        for (int j = i; j <= n - 2; ++j)
            DefaultLine(*tmp, file, j);
        tmp->PutLine(text);
    }
    tmp->Close();
    // Both files are closed by now, so the temporary one is complete before it replaces the
    // original.
    CommitTemp(fs, file, true);
    return 0;
}

bool ReadWholeLine(File& f, std::string& line) {
    line.clear();
    char chunk[kLineBuffer];
    bool any = false;
    while (f.ReadLine(chunk, sizeof chunk)) {
        any = true;
        std::size_t len = std::strlen(chunk);
        line.append(chunk, len);
        // A chunk that fills the buffer without a newline means the line continues in the next
        // one; anything else ends it.
        if (len == 0 || chunk[len - 1] == '\n' || len < sizeof chunk - 1) break;
    }
    // Tells an empty line from the end of the file, since line is empty in both cases.
    return any;
}

bool FitsInFile(std::size_t bytes) {
    if (bytes <= kMaxFileBytes) return true;
    ReportError(kTooLarge);
    return false;
}

int ReplaceFile(FileSys& fs, const char* file, std::initializer_list<const char*> lines) {
    std::size_t total = 0;
    for (const char* l : lines)
        total += std::strlen(l) + 1;
    // Checked before the file is opened for writing, so a refusal leaves the old content alone.
    if (!FitsInFile(total)) return 1;
    File* f = fs.OpenWrite(file);
    if (!f) {
        ReportError(kFileError);
        return 1;
    }
    for (const char* l : lines)
        f->PutLine(l);
    f->Close();
    return 0;
}

void CommitTemp(FileSys& fs, const char* file, bool report) {
    // The old file goes first to free its name for the rename, which is tried even when the delete
    // fails.
    if (fs.Delete(file) != 0 && report) ReportError(kFileError);
    if (fs.Rename(kTempFile, file) != 0 && report) ReportError(kFileError);
}

} // namespace cfgline
