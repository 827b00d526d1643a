#include "config/Params.h"

#include "config/CfgFileStream.h"
#include "diskfs/FileSys.h"
#include "errors/ErrorMgr.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

using cfgline::kLineBuffer;
using cfgline::kTempFile;
using cfgline::LeadingNumber;

namespace {
constexpr int kFileError = 19;
constexpr const char* kPowerFile = "MX17";

// Copies one line as read (its line feed included).
void CopyLine(File& to, const char* line) {
    to.Write(line, static_cast<int>(std::strlen(line)));
}
} // namespace

// --- output power entries of MX17 ---

int OutPowerParam::LoadFromFiles(FileSys& fs) {
    File* f = fs.OpenRead(kPowerFile);
    if (!f) return 1;
    char line[kLineBuffer];
    // Both reads use the same buffer, so the first line is dropped and the second remains for the
    // flag test below.
    if (!f->ReadLine(line, sizeof line) || !f->ReadLine(line, sizeof line)) {
        f->Close();
        return 1;
    }
    // The entries may stand in either order, so the third line is tried when the second has the
    // other flag. For flag '0', the line "0,1000" gives 1000. Each failing path leaves value_
    // unchanged.
    if (line[0] != flag_) {
        if (!f->ReadLine(line, sizeof line) || line[0] != flag_) {
            f->Close();
            return 1;
        }
    }
    f->Close();
    if (line[1] != ',') return 1;
    value_ = LeadingNumber(line + 2);
    return 0;
}

int OutPowerParam::StoreToFiles(FileSys& fs) {
    char own[24];
    std::snprintf(own, sizeof own, "%c,%ld", flag_, static_cast<long>(value_));
    // The other entry gets the number 1000 only where the file supplies none. With flag '1' and
    // value 750, a new file holds "10", "0,1000" and "1,750".
    const char* other = flag_ == '0' ? "1,1000" : "0,1000";
    // The entry with flag 0 comes first in a file made from scratch.
    const char* first = flag_ == '0' ? own : other;
    const char* second = flag_ == '0' ? other : own;

    File* src = fs.OpenRead(kPowerFile);
    if (!src) return cfgline::ReplaceFile(fs, kPowerFile, {"10", first, second});
    File* tmp = fs.OpenWrite(kTempFile);
    if (!tmp) {
        src->Close();
        ReportError(kFileError);
        return 1;
    }
    char line[kLineBuffer];
    if (src->ReadLine(line, sizeof line))
        CopyLine(*tmp, line);
    else
        tmp->PutLine("10");
    bool haveSecond = src->ReadLine(line, sizeof line) != nullptr;
    // The own entry is replaced where it stands, and the line after it is copied. This keeps the
    // order of the entries, from which DefOpModeParam reads the mode.
    if (haveSecond && line[0] == flag_) {
        tmp->PutLine(own);
        if (src->ReadLine(line, sizeof line)) CopyLine(*tmp, line);
    } else if (haveSecond && (line[0] == '0' || line[0] == '1')) {
        CopyLine(*tmp, line);
        // The copied entry may be the last line of a file without a final line feed; the own entry
        // would then be joined to it. The line is not empty here, since its first character was
        // just matched, so the index is valid.
        if (line[std::strlen(line) - 1] != '\n') tmp->PutChar('\n');
        tmp->PutLine(own);
    } else {
        tmp->PutLine(first);
        tmp->PutLine(second);
    }
    // Both files are closed before CommitTemp deletes MX17 and renames TM01. A failure there is
    // not reported, and the result is still 0.
    src->Close();
    tmp->Close();
    cfgline::CommitTemp(fs, kPowerFile, false);
    return 0;
}

// --- own RAD number ---

int OwnRADParam::StoreToFiles(FileSys& fs) {
    File* f = fs.OpenWrite("SN10");
    if (!f) {
        ReportError(kFileError);
        return 1;
    }
    char text[24];
    std::snprintf(text, sizeof text, "F %ld", static_cast<long>(value_));
    int r = f->PutLine(text);
    f->Close();
    return r;
}

