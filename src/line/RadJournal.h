#pragma once
// The RAD pool of a line folder, kept in an append-only journal ("rad-journal"),
// one JSON object a line:
//
//   {"op":"batch","name":"B-2027-01","ranges":[[100000,100999]],"time":"2026-12-14T14:00:02Z"}
//   {"op":"ranges","ranges":[[101000,101099]],"time":"..."}
//   {"op":"reserve","serial":"012/34/567890","rad":100001,"port":"COM1","time":"2026-12-14T14:03:11Z"}
//   {"op":"writing","serial":"012/34/567890","rad":100001,"port":"COM1","time":"..."}
//   {"op":"finish","serial":"012/34/567890","rad":100001,"port":"COM1","time":"..."}
//   {"op":"release","serial":"012/34/567890","rad":100001,"time":"..."}
//
// The first record names the batch and its ranges ("batch", made by --new-batch);
// "ranges" adds numbers to it. Journals of earlier versions have neither (and no
// "writing"): they are read as they are, with the ranges of the command line.
//
// Every record is on the disk before the call that makes it returns, so a number
// is in the journal before any modem holds it. Reading rules after a crash:
// - a last line without its line end, or one that does not read as a record, was
//   torn by a power loss or a kill while it was written: it is dropped (cut off the
//   file) and was never acted on;
// - any other line that does not read, or a number held by two serial numbers, is
//   damage: the journal is refused rather than guessed at;
// - a reservation without "writing" stays the modem's until the user releases the
//   unfinished reservations; a "writing" one (the modem may hold the number) only
//   by name, once the user says the modem does not hold it;
// - "finish" is for good: a later "reserve" of the same number (a redo, as earlier
//   versions wrote it) leaves the number finished;
// - "release" gives the number back and the serial number holds none.
#include "line/RadPool.h"
#include "platform/LineFiles.h"

#include <map>
#include <optional>
#include <set>
#include <string>

class RadJournal : public RadPool {
public:
    static constexpr const char* kFileName = "rad-journal";

    // numbers: what this run may give out (added to the batch's own).
    explicit RadJournal(RadNumbers numbers) : numbers_(std::move(numbers)) {}

    // Start makes the journal of a new batch of this name (with the numbers given);
    // without it, a folder without a journal is refused.
    void SetNewBatch(std::string name) { newBatch_ = std::move(name); }
    // The batch's name ("" for a journal of an earlier version) and its numbers as
    // the journal has them (after Open).
    const std::string& BatchName() const { return batchName_; }
    const RadNumbers& Numbers() const { return numbers_; }

    // Reads the journal of the folder (made when missing, with the batch record when
    // SetNewBatch was called) and opens it for appending. releaseUnfinished: the
    // reservations that went to no modem yet are released (recorded). False with the
    // reason in `error`.
    bool Open(const std::string& folder, bool releaseUnfinished, std::string& error);

    // What was dropped as torn at the end when it was read (0: nothing).
    std::size_t TornBytes() const { return tornBytes_; }
    // Reservations found unfinished (reserved or writing) when it was read, before
    // any release.
    std::vector<RadRecord> Unfinished() const { return unfinishedAtOpen_; }

    std::optional<RadRecord> Find(const std::string& serial) const;
    // The modem holds its number for good (its download finished and was checked).
    bool Finish(const std::string& serial, const std::string& port, std::string& error);
    // Every serial number's record.
    std::vector<RadRecord> Records() const;

    // Whether `folder` holds a journal; false with the error a line started there
    // without --new-batch gives (naming the folder's absolute path).
    static bool Exists(const std::string& folder, std::string& error);

    bool Start(const std::string& folder, bool releaseUnfinished, std::vector<std::string>& notes,
               std::string& error) override;
    bool Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string& error) override;
    std::optional<long> Reserve(const std::string& serial, const std::string& port,
                                std::string& error) override;
    bool Writing(const std::string& serial, long rad, const std::string& port, std::string& error) override;
    bool Release(const std::string& serial, bool modemCleared, std::string& error) override;
    bool Record(LineRow& row, long sequence, std::string& error) override;
    std::uint64_t FreeCount() override;
    std::string Where() const override { return folder_ + "/" + kFileName; }

    // Reads journal text into records; the bytes of the good part in `goodBytes`
    // (what follows is torn). False with the reason when the text is damaged.
    // `ranges` gets the batch's ranges and `batch` its name, when the text has them.
    static bool Parse(const std::string& text, std::map<std::string, RadRecord>& records,
                      std::size_t& goodBytes, std::string& error, std::string* batch = nullptr,
                      std::vector<std::pair<long, long>>* ranges = nullptr);

private:
    bool Append(const std::string& op, const RadRecord& r, std::string& error);
    bool AppendRanges(const std::string& op, const std::vector<std::pair<long, long>>& ranges,
                      std::string& error);
    std::optional<long> NextFree() const;

    RadNumbers numbers_;
    std::optional<std::string> newBatch_;
    std::string batchName_;
    std::string folder_;
    platform::DurableAppendFile file_;
    std::map<std::string, RadRecord> bySerial_;
    std::set<long> held_; // numbers reserved or finished
    std::size_t tornBytes_ = 0;
    std::vector<RadRecord> unfinishedAtOpen_;
};

// The time now as ISO 8601 in UTC ("2026-12-14T14:03:11Z").
std::string UtcTimeText();
