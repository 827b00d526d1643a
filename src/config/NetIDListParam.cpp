/*
 * Holds a list of network entries and converts it between memory, text files and a binary record
 * stream. Loading from files creates the entries from MX13 first, then opens the numbered files of
 * each entry, so an entry's position in the list ties the files together. Storing works in the
 * same order after a sweep of old numbered files. The stream form nests one NetID record per entry
 * behind a count, and its fields must be read in exactly the order they are written. The home
 * entry is put out first, which is why both loaders set home_ to 0.
 */
#include "config/NetIDListParam.h"

#include "config/CfgFileStream.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/FileSys.h"
#include "errors/ErrorMgr.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {
constexpr int kFormatError = 6;
constexpr int kFileError = 19;
constexpr int kNoMemory = 25;
constexpr const char* kListFile = "MX13";
// Bounds the stale-file sweep; far beyond any list a file set can hold.
constexpr int kMaxEntryFiles = 100000;

// The kind digit and the entry number are simply joined: kind '5' with n 3 gives MX53, and kind
// '3' with n 12 gives MX312.
std::string EntryFile(char kind, int n) {
    char name[24];
    std::snprintf(name, sizeof name, "MX%c%d", kind, n);
    return name;
}

[[noreturn]] void BoundsError() {
    throw std::out_of_range("Array index bounds error");
}

// Stores one decimal digit in each group of four bits, so 1234 becomes 0x1234. Four digits fill
// the 16 bits, hence the reduction modulo 10000.
std::uint16_t PackDecimal(std::uint16_t n) {
    unsigned v = n % 10000;
    return static_cast<std::uint16_t>(((v / 1000) << 12) | (((v / 100) % 10) << 8) | (((v / 10) % 10) << 4) |
                                      (v % 10));
}

// Reverses PackDecimal: 0x1234 gives 1*1000 + 2*100 + 3*10 + 4 = 1234. Even with all bits set the
// sum is 15*1111 = 16665, so the 16-bit result cannot overflow.
std::uint16_t UnpackDecimal(std::uint16_t p) {
    return static_cast<std::uint16_t>(((p >> 12) & 0xF) * 1000 + ((p >> 8) & 0xF) * 100 +
                                      ((p >> 4) & 0xF) * 10 + (p & 0xF));
}

// The size is checked before the file is opened, so a text that is too large does not reach
// OpenWrite. FitsInFile reports that case itself; only a failing open is reported here. An empty
// text still opens and closes the file.
bool WriteText(FileSys& fs, const std::string& name, const std::string& text) {
    if (!cfgline::FitsInFile(text.size())) return false;
    File* f = fs.OpenWrite(name.c_str());
    if (!f) {
        ReportError(kFileError);
        return false;
    }
    if (!text.empty()) f->Write(text.data(), static_cast<int>(text.size()));
    f->Close();
    return true;
}
} // namespace

// --- NetID ---

NetID::NetID() {
    // Starts with each position holding its own index, which is a permutation as SetOrder demands.
    // An entry whose order file is absent or refused keeps this table.
    for (int i = 0; i < kOrderSize; ++i)
        order_[i] = static_cast<std::int16_t>(i);
}

NetID::NetID(const NetID& other) {
    *this = other;
}

// When memory runs out for either pair list, both are emptied and error 25 is reported, while
// number, name, extra text, order and levels are already copied. The caller gets no result code
// for this, so a copy can end up without pairs.
NetID& NetID::operator=(const NetID& other) {
    if (this == &other) return *this;
    number_ = other.number_;
    name_ = other.name_;
    extra_ = other.extra_;
    order_ = other.order_;
    levels_ = other.levels_;
    try {
        auto copyList = [](const std::vector<NetPair>& from, std::vector<NetPair>& to) {
            std::vector<NetPair> copy;
            // Capacity is rounded up to a multiple of 8, for example 9 pairs give (9 + 7) / 8 * 8
            // = 16. AddPair relies on this, because it makes room only when the size is a multiple
            // of 8.
            copy.reserve((from.size() + 7) / 8 * 8);
            copy.assign(from.begin(), from.end());
            to.swap(copy);
        };
        copyList(other.pairsA_, pairsA_);
        copyList(other.pairsB_, pairsB_);
    } catch (const std::bad_alloc&) {
        pairsA_.clear();
        pairsB_.clear();
        ReportError(kNoMemory);
    }
    return *this;
}

