/*
 * Keeps track of which modem holds which RAD number in an append-only file of JSON lines, so that
 * no number is given to two modems even after a crash. Open replays the file through Parse into
 * bySerial_ and held_; after that each change is appended first and made in memory only when the
 * append succeeded. A modem normally passes through Reserve, Writing and Finish, while Release
 * gives back a number that is not finished. RadNumbers holds the ranges that numbers are taken
 * from, and Start or Open must come before any of these steps.
 */
#include "line/RadJournal.h"

#include "line/LineReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A journal is small (a few lines a modem); anything far larger is not ours.
constexpr std::uintmax_t kMaxJournalBytes = 256u << 20;

// The whole text must be one number once blanks at both ends are trimmed: " 12\r" gives 12, while
// "12x", an empty text and a value too large for long are refused.
bool ParseNumber(std::string_view text, long& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

} // namespace

std::string UtcTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Released leaves the switch and shares the final return, so a value outside the enum also gets a
// name.
const char* StateName(RadRecord::State state) {
    switch (state) {
    case RadRecord::State::Reserved: return "reserved";
    case RadRecord::State::Writing: return "writing";
    case RadRecord::State::Finished: return "finished";
    case RadRecord::State::Released: break;
    }
    return "released";
}

// --- RadNumbers ---

bool RadNumbers::Add(long first, long last, std::string& error) {
    // Checks the bounds of this one range only. Overlaps with ranges already added are found later
    // by Normalise.
    if (first < kMin || last > kMax || first > last) {
        error = std::to_string(first) + "-" + std::to_string(last) + ": RAD numbers run from " +
                std::to_string(kMin) + " to " + std::to_string(kMax) + ", the first not above the last";
        return false;
    }
    ranges_.emplace_back(first, last);
    return true;
}

// A text without a dash is a range of one: "150" becomes 150-150, the comma expression copying
// first into last. The split is at the first dash, so "-5" has an empty first half and is refused.
bool RadNumbers::AddRange(const std::string& text, std::string& error) {
    const std::size_t dash = text.find('-');
    long first = 0, last = 0;
    const bool ok = dash == std::string::npos
                        ? ParseNumber(text, first) && ((last = first), true)
                        : ParseNumber(std::string_view(text).substr(0, dash), first) &&
                              ParseNumber(std::string_view(text).substr(dash + 1), last);
    if (!ok) {
        error = "'" + text + "' is no range FIRST-LAST of RAD numbers";
        return false;
    }
    return Add(first, last, error);
}

bool RadNumbers::AddList(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    std::map<long, int> listed; // number -> its line
    while (std::getline(in, line)) {
        ++n;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        long rad = 0;
        std::string why;
        // A throwaway object, used to apply Add's limits to one number without touching ranges_.
        RadNumbers probe;
        if (!ParseNumber(line, rad) || !probe.Add(rad, rad, why)) {
            error = "line " + std::to_string(n) + ": '" + line + "' is no RAD number" +
                    (why.empty() ? "" : " (" + why + ")");
            return false;
        }
        const auto [it, added] = listed.emplace(rad, n);
        if (!added) {
            error = "line " + std::to_string(n) + ": RAD number " + std::to_string(rad) +
                    " is listed twice (also on line " + std::to_string(it->second) + ")";
            return false;
        }
    }
    for (const auto& [rad, lineNo] : listed)
        ranges_.emplace_back(rad, rad);
    return Normalise(error); // one range for each run of consecutive numbers
}

// Sorts the ranges, refuses any overlap and joins neighbours. 100-199 with 200-249 becomes
// 100-249, while 100-199 with 150-160 fails at 150. After sorting it is enough to compare each
// range with the last joined one.
bool RadNumbers::Normalise(std::string& error) {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<long, long>> joined;
    for (const auto& r : ranges_) {
        if (!joined.empty() && r.first <= joined.back().second) {
            error = "RAD number " + std::to_string(r.first) + " is given twice";
            return false;
        }
        if (!joined.empty() && r.first == joined.back().second + 1)
            joined.back().second = r.second;
        else
            joined.push_back(r);
    }
    ranges_ = std::move(joined);
    return true;
}