// Expects the letter F, one blank character and the number, as in "F 1234". The cast is needed
// because isspace is undefined for negative char values. A line of another form leaves value_
// unchanged.
int OwnRADParam::LoadFromFiles(FileSys& fs) {
    File* f = fs.OpenRead("SN10");
    if (!f) return 1;
    char line[16];
    bool read = f->ReadLine(line, sizeof line) != nullptr;
    f->Close();
    if (!read || line[0] != 'F' || !std::isspace(static_cast<unsigned char>(line[1]))) return 1;
    value_ = LeadingNumber(line + 2);
    return 0;
}

// --- work method ---

int WorkMethodParam::Set(std::uint8_t method) {
    if (IsInvalid(method)) return 1;
    method_ = method;
    return 0;
}

int WorkMethodParam::IsInvalid(std::uint8_t method) {
    return (method == 1 || method == 2) ? 0 : 1;
}

int WorkMethodParam::StoreToFiles(FileSys& fs) {
    return cfgline::StoreLineText(fs, "MX7", 7, method_ == 2 ? "2" : "1");
}

int WorkMethodParam::LoadFromFiles(FileSys& fs) {
    File* f = fs.OpenRead("MX7");
    if (f) {
        char line[8];
        int n = 0;
        while (n < 7 && f->ReadLine(line, sizeof line))
            ++n;
        f->Close();
        if (n == 7) {
            // Text and stream differ in their fallback: here any number other than 1 means method
            // 2, whereas ReadFrom turns any byte other than 2 into method 1.
            method_ = LeadingNumber(line) == 1 ? 1 : 2;
            return 0;
        }
    }
    method_ = 2;
    return 1;
}

int WorkMethodParam::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(1);
    s << static_cast<char>(method_ == 2 ? 2 : 1);
    return 0;
}

int WorkMethodParam::ReadFrom(CfgFileStream& s) {
    if (!ReadVersion1(s)) return 1;
    char b = 0;
    s >> b;
    method_ = b == 2 ? 2 : 1;
    return 0;
}

// --- default operating mode ---

int DefOpModeParam::Set(std::uint8_t mode) {
    if (IsInvalid(mode)) return 1;
    mode_ = mode;
    return 0;
}

int DefOpModeParam::IsInvalid(std::uint8_t mode) {
    return mode <= 1 ? 0 : 1;
}

// The mode is the flag of the first entry, on the second line: "1,750" there means mode 1. The
// mode is set to 0 beforehand, so a failed load leaves 0.
int DefOpModeParam::LoadFromFiles(FileSys& fs) {
    mode_ = 0;
    File* f = fs.OpenRead(kPowerFile);
    if (!f) return 1;
    char line[16];
    bool read = f->ReadLine(line, sizeof line) && f->ReadLine(line, sizeof line);
    f->Close();
    if (!read) return 1;
    if (line[0] == '0') {
        mode_ = 0;
        return 0;
    }
    if (line[0] == '1') {
        mode_ = 1;
        return 0;
    }
    return 1;
}

