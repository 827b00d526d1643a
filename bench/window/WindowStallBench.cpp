// Whether the window keeps going while it works, measured through the real window:
// the main window (offscreen) with the real workflows, against the simulated modem
// on a pseudo-terminal at the real line rate, used as service staff use it -- the
// port chosen in the port list (detection and boot), the data file chosen, the RAD
// number typed, Download clicked and the warning answered with Yes (backup, read,
// write, validation); then, the modem switched off and on, Retry clicked (detection
// and boot again), the configuration box emptied, the firmware file chosen and
// Download clicked (firmware download). Meanwhile another thread posts a message to the main loop
// every 10 ms; the benchmark reports how late the loop handles them (goal: p99 at
// most 50 ms, worst at most 100 ms), and the longest time the progress bar's
// position and the percent label stand still (goal: at most one second during the
// download; the firmware download adds the flash erase, during which the modem
// reports nothing).
//
// To say where the loop stood still, a sampler takes the main thread's call stack
// whenever a heartbeat has waited longer than 40 ms (a signal to the thread; the
// stack is named afterwards), and the port trace records what the main thread
// did on the line (bytes out and in, rate changes, frames, opens and closes); for
// the longest gaps between two heartbeats handled, the benchmark names the quiet
// stretch inside -- the last thing the thread did on the line before it and the
// first after -- and the functions of ours the thread stood in.
//
// Usage: bench_window [--table] [--quick] [--check]
//   --quick   the modem answers as fast as the pseudo-terminal carries bytes (for
//             the test run: the whole path through the window in a few seconds)
//   --check   exits with 1 when a row misses a goal (p99 above 50 ms, worst above
//             100 ms, a download's bar or percent still for longer than its goal)
//             and names the row and the goal
#include "BenchReport.h"
#include "PacedModem.h"

#include "app/ui/Dialogs.h"
#include "app/ui/TQuarnelForm.h"
#include "platform/Messages.h"
#include "platform/PortTrace.h"
#include "platform/ScriptedDesktop.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QComboBox>
#include <QTest>
#include <QTimer>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeartbeat = 0x7F01; // the message this benchmark posts
constexpr int kPostEveryMs = 10;
// The goals of every row, and of the download's progress display.
constexpr double kGoalP99Ms = 50;
constexpr double kGoalMaxMs = 100;
constexpr double kGoalStillS = 1.0; // the firmware download adds the flash erase

// How many of the longest gaps each phase names.
constexpr std::size_t kGapsShown = 3;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

// The longest time between two of the instants, the ends of the span included.
double LongestStill(Clock::time_point start, std::vector<Clock::time_point> changes, Clock::time_point end) {
    changes.insert(changes.begin(), start);
    changes.push_back(end);
    double longest = 0;
    for (std::size_t i = 1; i < changes.size(); ++i)
        longest = std::max(longest, Ms(changes[i] - changes[i - 1]) / 1000.0);
    return longest;
}

// What the user sees during one action: how late the main loop handles the
// heartbeats, and when the bar's position and the percent label change.
struct Phase {
    std::string name;
    Clock::time_point start, end;
    std::vector<double> lateMs;
    std::vector<Clock::time_point> barChanges, percentChanges;
    std::vector<Clock::time_point> handled; // when the main loop took each heartbeat, in order
    int heartbeatsLost = 0;
    double stillGoalS = 0; // the longest the bar and percent may stand still; 0: no progress shown
    std::string note;      // why the stand-still goal is what it is
};

// The main thread's call stack, taken while the loop stands still. The signal's
// handler only copies the return addresses into a slot; they are named later.
class StackSampler {
public:
    struct Sample {
        Clock::time_point at;
        std::vector<void*> frames;
    };