// Both checks come before the first assignment, so a refused call leaves the entry unchanged. A
// null name counts as empty. An empty extra text, unlike a null one, replaces the stored text.
int NetID::Set(const char* name, long number, const char* extra) {
    if (number < 0 || number > 65535) return 1;
    if (!name) name = "";
    if (std::strlen(name) > static_cast<std::size_t>(kMaxName)) return 1;
    name_ = name;
    number_ = static_cast<std::int32_t>(number);
    if (extra) extra_ = extra;
    return 0;
}

// The three levels are accepted or refused together: 0 to 255 for the first two and 0 to 50 for
// the third. One bad value leaves all three as they were.
int NetID::SetLevels(long l1, long l2, long l3) {
    if (l1 < 0 || l1 > 255 || l2 < 0 || l2 > 255 || l3 < 0 || l3 > 50) return 1;
    levels_ = {static_cast<std::int32_t>(l1), static_cast<std::int32_t>(l2), static_cast<std::int32_t>(l3)};
    return 0;
}

int NetID::AddPair(std::vector<NetPair>& list, long a, long b) {
    if (list.size() >= static_cast<std::size_t>(kMaxPairs)) return 1;
    if (a < 0 || a > 65535 || b < 0 || b > 65535) return 1;
    try {
        // Room is made in steps of 8, at sizes 0, 8, 16 and so on, inside the try block. The
        // push_back below therefore finds its space already there and does not allocate.
        if (list.size() % 8 == 0) list.reserve(list.size() + 8);
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
        return 1;
    }
    list.push_back({static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)});
    return 0;
}

// Thirty values that all lie in 0 to 29 with no repeat must cover the whole range, so no separate
// check for missing values is needed. The table is taken over only after every value has passed.
int NetID::SetOrder(const OrderTable& table) {
    std::array<bool, kOrderSize> seen{};
    for (std::int16_t v : table) {
        if (v < 0 || v >= kOrderSize || seen[v]) return 1;
        seen[v] = true;
    }
    order_ = table;
    return 0;
}

const NetPair& NetID::PairA(int i) const {
    if (i < 0 || i >= CountA()) BoundsError();
    return pairsA_[i];
}

const NetPair& NetID::PairB(int i) const {
    if (i < 0 || i >= CountB()) BoundsError();
    return pairsB_[i];
}

int NetID::WriteTo(CfgFileStream& s) const {
    s << static_cast<short>(2);
    s << static_cast<long>(number_);
    // Name and extra text share one string, joined by a comma only when there is an extra text.
    // ReadFrom cuts at the first comma, so "Home,1000" becomes the name Home and the extra text
    // 1000 again.
    WriteString(s, extra_.empty() ? name_ : name_ + "," + extra_);
    for (std::int32_t l : levels_)
        s << static_cast<unsigned long>(static_cast<std::uint32_t>(l));
    for (const auto* list : {&pairsA_, &pairsB_}) {
        s << static_cast<unsigned short>(list->size());
        for (const NetPair& p : *list) {
            s << PackDecimal(p.a);
            s << PackDecimal(p.b);
        }
    }
    for (std::int16_t v : order_)
        s << static_cast<short>(v);
    return 0;
}

// A count above 4000 sets stop, and the caller gives up because the position in the stream is then
// of no use. A failed allocation returns 1 without stop, so the caller reads on. Up to 4000 pairs
// are taken here, although AddPair adds none once a list holds 300.
int NetID::ReadPairs(CfgFileStream& s, std::vector<NetPair>& list, bool& stop) {
    unsigned short count = 0;
    s >> count;
    if (count > kMaxPairsRead) {
        ReportError(kFormatError);
        stop = true;
        return 1;
    }
    int result = 0;
    std::vector<NetPair> read;
    bool keep = true;
    try {
        read.reserve((count + 7u) / 8 * 8);
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
        keep = false;
        result = 1;
    }
    // All pairs are read even when there is no memory to keep them; otherwise the next field would
    // be read from the middle of this list.
    for (unsigned i = 0; i < count; ++i) {
        unsigned short a = 0, b = 0;
        s >> a;
        s >> b;
        if (keep) read.push_back({UnpackDecimal(a), UnpackDecimal(b)});
    }
    list.swap(read);
    return result;
}

