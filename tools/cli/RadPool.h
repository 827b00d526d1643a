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
    bool AddList(const std::string& text, std::string& error);
    bool Empty() const { return ranges_.empty(); }
    bool Contains(long rad) const;
    // Numbers in all (counting each range once; overlaps counted twice).
    std::uint64_t Size() const;
    const std::vector<std::pair<long, long>>& Ranges() const { return ranges_; }

private:
    bool Add(long first, long last, std::string& error);
    std::vector<std::pair<long, long>> ranges_;
};

struct RadRecord {
    enum class State { Reserved, Finished, Released };
    std::string serial;
    long rad = 0;
    std::string port; // where it was last handed out
    State state = State::Reserved;
};

class RadPool {
public:
    virtual ~RadPool() = default;
    // What the pool holds for a serial number (its last record), if anything.
    virtual std::optional<RadRecord> Find(const std::string& serial) const = 0;
    // The number for a modem: the one it holds already (reserved or finished), else
    // the next free one. Recorded durably before it returns; nullopt with the reason
    // in `error` when no number is left or the record cannot be made safe.
    virtual std::optional<long> Reserve(const std::string& serial, const std::string& port,
                                        std::string& error) = 0;
    // The modem holds its number for good (its download finished and was checked).
    virtual bool Finish(const std::string& serial, const std::string& port, std::string& error) = 0;
    // Numbers of the batch not held by any modem.
    virtual std::uint64_t FreeCount() const = 0;
    // Every serial number's record.
    virtual std::vector<RadRecord> Records() const = 0;
};