    StackSampler() : main_(pthread_self()) {
        void* warm[4];
        ::backtrace(warm, 4); // loads what backtrace needs before any signal comes
        struct sigaction sa {};
        sa.sa_handler = &StackSampler::OnSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, nullptr);
    }
    ~StackSampler() { Stop(); }

    // Samples whenever `lastHandled` (the time the loop last took a heartbeat, in
    // steady-clock ticks) lies more than kAfter behind, once every kEvery.
    void Start(const std::atomic<Clock::rep>& lastHandled) {
        thread_ = std::thread([this, &lastHandled] {
            Clock::time_point lastSample{};
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const Clock::time_point now = Clock::now();
                const Clock::time_point handled{Clock::duration(lastHandled.load())};
                if (now - handled < kAfter || now - lastSample < kEvery) continue;
                lastSample = now;
                Take(now);
            }
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Sample> Samples() {
        std::lock_guard<std::mutex> g(lock_);
        return samples_;
    }

    // The functions of ours on a stack, innermost first, as "a < b < c".
    static std::string Describe(const std::vector<void*>& frames, std::size_t most = 5) {
        char** names = ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
        if (!names) return "";
        std::string out;
        std::size_t taken = 0;
        for (std::size_t i = 0; i < frames.size() && taken < most; ++i) {
            // "binary(mangled+0x12) [0x...]"
            const std::string line = names[i];
            const auto open = line.find('('), plus = line.find('+', open);
            if (open == line.npos || plus == line.npos || plus == open + 1) continue;
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            int status = 0;
            char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            std::string name = status == 0 && plain ? plain : mangled;
            std::free(plain);
            if (name.find("StackSampler") != name.npos) continue;
            // Ours only: the project's namespaces and classes, not Qt's or the library's.
            if (name.rfind("std::", 0) == 0 || name.rfind("Q", 0) == 0 || name.find("::") == name.npos) continue;
            const auto paren = name.find('(');
            if (paren != name.npos) name.resize(paren);
            out += (out.empty() ? "" : " < ") + name;
            ++taken;
        }
        std::free(names);
        return out;
    }

private:
    static constexpr auto kAfter = std::chrono::milliseconds(40);
    static constexpr auto kEvery = std::chrono::milliseconds(20);
    static constexpr int kDepth = 48;

    void Take(Clock::time_point now) {
        slotFilled_ = false;
        pthread_kill(main_, SIGUSR2);
        for (int i = 0; i < 100 && !slotFilled_; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!slotFilled_) return;
        std::lock_guard<std::mutex> g(lock_);
        samples_.push_back(Sample{now, std::vector<void*>(slot_, slot_ + slotDepth_)});
    }
    static void OnSignal(int) {
        slotDepth_ = ::backtrace(slot_, kDepth);
        slotFilled_ = true;
    }

    pthread_t main_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Sample> samples_;
    static inline void* slot_[kDepth];
    static inline int slotDepth_ = 0;
    static inline std::atomic<bool> slotFilled_{false};
};

// What the main thread did on the line, from the port trace, with the time of each
// event. Other threads' events (the reader's) are not kept: a gap is the main
// thread's.
class MainThreadTrace : public platform::PortTraceSink {
public:
    struct Event {
        Clock::time_point at;
        std::string what;
    };
    MainThreadTrace() : main_(std::this_thread::get_id()) { platform::SetPortTrace(this); }
    ~MainThreadTrace() override { platform::SetPortTrace(nullptr); }

    void Opened(std::string_view name, std::string_view, const platform::LineSettings& line) override {
        Add("open " + std::string(name) + " at " + platform::LineText(line));
    }
    void Closed(std::string_view) override { Add("close"); }
    void LineChanged(std::string_view, const platform::LineSettings& line) override {
        Add("line set to " + platform::LineText(line));
    }
    void Bytes(std::string_view, const platform::LineSettings& line, platform::TraceDir dir, const std::uint8_t*,
               std::size_t n) override {
        Add(std::string(dir == platform::TraceDir::Tx ? "tx " : "rx ") + std::to_string(n) + " bytes at " +
            platform::LineText(line));
    }
    void LineError(std::string_view, const platform::LineSettings&) override { Add("line error"); }
    void Frame(platform::TraceDir dir, std::string_view what) override {
        Add(std::string(dir == platform::TraceDir::Tx ? "frame tx " : "frame rx ") + std::string(what));
    }
    void Error(std::string_view, std::string_view text) override { Add("error " + std::string(text)); }
    void Note(std::string_view text) override { Add("note " + std::string(text)); }

    // The events in [from, to], in order.
    std::vector<Event> Between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.at >= from && e.at <= to) out.push_back(e);
        return out;
    }
    // The last event before `t` ("" when none).
    std::string Before(Clock::time_point t) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->at < t) return it->what;
        return "";
    }

