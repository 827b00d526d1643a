#pragma once
// The window of the command line: the main window's controls kept as plain state
// for the shared workflows, the dialogs answered without asking anybody, and what
// a user would see reported to CliOutput. Also the desktop of the command line,
// whose message boxes go to CliOutput and are answered with their default button.
#include "CliOutput.h"
#include "app/FormControls.h"
#include "platform/Desktop.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class CliControls : public FormControls {
public:
    // modelName: the answer to the model question (RKA..RWD), when the user gave one.
    CliControls(CliOutput& out, std::optional<std::string> modelName);

    void SetEnabled(FormControl control, bool enabled) override;
    bool IsEnabled(FormControl control) const override;
    void SetVisible(FormControl control, bool visible) override;
    bool IsVisible(FormControl control) const override;
    void SetText(FormControl control, const std::string& text) override;
    std::string Text(FormControl control) const override;
    void SetHint(FormControl control, const std::string& hint) override;
    std::string Hint(FormControl control) const override;
    void Repaint(FormControl) override {}
    void SetStatusText(int panel, const std::string& text) override;
    std::string StatusText(int panel) const override;
    void SetProgress(int, int) override {}
    void AddPortEntry(const std::string& entry) override { ports_.push_back(entry); }
    std::vector<std::string> PortEntries() const override { return ports_; }
    void CenterOnScreen() override {}
    void SetHintHidePause(int) override {}
    std::string ApplicationHint() const override { return {}; }
    void CreateRunTimeControls() override {}
    void DestroyRunTimeControls() override {}
    void MatchUpDownHeight() override {}

    // The RSx notices are shown; the model question takes the given model when it
    // is among the choices (otherwise nothing is chosen); the download warning is
    // answered Yes: the steps on the command line are the user's choice already.
    int ShowMsgBox(const std::string& notice) override;
    std::string ShowSelectModem(const std::string& question, const std::vector<std::string>& choices) override;
    int ShowWarnMsgDlg(const std::string& warning) override;

private:
    CliOutput& out_;
    std::optional<std::string> modelName_;
    std::map<FormControl, bool> enabled_, visible_;
    std::map<FormControl, std::string> texts_, hints_;
    std::string status_[3];
    std::vector<std::string> ports_;
};

class CliDesktop : public platform::HeadlessDesktop {
public:
    explicit CliDesktop(CliOutput& out) : out_(out) {}
    // Shown as "[caption] text"; a box without a caption is an "Error" when it
    // carries the exclamation or stop icon. Answered with the default button.
    int MessageBox(const std::string& text, const std::optional<std::string>& caption,
                   unsigned flags) override;

private:
    CliOutput& out_;
};
