#include "CliOutput.h"

namespace {

// Compared with the status text as a whole; it ends a stage in Status and never starts one.
constexpr char kFinishedText[] = "Finished";

} // namespace

// ---- LineMeter ----

void LineMeter::Opened(std::string_view name, std::string_view device, const platform::LineSettings& line) {
    baud_.store(line.baudRate, std::memory_order_relaxed);
    if (next_) next_->Opened(name, device, line);
}

void LineMeter::Closed(std::string_view device) {
    if (next_) next_->Closed(device);
}

void LineMeter::LineChanged(std::string_view device, const platform::LineSettings& line) {
    baud_.store(line.baudRate, std::memory_order_relaxed);
    if (next_) next_->LineChanged(device, line);
}

void LineMeter::Bytes(std::string_view device, const platform::LineSettings& line, platform::TraceDir dir,
                      const std::uint8_t* data, std::size_t n) {
    baud_.store(line.baudRate, std::memory_order_relaxed);
    // Both directions are added up, as dir is not looked at. Relaxed order is enough because no
    // other data depends on these counters.
    bytes_.fetch_add(n, std::memory_order_relaxed);
    if (next_) next_->Bytes(device, line, dir, data, n);
}

void LineMeter::LineError(std::string_view device, const platform::LineSettings& line) {
    if (next_) next_->LineError(device, line);
}

void LineMeter::Frame(platform::TraceDir dir, std::string_view what) {
    if (next_) next_->Frame(dir, what);
}

void LineMeter::Error(std::string_view device, std::string_view text) {
    if (next_) next_->Error(device, text);
}

void LineMeter::Note(std::string_view text) {
    if (next_) next_->Note(text);
}

// ---- CliOutput ----

CliOutput::CliOutput(bool quiet, bool json, platform::PortTraceSink* trace)
    : quiet_(quiet), json_(json), human_(json ? stderr : stdout), meter_(trace),
      progress_(human_, ProgressLine::ModeFor(human_, quiet), ProgressLine::WidthOf(human_)) {
    // The port layer holds a pointer to a member from here on, so the destructor has to take it
    // back.
    platform::SetPortTrace(&meter_);
}

CliOutput::~CliOutput() {
    EndLine();
    platform::SetPortTrace(nullptr);
}

// Drops every carriage return and the trailing newlines, while inner line breaks stay:
// "a\r\nb\r\n" becomes "a\nb".
std::string CliOutput::ForTerminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out.push_back(c);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void CliOutput::EndLine() {
    if (progress_.Active()) progress_.End("done");
    status_.clear();
    std::fflush(human_);
}

void CliOutput::Status(const std::string& text) {
    if (text.empty()) return;
    lastStatus_ = text;
    // A repeated text must not restart the progress line, but it has already been noted as the
    // last status.
    if (text == status_) return;
    if (text == kFinishedText) {
        EndLine();
        return;
    }
    status_ = text;
    if (watcher_) watcher_(text, 0);
    const auto total = totals_.find(text);
    progress_.Begin(text, total == totals_.end() ? 0 : total->second);
    progress_.SetLineRate(meter_.Baud());
}

void CliOutput::Percent(int percent) {
    if (status_.empty()) return; // progress belongs to the stage shown
    progress_.SetLineRate(meter_.Baud());
    progress_.Percent(percent);
    if (watcher_) watcher_(status_, percent);
}

void CliOutput::Connected(const std::string& text) {
    EndLine();
    if (quiet_) return;
    std::fprintf(human_, "%s\n", text.c_str());
    std::fflush(human_);
}

void CliOutput::Notice(const std::string& text) {
    if (!stepNotice_.empty()) stepNotice_ += "\n";
    stepNotice_ += ForTerminal(text);
    if (quiet_) return;
    EndLine();
    std::fprintf(human_, "%s\n", ForTerminal(text).c_str());
    std::fflush(human_);
}

void CliOutput::Box(const std::string& text, const std::string& caption, bool error) {
    if (error) {
        if (progress_.Active()) progress_.End("failed");
        status_.clear();
        stepError_ = ForTerminal(text);
    } else {
        EndLine();
    }
    std::fflush(human_);
    const std::string shown = "[" + caption + "] " + ForTerminal(text);
    if (showRepeatedBoxes_ || shown != lastBox_) {
        std::fprintf(stderr, "%s\n", shown.c_str());
        std::fflush(stderr);
    }
    lastBox_ = shown;
}

void CliOutput::Result(const std::string& line) {
    EndLine();
    std::fprintf(human_, "%s\n", line.c_str());
    std::fflush(human_);
}

void CliOutput::BeginStep() {
    lastStatus_.clear();
    stepError_.clear();
    stepNotice_.clear();
    stepLineBytes_ = meter_.LineBytes();
}

void CliOutput::StepDone() {
    // Status shows nothing for the finished text, so it is printed here, once the whole step has
    // succeeded.
    if (quiet_ || json_ || lastStatus_ != kFinishedText) return;
    EndLine();
    std::fprintf(human_, "%s\n", kFinishedText);
    std::fflush(human_);
}

void CliOutput::Report(const JsonObject& step) {
    if (!json_) return;
    EndLine();
    // Reports go to stdout, while human_ is stderr in JSON mode, so the two never mix in one
    // stream.
    std::fprintf(stdout, "%s\n", step.Text().c_str());
    std::fflush(stdout);
}