// Puts the entry of the current mode first and keeps the numbers of both. With "0,500" before
// "1,750" and mode 1, rest0 is ",500" and rest1 is ",750", so the file becomes "1,750" followed by
// "0,500".
int DefOpModeParam::StoreToFiles(FileSys& fs) {
    int result = 0;
    const char m = mode_ ? '1' : '0';
    File* src = fs.OpenRead(kPowerFile);
    if (!src) {
        if (m == '0')
            result = cfgline::ReplaceFile(fs, kPowerFile, {"10", "0,1000", "1,1000"});
        else
            result = cfgline::ReplaceFile(fs, kPowerFile, {"10", "1,1000", "0,1000"});
    } else {
        File* tmp = fs.OpenWrite(kTempFile);
        if (!tmp) {
            src->Close();
            ReportError(kFileError);
            return 1;
        }
        // Whole lines, so that a long entry is moved in one piece.
        std::string first;
        if (cfgline::ReadWholeLine(*src, first))
            tmp->Write(first.data(), static_cast<int>(first.size()));
        else
            tmp->PutLine("10");
        std::string line2, line3;
        bool have2 = cfgline::ReadWholeLine(*src, line2);
        bool have3 = cfgline::ReadWholeLine(*src, line3);
        std::string rest0 = ",1000\n", rest1 = ",1000\n";
        // Removes the flag character and makes sure the text ends in a line feed, since it is
        // written with Write as it stands. An absent line yields the number 1000.
        auto restOf = [](const std::string& l, bool have) {
            if (!have || l.empty()) return std::string(",1000\n");
            std::string r = l.substr(1);
            if (r.empty() || r.back() != '\n') r.push_back('\n');
            return r;
        };
        // The flag on the second line decides which entry is which; the third line is taken as the
        // entry of the other flag. If neither flag is found, both entries keep the default number.
        if (have2 && line2[0] == '0') {
            rest0 = restOf(line2, true);
            rest1 = restOf(line3, have3);
        } else if (have2 && line2[0] == '1') {
            rest1 = restOf(line2, true);
            rest0 = restOf(line3, have3);
        }
        const std::string& restM = m == '0' ? rest0 : rest1;
        const std::string& restO = m == '0' ? rest1 : rest0;
        tmp->PutChar(m);
        tmp->Write(restM.data(), static_cast<int>(restM.size()));
        tmp->PutChar(m == '0' ? '1' : '0');
        tmp->Write(restO.data(), static_cast<int>(restO.size()));
        src->Close();
        tmp->Close();
        cfgline::CommitTemp(fs, kPowerFile, true);
    }
    int r7 = cfgline::StoreLineText(fs, "MX7", 12, mode_ ? "1" : "0");
    return result != 0 ? result : r7;
}

int DefOpModeParam::WriteTo(CfgFileStream& s) {
    WriteFlag(s, mode_ != 0);
    return 0;
}

int DefOpModeParam::ReadFrom(CfgFileStream& s) {
    bool flag = false;
    if (!ReadFlag(s, flag)) return 1;
    mode_ = flag ? 1 : 0;
    return 0;
}

// --- flags in files of their own ---

int PaEnableParam::StoreToFiles(FileSys& fs) {
    return cfgline::ReplaceFile(fs, "KM0", {value_ != 0 ? "T 1" : "T 0"}) ? 1 : 0;
}

// The line must begin with "T " or the flag keeps its value. Any nonzero number is stored as 1, so
// "T 5" loads as true and is written back as "T 1".
int PaEnableParam::LoadFromFiles(FileSys& fs) {
    File* f = fs.OpenRead("KM0");
    if (!f) return 1;
    char line[kLineBuffer];
    bool read = f->ReadLine(line, sizeof line) != nullptr;
    f->Close();
    if (!read || line[0] != 'T' || line[1] != ' ') return 1;
    value_ = LeadingNumber(line + 2) != 0 ? 1 : 0;
    return 0;
}

int TxBlockParam::StoreToFiles(FileSys& fs) {
    return cfgline::ReplaceFile(fs, "RD01", {value_ != 0 ? "1" : "0"});
}

int TxBlockParam::LoadFromFiles(FileSys& fs) {
    File* f = fs.OpenRead("RD01");
    if (!f) return 1;
    char line[kLineBuffer];
    bool read = f->ReadLine(line, sizeof line) != nullptr;
    f->Close();
    if (!read) return 1;
    value_ = LeadingNumber(line) != 0 ? 1 : 0;
    return 0;
}

// --- area list ---

int AreaIDListParam::StoreToFiles(FileSys& fs) {
    // Absence is stored as a missing file, which LoadFromFiles turns back into present_ 0.
    // Otherwise the file is binary: eight area bytes and one flag byte.
    if (!present_) {
        fs.Delete("MX14");
        return 0;
    }
    File* f = fs.OpenWrite("MX14");
    if (!f) {
        ReportError(kFileError);
        return 1;
    }
    bool ok = f->Write(areas_.data(), 8) == 8 && f->Write(&flag_, 1) == 1;
    f->Close();
    if (!ok) {
        ReportError(kFileError);
        return 1;
    }
    return 0;
}

