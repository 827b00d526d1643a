/*
 * Keeps a whole window in memory: setters and repaint requests write to one map entry per control,
 * while panel texts, progress, port entries and dialog calls land in public members that a test
 * reads back. Data also flows the other way, since a test fills the answer queues before the logic
 * opens a dialog, and each dialog call records itself and then takes the oldest queued answer or a
 * fixed default. Setters and getters share the same map, so a test can arrange a starting state
 * through the very calls the logic uses.
 */
#pragma once
// A window for the main window's logic without widgets: keeps every control's
// state as the widget window would, counts repaints, and answers the dialogs from
// a script.
#include "app/FormControls.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

class FakeFormControls : public FormControls {
public:
    struct ControlState {
        bool enabled = true;
        bool visible = true;
        std::string text;
        std::string hint;
        int repaints = 0;
    };
    struct DialogCall {
        enum Kind { MsgBox, SelectModem, WarnMsgDlg } kind;
        std::string text;
        std::vector<std::string> choices;
    };

    FakeFormControls() {
        // The design-time state of the window.
        state[FormControl::Retry].enabled = false;
        state[FormControl::Download].enabled = false;
        state[FormControl::ModemConnected].visible = false;
        state[FormControl::RadSpin].text = "0";
    }

    void SetEnabled(FormControl c, bool enabled) override { state[c].enabled = enabled; }
    bool IsEnabled(FormControl c) const override { return Get(c).enabled; }
    void SetVisible(FormControl c, bool visible) override { state[c].visible = visible; }
    bool IsVisible(FormControl c) const override { return Get(c).visible; }
    void SetText(FormControl c, const std::string& text) override {
        // The port box takes only a text that is already in the port list, as a drop-down list
        // would. With "COM 1" added, "COM 1" stays, while "COM 9" leaves the box empty. Entries
        // must therefore be added before one is selected.
        if (c == FormControl::PortNr) {
            bool known = false;
            for (const auto& e : ports) known = known || e == text;
            state[c].text = known ? text : "";
            return;
        }
        state[c].text = text;
    }
    std::string Text(FormControl c) const override { return Get(c).text; }
    void SetHint(FormControl c, const std::string& hint) override { state[c].hint = hint; }
    std::string Hint(FormControl c) const override { return Get(c).hint; }
    void Repaint(FormControl c) override { ++state[c].repaints; }

    void SetStatusText(int panel, const std::string& text) override {
        // A panel index outside 0 to 2 changes no panel, but the text still enters the history.
        // The history thus counts calls, including repeated and empty texts.
        if (panel >= 0 && panel < 3) panels[panel] = text;
        statusHistory.push_back(text);
    }
    std::string StatusText(int panel) const override { return panel >= 0 && panel < 3 ? panels[panel] : ""; }

    void SetProgress(int position, int maximum) override {
        progressPosition = position;
        progressMax = maximum;
    }

    void AddPortEntry(const std::string& entry) override { ports.push_back(entry); }
    std::vector<std::string> PortEntries() const override { return ports; }

    void CenterOnScreen() override { ++centred; }
    void SetHintHidePause(int ms) override { hintHidePause = ms; }
    std::string ApplicationHint() const override { return applicationHint; }
    void CreateRunTimeControls() override { runTimeControls = true; }
    void DestroyRunTimeControls() override { runTimeControls = false; }
    void MatchUpDownHeight() override { upDownMatched = true; }

    int ShowMsgBox(const std::string& notice) override {
        dialogs.push_back({DialogCall::MsgBox, notice, {}});
        return TakeResult(mrOk);
    }
    std::string ShowSelectModem(const std::string& question, const std::vector<std::string>& choices) override {
        dialogs.push_back({DialogCall::SelectModem, question, choices});
        if (selectAnswers.empty()) return "";
        std::string a = selectAnswers.front();
        selectAnswers.pop_front();
        return a;
    }
    int ShowWarnMsgDlg(const std::string& warning) override {
        dialogs.push_back({DialogCall::WarnMsgDlg, warning, {}});
        return TakeResult(mrCancel);
    }

    int Repaints(FormControl c) const { return Get(c).repaints; }

    // Mutable because the const getters look up with operator[], which inserts a default entry
    // (enabled, visible, empty texts) for a control that was not touched before.
    mutable std::map<FormControl, ControlState> state;
    std::string panels[3];
    std::vector<std::string> statusHistory;
    int progressPosition = 0, progressMax = 100;
    std::vector<std::string> ports;
    int centred = 0;
    int hintHidePause = 0;
    std::string applicationHint;
    bool runTimeControls = false;
    bool upDownMatched = false;
    std::vector<DialogCall> dialogs;
    // Modal results of TMsgBox and TWarnMsgDlg, in order; then the default of each.
    std::deque<int> dialogResults;
    // The list text TSelectModem ends with, in order; then "".
    std::deque<std::string> selectAnswers;

private:
    const ControlState& Get(FormControl c) const { return state[c]; }
    int TakeResult(int fallback) {
        // Both modal dialogs draw from one queue, so answers must be queued in the order in which
        // the dialogs will open. An empty queue gives the caller's own default.
        if (dialogResults.empty()) return fallback;
        int r = dialogResults.front();
        dialogResults.pop_front();
        return r;
    }
};