private:
    static constexpr std::size_t kLimit = 1u << 20; // a paced run stays far below
    void Add(std::string what) {
        if (std::this_thread::get_id() != main_) return;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> g(lock_);
        if (events_.size() < kLimit) events_.push_back(Event{now, std::move(what)});
    }
    std::thread::id main_;
    std::mutex lock_;
    std::vector<Event> events_;
};

// Takes the heartbeats on the main thread, and watches the bar and the label.
class Watch : public platform::MessageWindow {
public:
    explicit Watch(ui::TQuarnelForm& form) : form_(form) {
        barWatch_ = QObject::connect(form_.ProgressBar, &QProgressBar::valueChanged,
                                     [this](int) { Sample(Clock::now()); });
    }
    // The form outlives the watch and may still move its bar while it closes the port.
    ~Watch() override {
        QObject::disconnect(barWatch_);
        StopPosting();
    }

    void StartPosting() {
        poster_ = std::thread([this] {
            Clock::time_point next = Clock::now();
            for (std::int32_t i = 0; !stop_; ++i) {
                next += std::chrono::milliseconds(kPostEveryMs);
                std::this_thread::sleep_until(next);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    posted_.push_back(Clock::now());
                }
                platform::PostMessage(Handle(), kHeartbeat, 0, i);
            }
        });
    }
    void StopPosting() {
        stop_ = true;
        if (poster_.joinable()) poster_.join();
    }

    void Begin(Phase& phase) {
        std::lock_guard<std::mutex> g(lock_);
        phase.start = Clock::now();
        firstCounted_ = posted_.size();
        lastBar_ = form_.ProgressBar->value();
        lastPercent_ = form_.PercentLabel->text();
        phase_ = &phase;
    }
    void End() {
        // The heartbeats posted during the action that are still waiting are late too.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(200);
        while (Clock::now() < deadline && Waiting()) {
            platform::ProcessMessages();
            QApplication::processEvents();
        }
        std::lock_guard<std::mutex> g(lock_);
        if (!phase_) return;
        phase_->end = Clock::now();
        for (std::size_t i = firstCounted_; i < posted_.size() && i < handled_.size(); ++i)
            if (!handled_[i]) ++phase_->heartbeatsLost;
        phase_ = nullptr;
    }

    // When the loop last took a heartbeat (steady-clock ticks), for the sampler.
    const std::atomic<Clock::rep>& LastHandled() const { return lastHandled_; }

    void HandleMessage(const platform::Message& m) override {
        if (m.id != kHeartbeat) return;
        const Clock::time_point now = Clock::now();
        lastHandled_ = now.time_since_epoch().count();
        {
            std::lock_guard<std::mutex> g(lock_);
            const auto i = static_cast<std::size_t>(m.lParam);
            if (handled_.size() <= i) handled_.resize(i + 1, false);
            handled_[i] = true;
            if (phase_ && i >= firstCounted_ && i < posted_.size()) {
                phase_->lateMs.push_back(Ms(now - posted_[i]));
                phase_->handled.push_back(now);
            }
        }
        Sample(now);
    }

private:
    bool Waiting() {
        std::lock_guard<std::mutex> g(lock_);
        for (std::size_t i = firstCounted_; i < posted_.size(); ++i)
            if (i >= handled_.size() || !handled_[i]) return true;
        return false;
    }
    // The label has no signal of its own: it is looked at with every heartbeat and
    // every move of the bar, as a user would see it at the next paint.
    void Sample(Clock::time_point now) {
        std::lock_guard<std::mutex> g(lock_);
        if (!phase_) return;
        const int bar = form_.ProgressBar->value();
        const QString percent = form_.PercentLabel->text();
        if (bar != lastBar_) phase_->barChanges.push_back(now);
        if (percent != lastPercent_) phase_->percentChanges.push_back(now);
        lastBar_ = bar;
        lastPercent_ = percent;
    }

    ui::TQuarnelForm& form_;
    QMetaObject::Connection barWatch_;
    std::mutex lock_;
    std::thread poster_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> lastHandled_{Clock::now().time_since_epoch().count()};
    std::vector<Clock::time_point> posted_; // by heartbeat number
    std::vector<bool> handled_;
    std::size_t firstCounted_ = 0;
    Phase* phase_ = nullptr;
    int lastBar_ = 0;
    QString lastPercent_;
};