int AreaIDListParam::LoadFromFiles(FileSys& fs) {
    present_ = 0;
    File* f = fs.OpenRead("MX14");
    if (f) {
        // Reads into local variables first, so that a file shorter than nine bytes does not leave
        // a mix of old and new areas. Such a file is treated like a missing one: areas 0, flag 1,
        // not present.
        std::array<std::uint8_t, 8> areas{};
        std::uint8_t flag = 0;
        bool ok = f->Read(areas.data(), 8) == 8 && f->Read(&flag, 1) == 1;
        f->Close();
        if (ok) {
            areas_ = areas;
            flag_ = flag;
            present_ = 1;
            return 0;
        }
    }
    areas_.fill(0);
    flag_ = 1;
    return 1;
}

int AreaIDListParam::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(1);
    for (std::uint8_t a : areas_)
        s << a;
    // The stream holds the flag inverted: flag 1 is written as 0 and any other value as 1.
    // ReadFrom turns it round again, so both sides must change together.
    s << static_cast<std::uint8_t>(flag_ == 1 ? 0 : 1);
    s << present_;
    for (int i = 0; i < 54; ++i)
        s << static_cast<char>(0);
    return 0;
}

int AreaIDListParam::ReadFrom(CfgFileStream& s) {
    if (!ReadVersion1(s)) return 1;
    for (std::uint8_t& a : areas_)
        s >> a;
    std::uint8_t b = 0;
    s >> b;
    flag_ = b == 0 ? 1 : 0;
    s >> present_;
    // Skips the 54 filler bytes that WriteTo adds. The two counts must agree, or whatever follows
    // in the stream would be read from the wrong place.
    for (int i = 0; i < 54; ++i) {
        char dropped;
        s >> dropped;
    }
    return 0;
}

// --- configuration name ---

int ConfNameParam::StoreToFiles(FileSys& fs) {
    char revision[24], identifier[24];
    // A revision of 0 or less is written as 1, the same value a load starts from. The identifier
    // is written in hexadecimal, so 255 becomes "ff".
    if (revision_ > 0)
        std::snprintf(revision, sizeof revision, "%ld", static_cast<long>(revision_));
    else
        std::snprintf(revision, sizeof revision, "1");
    std::snprintf(identifier, sizeof identifier, "%lx", static_cast<unsigned long>(identifier_));
    return cfgline::ReplaceFile(fs, "CF01", {text_.c_str(), revision, identifier});
}

int ConfNameParam::LoadFromFiles(FileSys& fs) {
    revision_ = 1;
    identifier_ = 0;
    File* f = fs.OpenRead("CF01");
    if (!f) return 1;
    // The name is read whole, however long, so that it survives a round trip.
    std::string name;
    if (!cfgline::ReadWholeLine(*f, name)) {
        f->Close();
        return 1;
    }
    if (!name.empty() && name.back() == '\n') name.pop_back();
    Set(name.c_str());
    // The result stays 1 until the third line has been read, but a name or revision found before
    // that is kept. A line without a usable number leaves the default in place: revision 1 or
    // identifier 0.
    int result = 1;
    std::string line;
    if (cfgline::ReadWholeLine(*f, line)) {
        long r = 0;
        if (std::sscanf(line.c_str(), "%ld", &r) == 1) revision_ = static_cast<std::int32_t>(r);
        if (cfgline::ReadWholeLine(*f, line)) {
            unsigned long id = 0;
            if (std::sscanf(line.c_str(), "%lx", &id) == 1) identifier_ = static_cast<std::uint32_t>(id);
            result = 0;
        }
    }
    f->Close();
    return result;
}

int ConfNameParam::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(1);
    StringParam::WriteTo(s);
    s << static_cast<long>(revision_);
    s << static_cast<unsigned long>(identifier_);
    return 0;
}

int ConfNameParam::ReadFrom(CfgFileStream& s) {
    if (!ReadVersion1(s)) return 1;
    if (StringParam::ReadFrom(s) != 0) return 1;
    long r = 0;
    unsigned long id = 0;
    // Both numbers pass through locals of the types WriteTo casts to, so the same stream operators
    // are used in each direction before the values are narrowed to 32 bits.
    s >> r;
    s >> id;
    revision_ = static_cast<std::int32_t>(r);
    identifier_ = static_cast<std::uint32_t>(id);
    return 0;
}
