/*
 * Shows one stage of work at a time, as a line rewritten in place on a terminal or as one summary
 * line printed when the stage ends. Begin resets the stage's figures, Percent and Bytes store
 * progress and call Draw, and End prints the outcome. Current packs the members into a Figures,
 * which the static Render and Summary turn into text without touching the object. Percent and
 * Bytes are ignored before Begin and after End.
 */
#include "Progress.h"

#include <chrono>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kBarWidth = 20;
// A redraw with an unchanged percentage waits this long; a changed one is drawn at once.
constexpr double kRedrawSeconds = 0.2;

// "1.9 kB/s", "312 B/s".
std::string RateText(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1000000)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1000000);
    else if (bytesPerSecond >= 1000)
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1000);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    return text;
}

// Rounds to whole seconds and shows hours only when there are some: 40.7 gives 0:41, 3725 gives
// 1:02:05.
std::string ClockText(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Bytes done: as counted, or worked out from the percentage.
std::uint64_t DoneOf(const ProgressLine::Figures& f) {
    // Counted bytes win. With none counted, 45 % of 262144 gives 117964, rounded down.
    if (f.done > 0 || f.percent < 0 || f.total == 0) return f.done;
    return f.total * static_cast<std::uint64_t>(f.percent) / 100;
}

} // namespace

ProgressLine::ProgressLine(std::FILE* out, Mode mode, int width, Clock clock)
    : out_(out), mode_(mode), width_(width < 20 ? 20 : width), clock_(std::move(clock)) {}

ProgressLine::~ProgressLine() {
    // A stage still open here was left early, for example by an exception. The line goes to out_,
    // so the stream must outlive this object.
    if (active_) End("stopped");
}

ProgressLine::Mode ProgressLine::ModeFor(std::FILE* stream, bool quiet) {
    if (quiet) return Mode::Quiet;
    return ::isatty(::fileno(stream)) ? Mode::Terminal : Mode::Plain;
}