// Answers the warning before the download with Yes, as the user does, once it is up.
class WarningAnswerer {
public:
    WarningAnswerer() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* dlg = dynamic_cast<ui::TWarnMsgDlg*>(QApplication::activeModalWidget())) {
                ++answered;
                QTest::mouseClick(dlg->YesBtn, Qt::LeftButton);
            }
        });
        timer_.start();
    }
    int answered = 0;

private:
    QTimer timer_;
};

// The goals a row misses, as one text ("" when it meets them all).
std::string MissedGoals(const Phase& p) {
    std::string missed;
    auto add = [&missed](const std::string& what) { missed += (missed.empty() ? "" : ", ") + what; };
    char text[96];
    if (const double p99 = Percentile(p.lateMs, 99); p99 > kGoalP99Ms) {
        std::snprintf(text, sizeof text, "p99 %.1f ms > %.0f ms", p99, kGoalP99Ms);
        add(text);
    }
    if (const double worst = Percentile(p.lateMs, 100); worst > kGoalMaxMs) {
        std::snprintf(text, sizeof text, "max %.1f ms > %.0f ms", worst, kGoalMaxMs);
        add(text);
    }
    if (p.heartbeatsLost > 0) {
        std::snprintf(text, sizeof text, "%d heartbeats never handled", p.heartbeatsLost);
        add(text);
    }
    if (p.stillGoalS > 0) {
        if (const double still = LongestStill(p.start, p.barChanges, p.end); still > p.stillGoalS) {
            std::snprintf(text, sizeof text, "bar still %.2f s > %.1f s", still, p.stillGoalS);
            add(text);
        }
        if (const double still = LongestStill(p.start, p.percentChanges, p.end); still > p.stillGoalS) {
            std::snprintf(text, sizeof text, "percent still %.2f s > %.1f s", still, p.stillGoalS);
            add(text);
        }
    }
    return missed;
}

// The longest gaps between two heartbeats the main loop handled, each with the
// longest quiet stretch inside it: between the last thing the main thread did on
// the line before and the first thing after (the wait that held the loop lies
// between them).
void PrintGaps(const Phase& p, MainThreadTrace& trace, const std::vector<StackSampler::Sample>& samples) {
    struct Gap {
        Clock::time_point from, to;
    };
    std::vector<Gap> gaps;
    Clock::time_point last = p.start;
    for (Clock::time_point t : p.handled) {
        gaps.push_back(Gap{last, t});
        last = t;
    }
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.to - a.from > b.to - b.from; });
    if (gaps.size() > kGapsShown) gaps.resize(kGapsShown);
    std::printf("  longest gaps, %s:\n", p.name.c_str());
    for (const Gap& g : gaps) {
        const std::vector<MainThreadTrace::Event> inside = trace.Between(g.from, g.to);
        const std::string before = trace.Before(g.from);
        // The stretch boundaries: the gap's start, every event inside, its end;
        // the widest step between two of them is where the thread waited.
        std::vector<std::pair<Clock::time_point, std::string>> marks;
        marks.emplace_back(g.from, before.empty() ? "the loop handled a heartbeat" : before);
        for (const auto& e : inside)
            marks.emplace_back(e.at, e.what);
        marks.emplace_back(g.to, "the loop handled the heartbeat");
        std::size_t widest = 1;
        for (std::size_t i = 1; i < marks.size(); ++i)
            if (marks[i].first - marks[i - 1].first > marks[widest].first - marks[widest - 1].first) widest = i;
        const Clock::time_point quietFrom = marks[widest - 1].first, quietTo = marks[widest].first;
        std::printf("    %6.1f ms at %+6.2f s, %zu line events; quiet %.1f ms after \"%s\" until \"%s\"\n",
                    Ms(g.to - g.from), Ms(g.from - p.start) / 1000.0, inside.size(), Ms(quietTo - quietFrom),
                    marks[widest - 1].second.c_str(), marks[widest].second.c_str());
        // The stacks taken inside the gap, each different one once.
        std::vector<std::string> stacks;
        for (const auto& sample : samples) {
            if (sample.at < g.from || sample.at > g.to) continue;
            std::string d = StackSampler::Describe(sample.frames);
            if (d.empty()) d = "(no function of ours on the stack)";
            if (std::find(stacks.begin(), stacks.end(), d) == stacks.end()) stacks.push_back(d);
        }
        for (const std::string& d : stacks)
            std::printf("           in %s\n", d.c_str());
    }
}