// The span must lie within one stored range, so the ranges have to be normalised first: with 1-5
// and 6-10 still apart, 4-7 would not be found.
bool RadNumbers::ContainsRange(long first, long last) const {
    for (const auto& [f, l] : ranges_)
        if (first >= f && last <= l) return true;
    return false;
}

// Two ranges share numbers when the larger start is not above the smaller end: 10-20 and 15-30
// give 15. The lowest such number over all pairs is returned.
std::optional<long> RadNumbers::Overlap(const RadNumbers& other) const {
    std::optional<long> lowest;
    for (const auto& [f1, l1] : ranges_)
        for (const auto& [f2, l2] : other.ranges_) {
            const long f = std::max(f1, f2);
            if (f <= std::min(l1, l2) && (!lowest || f < *lowest)) lowest = f;
        }
    return lowest;
}

bool RadNumbers::Contains(long rad) const {
    for (const auto& [first, last] : ranges_)
        if (rad >= first && rad <= last) return true;
    return false;
}

// Both ends count, so 100-199 is 100 numbers. Overlapping ranges would be counted twice, which
// Normalise rules out.
std::uint64_t RadNumbers::Size() const {
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges_)
        n += static_cast<std::uint64_t>(last - first + 1);
    return n;
}

// --- RadJournal ---

namespace {

// An entry that is not a number makes get throw a JSON exception, which Parse catches and treats
// like any other unreadable line.
bool ReadRanges(const nlohmann::json& j, std::vector<std::pair<long, long>>& out) {
    if (!j.is_array()) return false;
    for (const auto& r : j) {
        if (!r.is_array() || r.size() != 2) return false;
        const long first = r[0].get<long>(), last = r[1].get<long>();
        if (first < RadNumbers::kMin || last > RadNumbers::kMax || first > last) return false;
        out.emplace_back(first, last);
    }
    return true;
}

} // namespace

