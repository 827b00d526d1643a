#pragma once
// The progress line of the command-line front end.
//
// On a terminal each stage of the work (booting, reading, erasing, writing, ...)
// is one line that updates in place:
//
//   Writing firmware  [#########-----------]  45%  117964 of 262144 bytes  1.9 kB/s  19200 Bd  0:41 left
//
// Without a terminal (a log, a pipe) each stage is one plain line, written when the
// stage ends:
//
//   Writing firmware: done, 262144 bytes in 136.5 s (1.9 kB/s, 19200 Bd)
//
// and in quiet mode nothing at all. The clock can be handed in, so that tests can
// tell the time.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

class ProgressLine {
public:
    enum class Mode { Terminal, Plain, Quiet };
    using Clock = std::function<double()>; // monotonic seconds

    // `width`: the terminal's columns (the line is cut to fit).
    explicit ProgressLine(std::FILE* out, Mode mode, int width = 80, Clock clock = {});
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The mode for a stream: Terminal when it is one, Plain otherwise; Quiet when asked.
    static Mode ModeFor(std::FILE* stream, bool quiet);
    // Columns of the terminal behind a stream (80 when it cannot be told).
    static int WidthOf(std::FILE* stream);

    // Starts a stage (ending the one before as "done"). `total`: bytes the stage
    // moves, 0 when not known.
    void Begin(std::string_view stage, std::uint64_t total = 0);
    // The line's rate in baud, shown when known (0: not known).
    void SetLineRate(std::uint32_t baud);
    void SetTotal(std::uint64_t total);
    // How far the stage is, as a percentage (0..100; others ignored).
    void Percent(int percent);
    // How far the stage is, in bytes (when the bytes are known).
    void Bytes(std::uint64_t done);
    // Ends the stage's line with its outcome ("done", "failed").
    void End(std::string_view result = "done");
    // Clears an unfinished terminal line, so that other text starts on its own line.
    void Interrupt();

    bool Active() const { return active_; }
    const std::string& Stage() const { return stage_; }
    // Figures of the current (or the last ended) stage.
    double Seconds() const;
    std::uint64_t BytesDone() const { return done_; }
    std::uint64_t Total() const { return total_; }
    int PercentDone() const { return percent_; }

    // The terminal line for the given figures, at most `width - 1` characters.
    struct Figures {
        std::string stage;
        int percent = -1; // -1: not known
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        double seconds = 0;
        std::uint32_t baud = 0;
    };
    static std::string Render(const Figures& f, int width);
    // The plain line of a finished stage.
    static std::string Summary(const Figures& f, std::string_view result);

private:
    double Now() const;
    Figures Current() const;
    void Draw(bool force);

    std::FILE* out_;
    Mode mode_;
    int width_;
    Clock clock_;
    bool active_ = false;
    bool drawn_ = false; // a terminal line is showing and not yet ended
    std::string stage_;
    int percent_ = -1;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::uint32_t baud_ = 0;
    double start_ = 0;
    double end_ = -1;
    double lastDraw_ = -1;
    int lastDrawPercent_ = -2;
};