void PrintPhase(const Phase& p, bool table, bool ok) {
    const double barStill = LongestStill(p.start, p.barChanges, p.end);
    const double percentStill = LongestStill(p.start, p.percentChanges, p.end);
    const double seconds = Ms(p.end - p.start) / 1000.0;
    if (table) {
        std::printf("%-38s %7.1fms %7.1fms %7.1fms %6.2fs %6.2fs %6.1fs%s%s\n", ("window: " + p.name).c_str(),
                    Percentile(p.lateMs, 50), Percentile(p.lateMs, 99), Percentile(p.lateMs, 100), barStill,
                    percentStill, seconds, p.note.empty() ? "" : ("  (" + p.note + ")").c_str(),
                    ok ? "" : "  FAILED");
    } else {
        std::printf("%s: %.1f s, %zu heartbeats handled late by p50 %.1f ms, p99 %.1f ms, max %.1f ms%s\n",
                    p.name.c_str(), seconds, p.lateMs.size(), Percentile(p.lateMs, 50), Percentile(p.lateMs, 99),
                    Percentile(p.lateMs, 100), p.heartbeatsLost ? " (some never handled)" : "");
        std::printf("  bar moved %zu times, longest still %.2f s; percent changed %zu times, longest still %.2f s%s\n",
                    p.barChanges.size(), barStill, p.percentChanges.size(), percentStill, ok ? "" : "; FAILED");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const bool table = bench::TableMode(argc, argv);
    const bool quick = bench::QuickMode(argc, argv);
    bool check = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check") == 0) check = true;
    QApplication app(argc, argv);
    MainThreadTrace trace;

    modemsim::SimOptions options;
    options.mode = modemsim::SimMode::BootLoader;
    bench::PacedModem modem(options);
    if (quick) modem.Unpaced();
    const std::string install = modem.Install({"BOOTSER.RAM", "DSYSTSER.RAM", "sample.rcf", "FIRMWARE.FLA"});
    if (install.empty() || !modem.Start()) return 1;

    platform::ScriptedDesktop desktop; // the file dialog's answer; any box would be recorded
    ui::TQuarnelForm form;
    form.show();
    QApplication::processEvents();
    Watch watch(form);
    StackSampler sampler;
    watch.StartPosting();
    sampler.Start(watch.LastHandled());
    bool ok = true;

    // The port chosen in the list: detection, then the boot into service mode.
    Phase prepare;
    prepare.name = "choose port (detect + boot)";
    watch.Begin(prepare);
    form.PortNr->setFocus();
    QTest::keyClick(form.PortNr, Qt::Key_Down);
    watch.End();
    if (form.ConnectionStatus->text() != "Serial modem connected") {
        std::fprintf(stderr, "the modem was not prepared: %s%s%s\n", form.ConnectionStatus->text().toUtf8().constData(),
                     desktop.BoxCount() ? "; " : "", desktop.BoxCount() ? desktop.LastBox().text.c_str() : "");
        ok = false;
    }

    // The data file and the RAD number, then Download and Yes to the warning.
    Phase download;
    download.name = quick ? "config download (unpaced)" : "configuration download";
    if (ok) {
        desktop.QueueOpenAnswer(install + "sample.rcf");
        QTest::mouseClick(form.SelectConfig, Qt::LeftButton);
        form.RadSpin->selectAll();
        QTest::keyClicks(form.RadSpin, "1234567");
        WarningAnswerer yes;
        const std::size_t writes0 = modem.Sim().Record().writes.size();
        watch.Begin(download);
        QTest::mouseClick(form.Download, Qt::LeftButton);
        watch.End();
        const std::string status = form.StatusBar->PanelText(2).toStdString();
        if (yes.answered != 1 || status != "Finished" || desktop.BoxCount() != 0 ||
            modem.Sim().Record().writes.size() == writes0) {
            std::fprintf(stderr, "the download did not finish: status \"%s\", warnings answered %d, boxes %zu%s%s\n",
                         status.c_str(), yes.answered, desktop.BoxCount(), desktop.BoxCount() ? ": " : "",
                         desktop.BoxCount() ? desktop.LastBox().text.c_str() : "");
            ok = false;
        }
    }

    // The modem switched off and on, Retry, then the firmware alone.
    Phase retry, firmware;
    retry.name = "retry (detect + boot)";
    firmware.name = quick ? "firmware download (unpaced)" : "firmware download";
    if (ok) {
        modem.Sim().PowerCycle();
        watch.Begin(retry);
        QTest::mouseClick(form.Retry, Qt::LeftButton);
        watch.End();
        if (form.ConnectionStatus->text() != "Serial modem connected") {
            std::fprintf(stderr, "the modem was not prepared again: %s\n",
                         form.ConnectionStatus->text().toUtf8().constData());
            ok = false;
        }
    }
    if (ok) {
        QTest::mouseClick(form.ConfigText, Qt::LeftButton);
        form.ConfigText->selectAll();
        QTest::keyClick(form.ConfigText, Qt::Key_Delete);
        QTest::mouseClick(form.RadSpin, Qt::LeftButton);
        desktop.QueueOpenAnswer(install + "FIRMWARE.FLA");
        QTest::mouseClick(form.SelectFirmware, Qt::LeftButton);
        form.RadSpin->selectAll();
        QTest::keyClicks(form.RadSpin, "3456789");
        WarningAnswerer yes;
        const int erases0 = modem.Sim().Record().erases;
        watch.Begin(firmware);
        QTest::mouseClick(form.Download, Qt::LeftButton);
        watch.End();
        const std::string status = form.StatusBar->PanelText(2).toStdString();
        if (yes.answered != 1 || status != "Finished" || desktop.BoxCount() != 0 ||
            modem.Sim().Record().erases == erases0) {
            std::fprintf(stderr, "the firmware download did not finish: status \"%s\", warnings answered %d, boxes %zu%s%s\n",
                         status.c_str(), yes.answered, desktop.BoxCount(), desktop.BoxCount() ? ": " : "",
                         desktop.BoxCount() ? desktop.LastBox().text.c_str() : "");
            ok = false;
        }
    }
    watch.StopPosting();
    sampler.Stop();

    if (table)
        std::printf("%-38s %9s %9s %9s %7s %7s %7s\n", "main loop through the window", "p50", "p99", "max",
                    "bar", "percent", "time");
    // Detection and boot post no percentages; only the downloads are held to a
    // stand-still goal.
    prepare.note = retry.note = "detection shows no progress";
    download.stillGoalS = kGoalStillS;
    // The modem reports nothing while it erases its flash, so nothing moves then.
    firmware.stillGoalS = kGoalStillS + options.eraseMs / 1000.0;
    char eraseNote[64];
    std::snprintf(eraseNote, sizeof eraseNote, "still goal %.1f s: the %.1f s erase shows no progress",
                  firmware.stillGoalS, options.eraseMs / 1000.0);
    firmware.note = eraseNote;
    std::vector<const Phase*> rows{&prepare};
    if (ok || !download.lateMs.empty()) rows.push_back(&download);
    if (!retry.lateMs.empty()) rows.push_back(&retry);
    if (!firmware.lateMs.empty()) rows.push_back(&firmware);
    for (const Phase* r : rows)
        PrintPhase(*r, table, ok);
    if (table)
        std::printf("%-38s %9s %7.1fms %7.1fms %6.2fs %6.2fs  (goals; bar/percent = longest stand-still)\n", "", "",
                    kGoalP99Ms, kGoalMaxMs, kGoalStillS, kGoalStillS);
    const std::vector<StackSampler::Sample> samples = sampler.Samples();
    for (const Phase* r : rows)
        PrintGaps(*r, trace, samples);
    int missedRows = 0;
    if (check) {
        for (const Phase* r : rows) {
            const std::string missed = MissedGoals(*r);
            if (missed.empty()) continue;
            ++missedRows;
            std::printf("MISSED: window: %s: %s\n", r->name.c_str(), missed.c_str());
        }
        if (missedRows == 0 && ok) std::printf("every row meets its goals\n");
    }
    std::fflush(stdout);
    if (!ok) return 1;
    return missedRows > 0 ? 1 : 0;
}