// Replays the journal line by line, checking that each step is allowed by the ones before it.
// goodBytes ends just past the last accepted record, which tells Open where the valid part stops.
// When it returns false, records holds only what came before the bad line.
bool RadJournal::Parse(const std::string& text, std::map<std::string, RadRecord>& records,
                       std::size_t& goodBytes, std::string& error, std::string* batch,
                       std::vector<std::pair<long, long>>* ranges) {
    records.clear();
    if (batch) batch->clear();
    if (ranges) ranges->clear();
    // The reverse of records, kept during the replay so that a number claimed by a second serial
    // number is noticed.
    std::map<long, std::string> holder; // number -> serial number holding it
    goodBytes = 0;
    std::size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        ++lineNo;
        const std::size_t end = text.find('\n', pos);
        const bool complete = end != std::string::npos;
        const std::string line = text.substr(pos, complete ? end - pos : std::string::npos);
        const std::size_t next = complete ? end + 1 : text.size();
        const bool last = next >= text.size();
        RadRecord r;
        std::string op, name;
        std::vector<std::pair<long, long>> opRanges;
        bool ok = false;
        try {
            const nlohmann::json j = nlohmann::json::parse(line);
            op = j.at("op").get<std::string>();
            if (op == "batch" || op == "ranges") {
                if (op == "batch") name = j.at("name").get<std::string>();
                ok = ReadRanges(j.at("ranges"), opRanges) && (op == "ranges" || !name.empty());
            } else {
                r.serial = j.at("serial").get<std::string>();
                r.rad = j.at("rad").get<long>();
                if (j.contains("port")) r.port = j.at("port").get<std::string>();
                ok = !r.serial.empty() &&
                     (op == "reserve" || op == "writing" || op == "finish" || op == "release");
            }
        } catch (const nlohmann::json::exception&) {
            ok = false;
        }
        // A record and its line end are written together, so a last line without one is dropped
        // even if it parses. With 300 good bytes and 20 torn ones, goodBytes stays 300. An
        // unreadable line with more text after it cannot be a torn end and is reported as damage
        // below.
        if (!complete || (!ok && last)) return true; // torn while it was written: dropped
        if (!ok) {
            error = "line " + std::to_string(lineNo) + " is damaged";
            return false;
        }
        if (op == "batch" || op == "ranges") {
            // The batch record names the whole journal, so it may stand only on the first line;
            // "ranges" records may follow anywhere and add to its numbers.
            if (op == "batch" && lineNo != 1) {
                error = "line " + std::to_string(lineNo) + ": a second batch in one journal";
                return false;
            }
            if (op == "batch" && batch) *batch = name;
            if (ranges) ranges->insert(ranges->end(), opRanges.begin(), opRanges.end());
            goodBytes = next;
            pos = next;
            continue;
        }
        auto held = holder.find(r.rad);
        if (op == "reserve") {
            // The same serial number may reserve its number again, as Reserve does when a modem
            // moves to another port.
            if (held != holder.end() && held->second != r.serial) {
                error = "line " + std::to_string(lineNo) + ": RAD number " + std::to_string(r.rad) +
                        " reserved for " + r.serial + " is held by " + held->second;
                return false;
            }
            auto old = records.find(r.serial);
            const bool holds = old != records.end() && old->second.state != RadRecord::State::Released;
            if (holds && old->second.rad == r.rad && old->second.state != RadRecord::State::Reserved) {
                // Asked again for a modem that may hold the number or holds it for good
                // (earlier versions wrote this for a redo): its state stays.
            } else {
                // A modem may change to another number only while the old one is merely reserved.
                // Once writing has begun the old number may be in the modem, and freeing it could
                // put it into two modems.
                if (holds && old->second.rad != r.rad) {
                    if (old->second.state != RadRecord::State::Reserved) {
                        error = "line " + std::to_string(lineNo) + ": " + r.serial + " reserved " +
                                std::to_string(r.rad) + " while it may hold " +
                                std::to_string(old->second.rad);
                        return false;
                    }
                    holder.erase(old->second.rad);
                }
                r.state = RadRecord::State::Reserved;
                holder[r.rad] = r.serial;
                records[r.serial] = r;
            }
        } else {
            auto it = records.find(r.serial);
            // Writing, finish and release need a live reservation of exactly this number, so a
            // record out of order stops the replay instead of corrupting the state.
            if (it == records.end() || it->second.rad != r.rad ||
                it->second.state == RadRecord::State::Released) {
                error = "line " + std::to_string(lineNo) + ": " + op + " of RAD number " +
                        std::to_string(r.rad) + " that " + r.serial + " does not hold";
                return false;
            }
            if (op == "writing") {
                // Moves forward only: a finished modem that is written again stays finished.
                if (it->second.state == RadRecord::State::Reserved) it->second.state = RadRecord::State::Writing;
                if (!r.port.empty()) it->second.port = r.port;
            } else if (op == "finish") {
                it->second.state = RadRecord::State::Finished;
                if (!r.port.empty()) it->second.port = r.port;
            } else {
                // The record stays under its serial number as Released, while the number leaves
                // holder and may be reserved by another modem.
                it->second.state = RadRecord::State::Released;
                holder.erase(r.rad);
            }
        }
        goodBytes = next;
        pos = next;
    }
    return true;
}

