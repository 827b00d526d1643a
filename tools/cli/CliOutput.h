#pragma once
// Everything quarnel-cli shows, in one place: the progress line of each stage of
// the work, the modem's connection state and the notices of its mode, the message
// boxes of the workflows, the result lines of the steps, and with --json one JSON
// object per step on standard output (the human text then goes to standard error).
// The headless window (CliControls) and the headless desktop (CliDesktop) of the
// command line both report here.
#include "Json.h"
#include "Progress.h"

#include "platform/PortTrace.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

// Watches the line for the progress figures: the rate in force and the bytes that
// crossed it. Whatever it is handed goes on to the line trace when one is kept.
class LineMeter : public platform::PortTraceSink {
public:
    explicit LineMeter(platform::PortTraceSink* next) : next_(next) {}

    std::uint32_t Baud() const { return baud_.load(std::memory_order_relaxed); }
    std::uint64_t LineBytes() const { return bytes_.load(std::memory_order_relaxed); }

    void Opened(std::string_view name, std::string_view device, const platform::LineSettings& line) override;
    void Closed(std::string_view device) override;
    void LineChanged(std::string_view device, const platform::LineSettings& line) override;
    void Bytes(std::string_view device, const platform::LineSettings& line, platform::TraceDir dir,
               const std::uint8_t* data, std::size_t n) override;
    void LineError(std::string_view device, const platform::LineSettings& line) override;
    void Frame(platform::TraceDir dir, std::string_view what) override;
    void Error(std::string_view device, std::string_view text) override;
    void Note(std::string_view text) override;

private:
    platform::PortTraceSink* next_;
    std::atomic<std::uint32_t> baud_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

class CliOutput {
public:
    // trace: the line trace the run keeps (null: none).
    CliOutput(bool quiet, bool json, platform::PortTraceSink* trace = nullptr);
    ~CliOutput();
    CliOutput(const CliOutput&) = delete;
    CliOutput& operator=(const CliOutput&) = delete;

    // A status text of the workflow: a new text starts a new stage of the progress
    // line; the same text again changes nothing; "Finished" ends the stage.
    void Status(const std::string& text);
    // How far the running stage is.
    void Percent(int percent);
    // The bytes a stage moves, where the step knows them ("Writing firmware": the
    // file's size), so that the progress line can show bytes and time left.
    void SetStageTotal(const std::string& stage, std::uint64_t bytes) { totals_[stage] = bytes; }
    void ClearStageTotals() { totals_.clear(); }
    // Ends the running stage as done (before other output).
    void EndLine();
    // The modem's connection state ("Serial modem connected").
    void Connected(const std::string& text);
    // A notice of the program (the RSx mode texts).
    void Notice(const std::string& text);
    // A message box, on standard error as "[caption] text". `error`: it reports a
    // failure (the running stage then ends as failed).
    void Box(const std::string& text, const std::string& caption, bool error);
    // false: a box just like the last one shown is not shown again (it still counts
    // as the step's error). A line's worker looking at an empty port every second or
    // so tells its log once that no modem answers.
    void ShowRepeatedBoxes(bool show) { showRepeatedBoxes_ = show; }
    // A line of a step's result ("model: ...").
    void Result(const std::string& line);

    // A step begins: what it reports is collected anew.
    void BeginStep();
    // A step went well: it ends as the window's status bar does, with the workflow's
    // last status ("Finished") on a line of its own. Steps that set no status (and
    // --quiet and --json) show nothing here.
    void StepDone();
    // The text of the last error box of the step ("" when none), and the notices.
    const std::string& StepError() const { return stepError_; }
    const std::string& StepNotice() const { return stepNotice_; }
    // Bytes that crossed the line since the step began.
    std::uint64_t StepLineBytes() const { return meter_.LineBytes() - stepLineBytes_; }
    std::uint32_t Baud() const { return meter_.Baud(); }
    // The step's object, on standard output when --json was asked for.
    void Report(const JsonObject& step);

    bool Quiet() const { return quiet_; }
    bool Json() const { return json_; }
    // Where human text goes: standard output, or standard error with --json.
    std::FILE* Human() const { return human_; }

    // Told of every new stage (percent 0) and of its progress: the production
    // line's worker passes them on to the line's live display.
    using Watcher = std::function<void(const std::string& stage, int percent)>;
    void SetWatcher(Watcher watcher) { watcher_ = std::move(watcher); }

    // The text of a box or notice for a terminal: without carriage returns and
    // trailing line breaks.
    static std::string ForTerminal(const std::string& text);

private:
    bool quiet_;
    bool json_;
    std::FILE* human_;
    LineMeter meter_;
    ProgressLine progress_;
    std::map<std::string, std::uint64_t> totals_;
    std::string status_;     // the stage shown, "" when none
    std::string lastStatus_; // the last status text of the step
    std::string stepError_, stepNotice_;
    std::uint64_t stepLineBytes_ = 0;
    Watcher watcher_;
    bool showRepeatedBoxes_ = true;
    std::string lastBox_; // as it was shown
};
