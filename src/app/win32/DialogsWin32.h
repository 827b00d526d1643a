#pragma once
// The four small windows that serve the main window, on the system's controls.
// Each is created once at start-up and reused, centres itself when it is created,
// and is shown modally over its owner; Execute() answers the modal result
// (0 = none, 1 = mrOk, 2 = mrCancel).
#include "app/win32/Win32Ui.h"

#include "platform/Messages.h"

#include <functional>
#include <string>
#include <vector>

namespace win32ui {

class TDialog : public Window {
public:
    // A test or a tool looks at each dialog when it has come up (inside its modal
    // loop), for example to answer it.
    static std::function<void(TDialog&)> onShown;

    TDialog(HWND owner, const char* className, const char* caption, int width, int height, bool closeBox = true);
    ~TDialog() override;

    // Shows the dialog modally over its owner until it is done; its modal result.
    int Execute();
    void Done(int result);
    bool Showing() const { return loop_ != nullptr; }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // A control's command (a button, Enter = IDOK, Esc = IDCANCEL).
    virtual void Command(int id, int code) = 0;
    // The title bar's close.
    virtual void CloseClick() { Done(0); }
    // The window became active (each time it is shown).
    virtual void FormActivate() {}
    // The control that has the focus when the dialog comes up.
    virtual HWND FirstFocus() const { return nullptr; }
    // A read-only memo without a border on the dialog's face.
    HWND Memo(int x, int y, int width, int height);
    HWND Icon(LPCSTR systemIcon, int x, int y);
    HWND Button(const char* caption, int id, int x, int y, bool isDefault);

private:
    HWND owner_;
    platform::LocalLoop* loop_ = nullptr;
    int result_ = 0;
    bool done_ = false;
};

// A notice with "Do not show this message again".
class TMsgBox : public TDialog {
public:
    explicit TMsgBox(HWND owner);
    void OKClick();
    void SetNotice(const std::string& notice);

    HWND Image1, Memo, OK, CheckBox, Label;

protected:
    void Command(int id, int code) override;
    void FormActivate() override;
    HWND FirstFocus() const override { return OK; }
};

// Asks for the modem model.
class TSelectModem : public TDialog {
public:
    explicit TSelectModem(HWND owner);
    void OKEJClick();
    void SetQuestion(const std::string& question, const std::vector<std::string>& choices);
    // The text of the list (empty when nothing is chosen).
    std::string Choice() const;

    HWND Image1, Memo, ComboBox, OKEJ;

protected:
    void Command(int id, int code) override;
    void CloseClick() override;
    void FormActivate() override;
    HWND FirstFocus() const override { return ComboBox; }
};

// Shown for three seconds at start-up; only its timer ends it.
class TSplashScreen : public TDialog {
public:
    static constexpr UINT_PTR kTimerId = 1;
    static constexpr UINT kIntervalMs = 3000;
    explicit TSplashScreen(HWND owner = nullptr);
    void TimerTimer();

    HWND ImageIcon, LabelProduct, LabelRelease, LabelHadrel, LabelRights;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Command(int, int) override {}
    void CloseClick() override {}
    void FormActivate() override;
};

// The warning before a download, with "Do not show this warning again".
class TWarnMsgDlg : public TDialog {
public:
    explicit TWarnMsgDlg(HWND owner);
    void YesBtnClick();
    void NoBtnClick();
    void SetWarning(const std::string& warning);

    HWND StopIcon, WarnMsgText, YesBtn, NoBtn, WarnMsgCheckBox;

protected:
    void Command(int id, int code) override;
    // The title bar's close: modal result 2, as Yes.
    void CloseClick() override { Done(2); }
    void FormActivate() override;
    HWND FirstFocus() const override { return YesBtn; }
};

} // namespace win32ui