// Loads the journal, settles which numbers the batch has, and rebuilds the held set. A missing
// file counts as an empty journal, so a caller that expects an existing one must check first, as
// Start does.
bool RadJournal::Open(const std::string& folder, bool releaseUnfinished, std::string& error) {
    folder_ = folder;
    const std::string path = folder + "/" + kFileName;
    std::string text;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        const auto size = std::filesystem::file_size(path, ec);
        if (ec || size > kMaxJournalBytes) {
            error = path + ": " + (ec ? ec.message() : std::string("too large for a journal"));
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        // An empty file sets the fail bit on s and not on in, so it passes here as an empty text.
        if (!in && !in.eof()) {
            error = path + ": cannot be read";
            return false;
        }
        text = s.str();
    }
    std::size_t good = 0;
    std::string why;
    std::vector<std::pair<long, long>> batchRanges;
    if (!Parse(text, bySerial_, good, why, &batchName_, &batchRanges)) {
        error = path + ": " + why;
        return false;
    }
    // good is 0 when the file holds nothing but a torn first record, so a new batch can still
    // start in that folder.
    if (newBatch_ && (good > 0 || !bySerial_.empty())) {
        error = path + " holds " + (batchName_.empty() ? "an earlier batch" : "batch " + batchName_) +
                " already: a new batch goes into a folder of its own";
        return false;
    }
    if (newBatch_ && numbers_.Empty()) {
        error = "a new batch needs its RAD numbers (--rad-range or --rad-list)";
        return false;
    }
    if (!numbers_.Normalise(error)) return false;
    tornBytes_ = text.size() - good;
    // The length of the accepted records is passed, not the size just read; the two differ by the
    // torn tail.
    if (!file_.Open(path, static_cast<std::int64_t>(good), error)) return false;
    // The batch record is written before any reservation, which makes it the first line that Parse
    // requires.
    if (newBatch_) {
        nlohmann::json j;
        j["op"] = "batch";
        j["name"] = *newBatch_;
        j["ranges"] = numbers_.Ranges();
        j["time"] = UtcTimeText();
        if (!file_.Append(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", why)) {
            error = path + ": " + why;
            return false;
        }
        batchName_ = *newBatch_;
        batchRanges = numbers_.Ranges();
        // Without this, opening the same object again would be refused, since the journal now
        // holds the batch.
        newBatch_.reset();
    } else if (!batchName_.empty()) {
        // The batch's own numbers, and those given now that it does not have yet.
        RadNumbers have;
        for (const auto& [first, last] : batchRanges)
            if (!have.Add(first, last, why)) return false;
        if (!have.Normalise(why)) {
            error = path + ": " + why;
            return false;
        }
        std::vector<std::pair<long, long>> added;
        // Ranges wholly inside the batch are skipped, so a restart may repeat its arguments. For a
        // batch of 100-199, giving 150-160 adds nothing, 200-249 is added, and 190-210 is refused
        // at 190.
        for (const auto& [first, last] : numbers_.Ranges())
            if (!have.ContainsRange(first, last)) added.emplace_back(first, last);
        if (!added.empty()) {
            for (const auto& [first, last] : added)
                for (long rad = first; rad <= last; ++rad)
                    if (have.Contains(rad)) {
                        error = "RAD number " + std::to_string(rad) + " is the batch's already: a range added to "
                                "batch " + batchName_ + " holds only new numbers";
                        return false;
                    }
            // The new ranges reach the journal before any number is given from them; otherwise a
            // restart would not know them as the batch's.
            if (!AppendRanges("ranges", added, error)) return false;
            for (const auto& [first, last] : added)
                have.Add(first, last, why);
            have.Normalise(why);
        }
        numbers_ = have;
    }
    held_.clear();
    unfinishedAtOpen_.clear();
    for (const auto& [serial, r] : bySerial_) {
        // Finished numbers count as held too, so NextFree passes over them for good.
        if (r.state != RadRecord::State::Released) held_.insert(r.rad);
        if (r.state == RadRecord::State::Reserved || r.state == RadRecord::State::Writing)
            unfinishedAtOpen_.push_back(r);
    }
    if (releaseUnfinished) {
        // Only what went to no modem: a writing number may be in the modem.
        for (const RadRecord& r : unfinishedAtOpen_) {
            if (r.state != RadRecord::State::Reserved) continue;
            if (!Append("release", r, error)) return false;
            // Changes the map but not the copy in unfinishedAtOpen_, which Start still reads for
            // its notes.
            bySerial_[r.serial].state = RadRecord::State::Released;
            held_.erase(r.rad);
        }
    }
    return true;
}

bool RadJournal::AppendRanges(const std::string& op, const std::vector<std::pair<long, long>>& ranges,
                              std::string& error) {
    nlohmann::json j;
    j["op"] = op;
    j["ranges"] = ranges;
    j["time"] = UtcTimeText();
    std::string why;
    if (!file_.Append(j.dump() + "\n", why)) {
        error = std::string(kFileName) + ": " + why;
        return false;
    }
    return true;
}

// Adds one record to the file and leaves memory alone. Callers update bySerial_ and held_ only
// after it returns true, so the state in memory does not run ahead of the file.
bool RadJournal::Append(const std::string& op, const RadRecord& r, std::string& error) {
    nlohmann::json j;
    j["op"] = op;
    j["serial"] = r.serial;
    j["rad"] = r.rad;
    // A release record has no port; on replay the modem keeps the port from its earlier record.
    if (op != "release") j["port"] = r.port;
    j["time"] = UtcTimeText();
    // Text that is not UTF-8 (a serial number is bytes from the modem) is replaced,
    // not refused: the record must be written.
    std::string error2;
    if (!file_.Append(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", error2)) {
        error = std::string(RadJournal::kFileName) + ": " + error2;
        return false;
    }
    return true;
}

// Returns a copy, and released records are found as well, so callers must look at the state before
// relying on the number.
std::optional<RadRecord> RadJournal::Find(const std::string& serial) const {
    const auto it = bySerial_.find(serial);
    if (it == bySerial_.end()) return std::nullopt;
    return it->second;
}

// Gives the lowest number that is not held: with 100-105 and 100, 101 and 103 held, it is 102. A
// released number therefore comes round again.
std::optional<long> RadJournal::NextFree() const {
    for (const auto& [first, last] : numbers_.Ranges())
        for (long rad = first; rad <= last; ++rad)
            if (!held_.count(rad)) return rad;
    return std::nullopt;
}

// Gives a modem the number it already holds, or the lowest free one. A modem whose number was
// released is treated as new and may get a different one. Nothing is held if the journal cannot be
// written.
std::optional<long> RadJournal::Reserve(const std::string& serial, const std::string& port,
                                        std::string& error) {
    RadRecord r;
    r.serial = serial;
    r.port = port;
    const auto it = bySerial_.find(serial);
    if (it != bySerial_.end() && it->second.state != RadRecord::State::Released) {
        // The modem keeps its number; one that may hold it or is finished keeps its
        // state too (a redo does not make a finished number unfinished).
        r.rad = it->second.rad;
        // A modem that is only reserved but now sits on another port falls through, so its
        // reservation is written again with the new port and the same number.
        if (it->second.state != RadRecord::State::Reserved || it->second.port == port) return r.rad;
    } else {
        const std::optional<long> rad = NextFree();
        if (!rad) {
            error = kNoRadLeft;
            return std::nullopt;
        }
        r.rad = *rad;
    }
    if (!Append("reserve", r, error)) return std::nullopt;
    r.state = RadRecord::State::Reserved;
    bySerial_[serial] = r;
    held_.insert(r.rad);
    return r.rad;
}

// Has to succeed before the configuration goes into the modem. From then on the number is taken as
// possibly in the modem, so neither a restart with releaseUnfinished nor a plain Release frees it.
bool RadJournal::Writing(const std::string& serial, long rad, const std::string& port, std::string& error) {
    auto it = bySerial_.find(serial);
    if (it == bySerial_.end() || it->second.state == RadRecord::State::Released || it->second.rad != rad) {
        error = serial + " holds no reservation of RAD number " + std::to_string(rad);
        return false;
    }
    // A repeat, or a redo of a finished modem, adds no record and leaves the stored port
    // unchanged.
    if (it->second.state != RadRecord::State::Reserved) return true;
    RadRecord r = it->second;
    r.port = port;
    if (!Append("writing", r, error)) return false;
    it->second.state = RadRecord::State::Writing;
    it->second.port = port;
    return true;
}

// What happens depends on the state: Reserved is released at once, Writing needs modemCleared, and
// Finished is refused even with it.
bool RadJournal::Release(const std::string& serial, bool modemCleared, std::string& error) {
    auto it = bySerial_.find(serial);
    if (it == bySerial_.end() || it->second.state == RadRecord::State::Released) {
        error = serial + " holds no RAD number in " + Where();
        return false;
    }
    const RadRecord& r = it->second;
    if (r.state == RadRecord::State::Finished) {
        error = serial + " is finished with RAD number " + std::to_string(r.rad) +
                ": a finished modem keeps its number for good";
        return false;
    }
    if (r.state == RadRecord::State::Writing && !modemCleared) {
        error = "modem " + serial + " may hold RAD number " + std::to_string(r.rad) +
                " (its configuration was being written on " + r.port +
                "): put it on the line again to finish it, or clear the modem and confirm with "
                "--release " + serial + " --modem-cleared";
        return false;
    }
    if (!Append("release", r, error)) return false;
    held_.erase(r.rad);
    it->second.state = RadRecord::State::Released;
    return true;
}

// Accepts any live reservation, whether or not Writing was recorded. Finishing again on the same
// port writes nothing; on another port a new record is added so that the journal names the latest
// one.
bool RadJournal::Finish(const std::string& serial, const std::string& port, std::string& error) {
    auto it = bySerial_.find(serial);
    if (it == bySerial_.end() || it->second.state == RadRecord::State::Released) {
        error = serial + " holds no RAD number";
        return false;
    }
    if (it->second.state == RadRecord::State::Finished && it->second.port == port) return true;
    RadRecord r = it->second;
    r.port = port;
    if (!Append("finish", r, error)) return false;
    it->second.state = RadRecord::State::Finished;
    it->second.port = port;
    return true;
}

bool RadJournal::Exists(const std::string& folder, std::string& error) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(folder) / kFileName, ec)) return true;
    error = "no RAD journal in " + std::filesystem::absolute(folder, ec).lexically_normal().string() +
            ": give the folder of the batch's journal, or start a new batch there with --new-batch NAME";
    return false;
}

