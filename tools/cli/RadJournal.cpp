/*
 * Gives RAD numbers to modems from the ranges of a run and records each step as a JSON line in an
 * append-only file. Open replays the file through Parse into bySerial_ and derives held_, the set
 * of numbers that NextFree skips. Reserve and Finish write through Append first and change memory
 * only when that succeeded, so memory does not run ahead of the file. Open or Start must succeed
 * before either is called. A serial number goes from reserved to finished or released, and a new
 * reservation starts it again.
 */
#include "RadJournal.h"

#include "LineReport.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A journal is small (a few lines a modem); anything far larger is not ours.
constexpr std::uintmax_t kMaxJournalBytes = 256u << 20;

// Takes a decimal number with blanks around it and nothing else: from_chars stops at the first
// other character, so "100001x" fails the end test, and a number too large for long fails the
// error test. `out` counts only when this returns true.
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

// --- RadNumbers ---

bool RadNumbers::Add(long first, long last, std::string& error) {
    // Both ends belong to the range, so a single number has first equal to last. Ranges that
    // overlap earlier ones are let in; NextFree still gives no number twice, since it skips held
    // ones wherever they turn up.
    if (first < kMin || last > kMax || first > last) {
        error = std::to_string(first) + "-" + std::to_string(last) + ": RAD numbers run from " +
                std::to_string(kMin) + " to " + std::to_string(kMax) + ", the first not above the last";
        return false;
    }
    ranges_.emplace_back(first, last);
    return true;
}

bool RadNumbers::AddRange(const std::string& text, std::string& error) {
    // The first dash splits the text, so "-5" has an empty first part and is refused rather than
    // read as a negative number. Without a dash the one number becomes both ends.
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
    while (std::getline(in, line)) {
        ++n;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        long rad = 0;
        std::string why;
        // `why` stays empty when the text is no number at all and carries Add's reason when the
        // number is out of range. The lines before the wrong one have already been added by then.
        if (!ParseNumber(line, rad) || !Add(rad, rad, why)) {
            error = "line " + std::to_string(n) + ": '" + line + "' is no RAD number" +
                    (why.empty() ? "" : " (" + why + ")");
            return false;
        }
    }
    return true;
}

bool RadNumbers::Contains(long rad) const {
    for (const auto& [first, last] : ranges_)
        if (rad >= first && rad <= last) return true;
    return false;
}

std::uint64_t RadNumbers::Size() const {
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges_)
        n += static_cast<std::uint64_t>(last - first + 1);
    return n;
}

// --- RadJournal ---

bool RadJournal::Parse(const std::string& text, std::map<std::string, RadRecord>& records,
                       std::size_t& goodBytes, std::string& error) {
    records.clear();
    // The reverse view of the records, for numbers in use only. It finds a number held by two
    // modems without a search through all records.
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
        std::string op;
        bool ok = false;
        try {
            const nlohmann::json j = nlohmann::json::parse(line);
            op = j.at("op").get<std::string>();
            r.serial = j.at("serial").get<std::string>();
            r.rad = j.at("rad").get<long>();
            if (j.contains("port")) r.port = j.at("port").get<std::string>();
            ok = !r.serial.empty() && (op == "reserve" || op == "finish" || op == "release");
        } catch (const nlohmann::json::exception&) {
            ok = false;
        }
        // A record counts only with its line break, even if its JSON reads, because Append writes
        // the two together. goodBytes stays at the end of the line before: after two good lines of
        // 90 bytes and 30 bytes of a third it is 180.
        if (!complete || (!ok && last)) return true; // torn while it was written: dropped
        if (!ok) {
            error = "line " + std::to_string(lineNo) + " is damaged";
            return false;
        }
        auto held = holder.find(r.rad);
        if (op == "reserve") {
            if (held != holder.end() && held->second != r.serial) {
                error = "line " + std::to_string(lineNo) + ": RAD number " + std::to_string(r.rad) +
                        " reserved for " + r.serial + " is held by " + held->second;
                return false;
            }
            // A serial number that reserves a different number gives up its old one, which another
            // modem may then hold.
            auto old = records.find(r.serial);
            if (old != records.end() && old->second.state != RadRecord::State::Released &&
                old->second.rad != r.rad)
                holder.erase(old->second.rad);
            r.state = RadRecord::State::Reserved;
            holder[r.rad] = r.serial;
            records[r.serial] = r;
        } else {
            auto it = records.find(r.serial);
            // Only the number this serial number holds now can be finished or released. A second
            // finish is accepted and changes the port at most, so calling Finish twice for a modem
            // does not spoil the journal.
            if (it == records.end() || it->second.rad != r.rad ||
                it->second.state == RadRecord::State::Released) {
                error = "line " + std::to_string(lineNo) + ": " + op + " of RAD number " +
                        std::to_string(r.rad) + " that " + r.serial + " does not hold";
                return false;
            }
            if (op == "finish") {
                it->second.state = RadRecord::State::Finished;
                if (!r.port.empty()) it->second.port = r.port;
            } else {
                it->second.state = RadRecord::State::Released;
                holder.erase(r.rad);
            }
        }
        goodBytes = next;
        pos = next;
    }
    return true;
}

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
        if (!in && !in.eof()) {
            error = path + ": cannot be read";
            return false;
        }
        text = s.str();
    }
    std::size_t good = 0;
    std::string why;
    // A missing or empty file leaves the text empty, which reads as a pool with no records.
    if (!Parse(text, bySerial_, good, why)) {
        error = path + ": " + why;
        return false;
    }
    tornBytes_ = text.size() - good;
    // The length of the good part goes along, so that new records follow the last good line and
    // not a torn one.
    if (!file_.Open(path, static_cast<std::int64_t>(good), error)) return false;
    held_.clear();
    unfinishedAtOpen_.clear();
    for (const auto& [serial, r] : bySerial_) {
        if (r.state != RadRecord::State::Released) held_.insert(r.rad);
        if (r.state == RadRecord::State::Reserved) unfinishedAtOpen_.push_back(r);
    }
    if (releaseUnfinished) {
        // The list stays as it was found, since Start names these reservations afterwards. Each
        // one is released in the file before it is in memory, so a failure half way leaves the two
        // in step.
        for (const RadRecord& r : unfinishedAtOpen_) {
            if (!Append("release", r, error)) return false;
            bySerial_[r.serial].state = RadRecord::State::Released;
            held_.erase(r.rad);
        }
    }
    return true;
}

