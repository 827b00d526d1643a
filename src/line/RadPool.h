#pragma once
// The RAD numbers of a production line: which numbers may be given out, and which
// modem (by serial number) holds which one. A RAD number is a modem's radio address
// in its network and must never go to two modems, whatever happens to the program:
// a pool records each reservation durably before the number is written into a
// modem. RadJournal keeps the pool in a file of the line folder; a pool shared by
// several stations can stand behind the same interface.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The numbers a batch may give out: ranges, in the order they are used.
class RadNumbers {
public:
    static constexpr long kMin = 100000;   // the smallest RAD number a modem takes
    static constexpr long kMax = 16777215; // the largest

    // "FIRST-LAST" (a single number is a range of one). False with the reason.
    bool AddRange(const std::string& text, std::string& error);
    // One number a line; blank lines and lines from '#' on are skipped. False with
    // the reason (the line that is wrong).
    // The list's numbers are sorted and joined into ranges; a number listed twice is
    // refused.
    bool AddList(const std::string& text, std::string& error);
    // The ranges sorted and joined where they touch; false (naming the first such
    // number) when a number is given twice.
    bool Normalise(std::string& error);
    bool Empty() const { return ranges_.empty(); }
    bool Contains(long rad) const;
    // Whether every number of FIRST..LAST is here.
    bool ContainsRange(long first, long last) const;
    // The lowest number both hold, if any.
    std::optional<long> Overlap(const RadNumbers& other) const;
    // Numbers in all (each counted once after Normalise).
    std::uint64_t Size() const;
    const std::vector<std::pair<long, long>>& Ranges() const { return ranges_; }
    bool Add(long first, long last, std::string& error);

private:
    std::vector<std::pair<long, long>> ranges_;
};

// What the modem may hold of its number:
// - Reserved: the number is the modem's, but nothing with it has gone to the modem
//   yet; given back with --release-unfinished;
// - Writing: recorded before the first byte of a configuration with that number
//   went out: the modem may hold it, so it comes back only by name, once the user
//   says the modem does not (RadPool::Release);
// - Finished: read back from the modem and checked; it never comes back, also not
//   when a redo of the modem fails;
// - Released: given back; the serial number holds none.
struct RadRecord {
    enum class State { Reserved, Writing, Finished, Released };
    std::string serial;
    long rad = 0;
    std::string port; // where it was last handed out
    State state = State::Reserved;
};

struct LineRow;

// The pool as the line uses it. RadJournal keeps it in a file of the line folder;
// ServerRadPool on a database server that several stations share. A journal's
// failures are for good (the disk); a server's may pass (the server is out of
// reach for a while): then nothing was recorded, FailurePasses() says so, and the
// line asks again later.
class RadPool {
public:
    virtual ~RadPool() = default;
    // Makes the pool ready for a line run on `folder`. releaseUnfinished:
    // reservations of modems whose download did not finish are given back first.
    // `notes` gets what the operator should know (records dropped, kept, released).
    virtual bool Start(const std::string& folder, bool releaseUnfinished, std::vector<std::string>& notes,
                       std::string& error) = 0;
    // Makes the pool ready to be asked what it holds (Lookup) and nothing else: no
    // lock, no number added, nothing changed; for reading a batch delivered earlier.
    virtual bool OpenToRead(const std::string& folder, std::string& error) {
        std::vector<std::string> notes;
        return Start(folder, false, notes, error);
    }
    // What the pool holds for a serial number (its last record), if anything.
    // False with the reason when the pool cannot be asked.
    virtual bool Lookup(const std::string& serial, std::optional<RadRecord>& record, std::string& error) = 0;
    // The number for a modem: the one it holds already (reserved or finished), else
    // the next free one. Recorded durably before it returns; nullopt with the reason
    // in `error` when no number is left or the record cannot be made safe.
    virtual std::optional<long> Reserve(const std::string& serial, const std::string& port,
                                        std::string& error) = 0;
    // Records, durably, that a configuration with the modem's number is about to go
    // to it (Reserved becomes Writing; Writing and Finished stay). False with the
    // reason; then nothing may be sent to the modem.
    virtual bool Writing(const std::string& serial, long rad, const std::string& port, std::string& error) = 0;
    // Gives back the number of one serial number by name. A reserved number comes
    // back at once; a writing one only with modemCleared (the user says the modem
    // does not hold it, or holds it no more); a finished one never. False with the
    // reason (what the modem may hold, and what to do).
    virtual bool Release(const std::string& serial, bool modemCleared, std::string& error) = 0;
    // Records a modem's result. A "done" row also makes the row's number the
    // modem's for good; when the pool holds no reservation of that number for the
    // modem, the row is turned into a failure with the reason. `sequence` tells the
    // rows of a run apart (a row asked again after a failure that passed is
    // recorded once). False with the reason when nothing could be recorded.
    virtual bool Record(LineRow& row, long sequence, std::string& error) = 0;
    // Numbers of the batch not held by any modem.
    virtual std::uint64_t FreeCount() = 0;
    // Whether the last failure passes (the line waits and asks again) or is for good.
    virtual bool FailurePasses() const { return false; }
    // Where the pool is, for the operator (no secret in it).
    virtual std::string Where() const = 0;
};

// A state as the journal and the pool write it.
const char* StateName(RadRecord::State state);

// The journal's text for a "no number left" failure.
inline constexpr const char* kNoRadLeft = "no RAD number left";