// Exists is checked first because Open would take a missing journal as empty and treat every
// number as free, including those already in modems. Notes are added only once the journal is open
// and has numbers.
bool RadJournal::Start(const std::string& folder, bool releaseUnfinished, std::vector<std::string>& notes,
                       std::string& error) {
    if (!newBatch_ && !Exists(folder, error)) return false;
    if (!Open(folder, releaseUnfinished, error)) return false;
    if (numbers_.Empty()) {
        error = "give the RAD numbers with --rad-range or --rad-list (" + Where() +
                " is of an earlier version and names none)";
        return false;
    }
    if (tornBytes_)
        notes.push_back("the journal's last record was torn (" + std::to_string(tornBytes_) +
                        " bytes dropped): it was never acted on");
    // The list was filled before any release, so it includes reservations that Open has just given
    // back; releaseUnfinished decides how they are worded.
    for (const RadRecord& r : unfinishedAtOpen_) {
        if (r.state == RadRecord::State::Writing)
            notes.push_back("kept: RAD number " + std::to_string(r.rad) + " written into " + r.serial + " on " +
                            r.port + " (the modem may hold it): put the modem on again, or --release " +
                            r.serial + " --modem-cleared once it holds it no more");
        else
            notes.push_back(std::string(releaseUnfinished ? "released" : "kept") + ": RAD number " +
                            std::to_string(r.rad) + " reserved for " + r.serial + " on " + r.port +
                            (releaseUnfinished ? " (nothing was written to it)" : " (nothing was written to it yet)"));
    }
    return true;
}

