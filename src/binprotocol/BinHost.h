#pragma once
// The host side of the binary line protocol (see BinFrames.h): the operations of
// the library, each run as request/reply exchanges over a BinLine, with bounded
// time-outs and retransmissions and progress reported to a BinProgress.
#include "binprotocol/BinFrames.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace binprotocol {

// The serial line under the host.
class BinLine {
public:
    virtual ~BinLine() = default;
    // True when every byte was handed to the line.
    virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
    // Reads what has arrived (at least one byte), waiting at most timeoutMs:
    // the number of bytes, 0 when nothing came, -1 when the line failed.
    virtual int Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeoutMs) = 0;
    virtual bool SetRate(std::uint32_t baud) = 0;
    // Waits until the written bytes have left.
    virtual void Drain() = 0;
    // Forgets received bytes not yet read.
    virtual void Purge() = 0;
    // The line trace: whether frames are to be marked, and the mark of one frame
    // sent or taken in. A line without a trace marks nothing.
    virtual bool Tracing() const { return false; }
    virtual void MarkFrame(bool /*sent*/, const std::string& /*what*/) {}
};

// Receives the progress messages (3025 to 3030) with their lParam.
class BinProgress {
public:
    virtual ~BinProgress() = default;
    virtual void Post(std::uint32_t id, std::int32_t lParam) = 0;
};

// Progress message numbers. Each operation first posts a maximum (Erase, Write or
// Range with the number of steps, at least 1) and then the matching step message
// with the absolute position 1..maximum, so the bar ends at its maximum.
constexpr std::uint32_t EV_BIN_ERASE_STEP = 3025;
constexpr std::uint32_t EV_BIN_ERASE = 3026;
constexpr std::uint32_t EV_BIN_WRITE_STEP = 3027;
constexpr std::uint32_t EV_BIN_WRITE = 3028;
constexpr std::uint32_t EV_BIN_RANGE_STEP = 3029;
constexpr std::uint32_t EV_BIN_RANGE = 3030;

struct HostTimings {
    // Time-outs count from the end of a write; the time the request and its reply
    // take on the line at its rate is added to them.
    // Until the modem has answered once in a session: short, so that a port without
    // such a modem costs little.
    std::uint32_t firstContactMs = 180;
    int firstContactTries = 2;
    // Once it answered.
    std::uint32_t replyMs = 800;
    int tries = 4;
    std::uint32_t eraseMs = 3000; // a sector erase or a checksum over a large range
    std::uint32_t rateSettleMs = 20;
    // Data frames of one transfer that may await their answers at the same time.
    int window = 4;
    // Whether the line time is added (a line without a rate, in tests, leaves it out).
    bool countLineTime = true;
};

class BinHost {
public:
    BinHost(BinLine& line, BinProgress* progress, HostTimings timings = {});

    // mode receives the mode flag (BinMode; 1 = factory).
    bool CheckModemMode(std::uint8_t& mode);
    // True once the modem is out of factory mode.
    bool ExitFactoryMode();
    // buffer: 12 characters; the RAD number as zero-terminated decimal text.
    bool ReadRad(char* buffer);
    // buffer: 100 characters; the software information, zero-terminated.
    bool ReadSwInfo(char* buffer);
    // Switches both ends to the rate of the code (kRateCodes).
    bool ChangeRate(int code);
    // Firmware image (java: into the Java area instead). Posts Erase/EraseStep per
    // 64 KB block, then Write/WriteStep per data frame.
    bool Download(std::span<const std::uint8_t> image, bool java);
    // Configuration volume image, 1..4096 bytes. Posts Range/RangeStep per data frame.
    bool StoreConfig(std::span<const std::uint8_t> image);
    // Sectors first..last (0..31). Posts Erase/EraseStep per sector.
    bool FlashErase(int first, int last);
    // Programs and then verifies by checksum. Posts Write/WriteStep per data frame.
    bool FlashProgram(std::span<const std::uint8_t> data, std::uint32_t address);
    bool FlashProgramFile(const std::string& path, std::uint32_t address);
    // The Java code the header sector describes. Posts Range/RangeStep per data frame.
    bool ReadJavaArea(std::vector<std::uint8_t>& out);
    // Writes ReadJavaArea's result to the file; the file is touched only on success.
    bool FlashReadJar(const std::string& path);
    // Ends the session politely (the modem goes back to 9600 baud). Only talks when
    // the modem answered during the session.
    bool Bye();

    bool Contacted() const { return contacted_; }
    std::uint32_t Rate() const { return rate_; }
    // Status of the last answered request.
    BinStatus LastStatus() const { return lastStatus_; }

private:
    enum class Outcome { Answered, NoReply, LineFailed };
    Outcome Exchange(BinCommand cmd, std::span<const std::uint8_t> payload, std::uint32_t timeoutMs,
                     int tries, std::vector<std::uint8_t>& data);
    // One request with the session's time-outs; true when answered Ok.
    bool Request(BinCommand cmd, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& data,
                 std::uint32_t timeoutMs = 0);
    bool Request(BinCommand cmd, std::span<const std::uint8_t> payload) {
        std::vector<std::uint8_t> data;
        return Request(cmd, payload, data);
    }
    // The data frames of one transfer (cmd carries address u32 + bytes), up to the
    // window in flight; each one is answered on its own and sent again alone when
    // its answer does not come. Posts stepId with the number of frames answered.
    bool SendData(BinCommand cmd, std::uint32_t address, std::span<const std::uint8_t> data, std::uint32_t stepId);
    // Bytes of data in one frame at the current rate.
    std::size_t DataChunk() const;
    std::uint32_t LineMs(std::size_t bytes) const;
    bool SwitchRate(int code, bool afterContact);
    bool Recover();
    void Progress(std::uint32_t id, std::int32_t lParam);

    BinLine& line_;
    BinProgress* progress_;
    HostTimings t_;
    FrameParser parser_;
    std::uint8_t seq_;
    bool contacted_ = false;
    bool recovering_ = false;
    std::uint32_t rate_ = kBaseRate;
    int rateCode_ = 0;
    BinStatus lastStatus_ = BinStatus::Ok;
};

} // namespace binprotocol