int NetID::ReadFrom(CfgFileStream& s) {
    short version = 0;
    s >> version;
    // Only the two record versions this program knows are read; anything else (a
    // truncated or foreign file) is a format error.
    if (version != 1 && version != 2) {
        ReportError(kFormatError);
        return 1;
    }
    long number = 0;
    s >> number;
    number_ = static_cast<std::int32_t>(number);
    std::string text;
    ReadString(s, text);
    auto comma = text.find(',');
    if (comma == std::string::npos) {
        name_ = text;
    } else {
        name_ = text.substr(0, comma);
        extra_ = text.substr(comma + 1);
    }
    // Version 1 records carry no levels. The entry then keeps the ones it has, which are 3, 3 and
    // 0 for a fresh object.
    if (version >= 2) {
        for (std::int32_t& l : levels_) {
            unsigned long v = 0;
            s >> v;
            l = static_cast<std::int32_t>(v);
        }
    }
    int result = 0;
    bool stop = false;
    result |= ReadPairs(s, pairsA_, stop);
    if (stop) return 1;
    result |= ReadPairs(s, pairsB_, stop);
    if (stop) return 1;
    for (std::int16_t& v : order_) {
        short o = 0;
        s >> o;
        v = o;
    }
    return result;
}

// --- NetIDListParam ---

NetID& NetIDListParam::Item(int i) {
    if (i < 0 || i >= Count()) BoundsError();
    return *entries_[i];
}

const NetID& NetIDListParam::Item(int i) const {
    if (i < 0 || i >= Count()) BoundsError();
    return *entries_[i];
}

// Rounds the request up to a multiple of 4, so 5 gives (5 + 3) / 4 * 4 = 8. A request the capacity
// already covers succeeds without allocating, and a negative one is refused.
int NetIDListParam::Reserve(int n) {
    if (n < 0) return 1;
    if (static_cast<std::size_t>(n) <= entries_.capacity()) return 0;
    try {
        entries_.reserve((static_cast<std::size_t>(n) + 3) / 4 * 4);
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
        return 1;
    }
    return 0;
}

// Entries are held by pointer, so a reference obtained from Item stays valid when the list grows.
// It ends with the entry itself, as in Clear.
int NetIDListParam::Add(const NetID& id) {
    if (Reserve(Count() + 1) != 0) return 1;
    try {
        entries_.push_back(std::make_unique<NetID>(id));
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
        return 1;
    }
    return 0;
}

void NetIDListParam::Clear() {
    entries_.clear();
    home_ = 0;
}

