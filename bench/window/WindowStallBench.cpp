// Whether the window keeps going while it works, measured through the real window:
// the main window (offscreen) with the real workflows, against the simulated modem
// on a pseudo-terminal at the real line rate, used as service staff use it -- the
// port chosen in the port list (detection and boot), the data file chosen, the RAD
// number typed, Download clicked and the warning answered with Yes (backup, read,
// write, validation); then, the modem switched off and on, Retry clicked (detection
// and boot again), the configuration box emptied, the firmware file chosen and
// Download clicked (firmware download). Meanwhile another thread posts a message to the main loop
// every 10 ms; the benchmark reports how late the loop handles them (goal: p99 at
// most 50 ms), and the longest time the progress bar's position and the percent
// label stand still (goal: at most one second during the download).
//
// Usage: bench_window [--table] [--quick]
//   --quick   the modem answers as fast as the pseudo-terminal carries bytes (for
//             the test run: the whole path through the window in a few seconds)
#include "BenchReport.h"
#include "PacedModem.h"

#include "app/ui/Dialogs.h"
#include "app/ui/TQuarnelForm.h"
#include "platform/Messages.h"
#include "platform/ScriptedDesktop.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QComboBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeartbeat = 0x7F01; // the message this benchmark posts
constexpr int kPostEveryMs = 10;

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
    int heartbeatsLost = 0;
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

    void HandleMessage(const platform::Message& m) override {
        if (m.id != kHeartbeat) return;
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> g(lock_);
            const auto i = static_cast<std::size_t>(m.lParam);
            if (handled_.size() <= i) handled_.resize(i + 1, false);
            handled_[i] = true;
            if (phase_ && i >= firstCounted_ && i < posted_.size()) phase_->lateMs.push_back(Ms(now - posted_[i]));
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

void PrintPhase(const Phase& p, bool table, bool ok, bool progressGoal) {
    const double barStill = LongestStill(p.start, p.barChanges, p.end);
    const double percentStill = LongestStill(p.start, p.percentChanges, p.end);
    const double seconds = Ms(p.end - p.start) / 1000.0;
    if (table) {
        std::printf("%-38s %7.1fms %7.1fms %7.1fms %6.2fs %6.2fs %6.1fs%s%s\n", ("window: " + p.name).c_str(),
                    Percentile(p.lateMs, 50), Percentile(p.lateMs, 99), Percentile(p.lateMs, 100), barStill,
                    percentStill, seconds, progressGoal ? "" : "  (detection shows no progress)",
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
    QApplication app(argc, argv);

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
    watch.StartPosting();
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

    if (table)
        std::printf("%-38s %9s %9s %9s %7s %7s %7s\n", "main loop through the window", "p50", "p99", "max",
                    "bar", "percent", "time");
    // Detection and boot post no percentages; only the download is held to the
    // progress goal.
    PrintPhase(prepare, table, ok, false);
    if (ok || !download.lateMs.empty()) PrintPhase(download, table, ok, true);
    if (!retry.lateMs.empty()) PrintPhase(retry, table, ok, false);
    if (!firmware.lateMs.empty()) PrintPhase(firmware, table, ok, true);
    if (table)
        std::printf("%-38s %9s %7.1fms %9s %6.2fs %6.2fs  (goals; bar/percent = longest stand-still)\n", "", "",
                    50.0, "", 1.0, 1.0);
    return ok ? 0 : 1;
}