// Writes one record as one line: dump without an indent puts no line breaks between the fields and
// escapes those inside strings, and Parse relies on that to split the text. Updating bySerial_ and
// held_ is left to the caller, after success.
bool RadJournal::Append(const std::string& op, const RadRecord& r, std::string& error) {
    nlohmann::json j;
    j["op"] = op;
    j["serial"] = r.serial;
    j["rad"] = r.rad;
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

std::optional<RadRecord> RadJournal::Find(const std::string& serial) const {
    const auto it = bySerial_.find(serial);
    if (it == bySerial_.end()) return std::nullopt;
    return it->second;
}

std::optional<long> RadJournal::NextFree() const {
    // Walks the ranges in the order they were given and takes the first number not held, so
    // released numbers come round again. With 100000 to 100002 given and 100000 and 100002 held,
    // it returns 100001.
    for (const auto& [first, last] : numbers_.Ranges())
        for (long rad = first; rad <= last; ++rad)
            if (!held_.count(rad)) return rad;
    return std::nullopt;
}

std::optional<long> RadJournal::Reserve(const std::string& serial, const std::string& port,
                                        std::string& error) {
    RadRecord r;
    r.serial = serial;
    r.port = port;
    const auto it = bySerial_.find(serial);
    if (it != bySerial_.end() && it->second.state != RadRecord::State::Released) {
        // Kept even when it lies outside this run's ranges. Asking again for the same port needs
        // no new record. A new port or a finished modem gets a fresh "reserve" record, so a
        // repeated download that breaks off counts as unfinished at the next Open.
        r.rad = it->second.rad;
        // The modem keeps its number; a finished one is being done again.
        if (it->second.state == RadRecord::State::Reserved && it->second.port == port) return r.rad;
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

bool RadJournal::Finish(const std::string& serial, const std::string& port, std::string& error) {
    auto it = bySerial_.find(serial);
    if (it == bySerial_.end() || it->second.state == RadRecord::State::Released) {
        error = serial + " holds no RAD number";
        return false;
    }
    // Works on a copy, so the map still shows the old state and port if the write fails.
    RadRecord r = it->second;
    r.port = port;
    if (!Append("finish", r, error)) return false;
    it->second.state = RadRecord::State::Finished;
    it->second.port = port;
    return true;
}

bool RadJournal::Start(const std::string& folder, bool releaseUnfinished, std::vector<std::string>& notes,
                       std::string& error) {
    if (!Open(folder, releaseUnfinished, error)) return false;
    if (tornBytes_)
        notes.push_back("the journal's last record was torn (" + std::to_string(tornBytes_) +
                        " bytes dropped): it was never acted on");
    for (const RadRecord& r : unfinishedAtOpen_)
        notes.push_back(std::string(releaseUnfinished ? "released" : "kept") + ": RAD number " +
                        std::to_string(r.rad) + " reserved for " + r.serial + " on " + r.port +
                        (releaseUnfinished ? "" : " (its download did not finish)"));
    return true;
}

// A released record is returned as well, so the caller has to look at its state before taking the
// number as held.
bool RadJournal::Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string&) {
    record = Find(serial);
    return true;
}

bool RadJournal::Record(LineRow& row, long, std::string& error) {
    // The rows themselves go into the line folder's report.
    if (row.result != "done") return true;
    // A number that is not the modem's makes the row a failure but still returns true, as the
    // journal itself did not fail. A row with another result than "done" has returned above and
    // leaves its reservation unfinished.
    const std::optional<RadRecord> r = Find(row.serial);
    if (!r || r->rad != row.newRad || r->state == RadRecord::State::Released) {
        row.result = "failed";
        row.error = "the journal holds no reservation of this number for the modem";
        return true;
    }
    return Finish(row.serial, row.port, error);
}

std::uint64_t RadJournal::FreeCount() {
    std::uint64_t n = numbers_.Size();
    std::uint64_t heldHere = 0;
    // Only held numbers within this run's ranges are taken off: with 100000 to 100009 given and
    // 100003 and 200000 held, 10 - 1 = 9 are free.
    for (long rad : held_)
        if (numbers_.Contains(rad)) ++heldHere;
    return n > heldHere ? n - heldHere : 0;
}

std::vector<RadRecord> RadJournal::Records() const {
    std::vector<RadRecord> out;
    for (const auto& [serial, r] : bySerial_)
        out.push_back(r);
    return out;
}