// Without MX13 the result is 1 and the list is empty. Later problems do not discard entries: a
// missing MX3 file or a broken MX5 file sets the result to 1 and loading goes on, while missing
// MX4, MX5 and MX6 files are accepted.
int NetIDListParam::LoadFromFiles(FileSys& fs) {
    Clear();
    File* f = fs.OpenRead(kListFile);
    if (!f) return 1;
    int result = 0;
    // Whole lines: a long extra text must not turn into an entry of its own.
    std::string line;
    while (Reserve(Count() + 1) == 0 && cfgline::ReadWholeLine(*f, line)) {
        // Only the first hexadecimal number is used. "0064,0064,Home,1000" gives number 100; the
        // text after the second comma is "Home,1000", which splits into name Home and extra text
        // 1000. With fewer than two commas the entry has no name.
        unsigned number = 0, unused = 0;
        std::sscanf(line.c_str(), "%x,%x", &number, &unused);
        std::string text(line.c_str());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::string name;
        bool haveExtra = false;
        std::string extra;
        auto c1 = text.find(',');
        auto c2 = c1 == std::string::npos ? std::string::npos : text.find(',', c1 + 1);
        if (c2 != std::string::npos) {
            name = text.substr(c2 + 1);
            auto c3 = name.find(',');
            if (c3 != std::string::npos) {
                extra = name.substr(c3 + 1);
                name.erase(c3);
                haveExtra = true;
            }
        }
        NetID id;
        // A line that Set refuses is still added, as an entry with default values. This keeps
        // later lines in step with their numbered files.
        id.Set(name.c_str(), static_cast<long>(number), haveExtra ? extra.c_str() : nullptr);
        if (Add(id) != 0) break;
    }
    f->Close();

    for (int n = 1; n <= Count(); ++n) {
        NetID& id = *entries_[n - 1];
        if (File* o = fs.OpenRead(EntryFile('5', n).c_str())) {
            NetID::OrderTable table{};
            bool complete = true;
            for (int k = 0; k < NetID::kOrderSize; ++k) {
                int d = o->GetChar();
                if (d < '0' || d > '9') {
                    result = 1;
                    complete = false;
                    break;
                }
                // Looks one character ahead to tell one digit from two. After "7," the comma is
                // already consumed; after "12" one more character is read to pass it.
                int c = o->GetChar();
                if (c >= '0' && c <= '9') {
                    table[k] = static_cast<std::int16_t>(10 * (d - '0') + (c - '0'));
                    o->GetChar();
                } else {
                    table[k] = static_cast<std::int16_t>(d - '0');
                }
            }
            o->Close();
            // A table that breaks off early is not applied. A complete one that is no permutation
            // is refused by SetOrder, so in both cases the entry keeps its order.
            if (complete) id.SetOrder(table);
        }
    }
    for (int list = 0; list < 2; ++list) {
        for (int n = 1; n <= Count(); ++n) {
            NetID& id = *entries_[n - 1];
            File* p = fs.OpenRead(EntryFile(list == 0 ? '3' : '4', n).c_str());
            if (!p) {
                if (list == 0) result = 1;
                continue;
            }
            char pl[16];
            while (p->ReadLine(pl, sizeof pl)) {
                unsigned short a = 0, b = 0;
                if (std::sscanf(pl, "%hu,%hu", &a, &b) != 2) continue;
                if (list == 0)
                    id.AddPairA(a, b);
                else
                    id.AddPairB(a, b);
            }
            p->Close();
        }
    }
    for (int n = 1; n <= Count(); ++n) {
        NetID& id = *entries_[n - 1];
        File* l = fs.OpenRead(EntryFile('6', n).c_str());
        if (!l) continue;
        // Whole lines: a level of three digits must not spill into the next one.
        std::array<long, 3> levels{id.Level1(), id.Level2(), id.Level3()};
        std::string text;
        for (int k = 0; k < 3 && cfgline::ReadWholeLine(*l, text); ++k)
            levels[k] = cfgline::LeadingNumber(text.c_str());
        l->Close();
        // Lines that are absent leave their level at its previous value: a file holding just 5
        // gives 5, 3, 0. SetLevels then takes or refuses the three as a unit.
        id.SetLevels(levels[0], levels[1], levels[2]);
    }
    home_ = 0;
    return result;
}