int ProgressLine::WidthOf(std::FILE* stream) {
    struct winsize ws {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

double ProgressLine::Now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ProgressLine::Seconds() const {
    if (!active_ && end_ >= 0) return end_ - start_;
    return active_ ? Now() - start_ : 0;
}

ProgressLine::Figures ProgressLine::Current() const {
    Figures f;
    f.stage = stage_;
    f.percent = percent_;
    f.done = done_;
    f.total = total_;
    f.seconds = Seconds();
    f.baud = baud_;
    return f;
}

std::string ProgressLine::Render(const Figures& f, int width) {
    std::string line = f.stage;
    // A percentage given by the caller wins over one worked out from the bytes; -1 leaves the bar
    // out.
    const int percent = f.percent >= 0 ? f.percent
                        : f.total > 0  ? static_cast<int>(f.done * 100 / f.total)
                                       : -1;
    if (percent >= 0) {
        // 45 % fills 45 * 20 / 100 = 9 of the 20 cells. The percentage has to lie within 0 to 100,
        // as both counts become unsigned sizes.
        const int filled = percent * kBarWidth / 100;
        line += "  [";
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(kBarWidth - filled), '-');
        char pc[16];
        std::snprintf(pc, sizeof pc, "] %3d%%", percent);
        line += pc;
    }
    const std::uint64_t done = DoneOf(f);
    if (f.total > 0)
        line += "  " + std::to_string(done) + " of " + std::to_string(f.total) + " bytes";
    else if (done > 0)
        line += "  " + std::to_string(done) + " bytes";
    // Half a second at least, so that the rate has something to average over and nothing is
    // divided by zero.
    if (done > 0 && f.seconds >= 0.5) line += "  " + RateText(static_cast<double>(done) / f.seconds);
    if (f.baud > 0) line += "  " + std::to_string(f.baud) + " Bd";
    // Assumes the rest goes at the average pace so far: 45 % after 33.3 s leaves 33.3 * 55 / 45,
    // about 41 s.
    if (percent > 0 && percent < 100 && f.seconds >= 0.5)
        line += "  " + ClockText(f.seconds * (100 - percent) / percent) + " left";
    // The last column stays empty: a full row could wrap, and the carriage return in Draw would
    // then go back to the wrong row.
    const std::size_t room = static_cast<std::size_t>(width > 1 ? width - 1 : 1);
    if (line.size() > room) line.resize(room);
    return line;
}

std::string ProgressLine::Summary(const Figures& f, std::string_view result) {
    std::string line = f.stage + ": " + std::string(result);
    const std::uint64_t done = DoneOf(f);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f s", f.seconds);
    if (done > 0) {
        line += ", " + std::to_string(done) + " bytes in " + secs;
        std::string extra;
        if (f.seconds >= 0.05) extra = RateText(static_cast<double>(done) / f.seconds);
        if (f.baud > 0) extra += (extra.empty() ? "" : ", ") + std::to_string(f.baud) + " Bd";
        if (!extra.empty()) line += " (" + extra + ")";
    } else {
        line += std::string(" in ") + secs;
    }
    return line;
}

void ProgressLine::Begin(std::string_view stage, std::uint64_t total) {
    if (active_) End("done");
    active_ = true;
    stage_ = stage;
    // The line rate is not reset with the other figures; it carries over to the next stage.
    percent_ = -1;
    done_ = 0;
    total_ = total;
    start_ = Now();
    end_ = -1;
    lastDraw_ = -1;
    lastDrawPercent_ = -2;
    Draw(true);
}

void ProgressLine::SetLineRate(std::uint32_t baud) {
    if (baud_ == baud) return;
    baud_ = baud;
    Draw(false);
}

void ProgressLine::SetTotal(std::uint64_t total) {
    total_ = total;
}

void ProgressLine::Percent(int percent) {
    if (!active_ || percent < 0 || percent > 100) return;
    percent_ = percent;
    Draw(false);
}

void ProgressLine::Bytes(std::uint64_t done) {
    if (!active_) return;
    done_ = done;
    // More bytes than announced raise the total, which keeps the percentage from passing 100.
    if (total_ > 0 && done_ > total_) total_ = done_;
    Draw(false);
}

void ProgressLine::Draw(bool force) {
    if (mode_ != Mode::Terminal || !active_) return;
    const double now = Now();
    const int percent = percent_ >= 0 ? percent_ : total_ > 0 ? static_cast<int>(done_ * 100 / total_) : -1;
    if (!force && percent == lastDrawPercent_ && now - lastDraw_ < kRedrawSeconds) return;
    lastDraw_ = now;
    lastDrawPercent_ = percent;
    // Back to the start of the line, the line, and the rest of the old one cleared.
    std::fprintf(out_, "\r%s\x1b[K", Render(Current(), width_).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressLine::End(std::string_view result) {
    if (!active_) return;
    // Taken while the stage is still active. The time is then set from end_, so the printed time
    // and a later Seconds() agree.
    const Figures before = Current();
    end_ = Now();
    active_ = false;
    Figures f = before;
    f.seconds = end_ - start_;
    // A stage that ends as done has moved all its bytes, whatever the last
    // percentage said.
    if (result == "done" && f.total > 0 && f.percent >= 0) {
        f.percent = 100;
        f.done = f.total;
    }
    if (mode_ == Mode::Terminal) {
        std::string line = Render(f, width_);
        const std::string tail = "  " + std::string(result);
        // The outcome is added only where the last column still stays empty; a line that fills the
        // width goes without it.
        if (line.size() + tail.size() < static_cast<std::size_t>(width_)) line += tail;
        std::fprintf(out_, "\r%s\x1b[K\n", line.c_str());
        drawn_ = false;
    } else if (mode_ == Mode::Plain) {
        std::fprintf(out_, "%s\n", Summary(f, result).c_str());
    }
    std::fflush(out_);
}

void ProgressLine::Interrupt() {
    // The unfinished text stays where it is, and the next Draw starts on the row below.
    if (mode_ == Mode::Terminal && drawn_) {
        std::fprintf(out_, "\n");
        std::fflush(out_);
        drawn_ = false;
    }
}