// A serial number that is not known is no failure: record is then empty and the result still true.
bool RadJournal::Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string&) {
    record = Find(serial);
    return true;
}

// Finishes the reservation behind a "done" row; other rows pass unchanged. A number that does not
// match the modem's reservation turns the row itself into "failed" and still returns true, so
// false means that the journal could not be written.
bool RadJournal::Record(LineRow& row, long, std::string& error) {
    // The rows themselves go into the line folder's report.
    if (row.result != "done") return true;
    const std::optional<RadRecord> r = Find(row.serial);
    if (!r || r->rad != row.newRad || r->state == RadRecord::State::Released) {
        row.result = "failed";
        row.error = "the journal holds no reservation of this number for the modem";
        return true;
    }
    return Finish(row.serial, row.port, error);
}

// Held numbers outside the current ranges are left out, as a journal without a batch record may
// hold some. With 100-109 given and 100, 101 and 250 held, 8 are free.
std::uint64_t RadJournal::FreeCount() {
    std::uint64_t n = numbers_.Size();
    std::uint64_t heldHere = 0;
    for (long rad : held_)
        if (numbers_.Contains(rad)) ++heldHere;
    return n > heldHere ? n - heldHere : 0;
}

// One record for each serial number in its latest state, in order of serial number and with
// released ones included.
std::vector<RadRecord> RadJournal::Records() const {
    std::vector<RadRecord> out;
    for (const auto& [serial, r] : bySerial_)
        out.push_back(r);
    return out;
}