int NetIDListParam::StoreToFiles(FileSys& fs) {
    // A nonzero result for the MX3 file ends the sweep. It is deleted last of the four, so the
    // other files of that number have been tried by then.
    for (int n = 1; n <= kMaxEntryFiles; ++n) {
        fs.Delete(EntryFile('6', n).c_str());
        fs.Delete(EntryFile('5', n).c_str());
        fs.Delete(EntryFile('4', n).c_str());
        if (fs.Delete(EntryFile('3', n).c_str()) != 0) break;
    }
    if (entries_.empty()) {
        fs.Delete(kListFile);
        DeleteVolumeBFiles(fs);
        return 0;
    }
    // The old home number must be read before MX13 is rewritten. If the first line was 0064 and
    // the home network is now 101, the numbers 100 and 101 differ and DeleteVolumeBFiles is
    // called. No readable old number counts as 0.
    long oldHome = 0;
    if (File* old = fs.OpenRead(kListFile)) {
        char line[20];
        unsigned v = 0;
        if (old->ReadLine(line, sizeof line) && std::sscanf(line, "%x", &v) == 1)
            oldHome = static_cast<long>(v);
        old->Close();
    }
    const NetID& home = *entries_[home_];
    if (oldHome != static_cast<long>(static_cast<std::uint32_t>(home.Number()))) DeleteVolumeBFiles(fs);

    std::string listText;
    // Network 100 named Home without extra text is written as "0064,0064,Home,1000". With an extra
    // text but no name the empty field stays, as in "0064,0064,,5", so that the loader still finds
    // the extra text after the third comma.
    auto putEntry = [&](const NetID& id) {
        char line[32];
        unsigned long number = static_cast<std::uint32_t>(id.Number());
        std::snprintf(line, sizeof line, "%.4lx,%.4lx", number, number);
        listText += line;
        if (!id.Name().empty())
            listText += "," + id.Name() + "," + (id.Extra().empty() ? std::string("1000") : id.Extra());
        else if (!id.Extra().empty())
            listText += ",," + id.Extra();
        listText += '\n';
    };
    putEntry(home);
    for (int i = 0; i < Count(); ++i)
        if (i != home_) putEntry(*entries_[i]);
    // Without a written MX13 the numbered files would have no list to belong to, so the store ends
    // here. A failure in one of those files only sets the result and the rest are still written.
    if (!WriteText(fs, kListFile, listText)) return 1;

    int result = 0;
    for (int n = 1; n <= Count(); ++n) {
        const NetID& id = *entries_[n - 1];
        std::string text;
        char num[16];
        for (int k = 0; k < NetID::kOrderSize; ++k) {
            std::snprintf(num, sizeof num, k == 0 ? "%hd" : ",%hd", id.Order()[k]);
            text += num;
        }
        if (!WriteText(fs, EntryFile('5', n), text)) result = 1;
    }
    for (int list = 0; list < 2; ++list) {
        for (int n = 1; n <= Count(); ++n) {
            const NetID& id = *entries_[n - 1];
            std::string name = EntryFile(list == 0 ? '3' : '4', n);
            int count = list == 0 ? id.CountA() : id.CountB();
            // The sweep may have ended at a lower number, so a file for an empty list is deleted
            // here too; left in place, its pairs would be loaded into this entry.
            if (count == 0) {
                fs.Delete(name.c_str());
                continue;
            }
            std::string text;
            char pl[24];
            for (int i = 0; i < count; ++i) {
                const NetPair& p = list == 0 ? id.PairA(i) : id.PairB(i);
                std::snprintf(pl, sizeof pl, "%u,%u\n", unsigned{p.a}, unsigned{p.b});
                text += pl;
            }
            if (!WriteText(fs, name, text)) result = 1;
        }
    }
    for (int n = 1; n <= Count(); ++n) {
        const NetID& id = *entries_[n - 1];
        char text[48];
        std::snprintf(text, sizeof text, "%ld\n%ld\n%ld\n", static_cast<long>(id.Level1()),
                      static_cast<long>(id.Level2()), static_cast<long>(id.Level3()));
        if (!WriteText(fs, EntryFile('6', n), text)) result = 1;
    }
    return result;
}

int NetIDListParam::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(1);
    s << static_cast<unsigned long>(entries_.size());
    if (!entries_.empty()) {
        // Home goes first because the record holds no home index and ReadFrom takes entry 0 as
        // home.
        entries_[home_]->WriteTo(s);
        for (int i = 0; i < Count(); ++i)
            if (i != home_) entries_[i]->WriteTo(s);
    }
    return 0;
}

int NetIDListParam::ReadFrom(CfgFileStream& s) {
    Clear();
    if (!ReadVersion1(s)) return 1;
    unsigned long count = 0;
    s >> count;
    // Room is made as entries arrive, never for a count the file cannot hold.
    if (Reserve(static_cast<int>(std::min<unsigned long>(count, 64))) != 0) return 1;
    int result = 0;
    for (unsigned long i = 0; i < count; ++i) {
        NetID id;
        // The stream state is tested after each entry, so a count larger than the data ends the
        // loop at the first entry that cannot be read. Entries added before that stay in the list.
        if (id.ReadFrom(s) != 0 || !s.good()) {
            result = 1;
            break;
        }
        if (Add(id) != 0) {
            result = 1;
            break;
        }
    }
    home_ = 0;
    return result;
}
