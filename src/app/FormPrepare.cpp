// Preparing the attached modem: the port choice, the retry, the preparation of a
// COM port, the RSx notices, the RAD number read through the binary-protocol
// library and the model question. Also the way a running workflow is stopped when
// the user starts a new preparation in the middle of it.
#include "app/QuarnelFormCore.h"

#include "app/WorkflowTexts.h"
#include "binprotocol/binprotocol.h"
#include "errors/ErrorMgr.h"
#include "platform/Desktop.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolState.h"

#include <cstring>

namespace {

constexpr char kPcCardEntry[] = "PC-Card";

struct ModelName {
    const char* name;
    std::uint16_t code;
};
// The models the user can name, in the order the full list offers them.
constexpr ModelName kModels[] = {{"RKA", 0x3201}, {"RKB", 0x3C01}, {"RKC", 0x4601}, {"RKD", 0x5A01},
                                 {"RLA", 0x3202}, {"RLB", 0x3C02}, {"RLC", 0x4602}, {"RLD", 0x5A02},
                                 {"RWA", 0x3204}, {"RWB", 0x3C04}, {"RWC", 0x4604}, {"RWD", 0x5A04}};

} // namespace

int QuarnelFormCore::PortNumberOf(const std::string& entry) {
    if (entry.size() == 5 && entry.compare(0, 4, "COM ") == 0 && entry[4] >= '1' && entry[4] <= '9')
        return entry[4] - '0';
    return 0;
}

std::uint16_t QuarnelFormCore::ModelCodeOf(const std::string& name) {
    for (const ModelName& m : kModels)
        if (name == m.name) return m.code;
    return 0;
}

// ---- Entry points and interrupting ----

void QuarnelFormCore::RunEntry(const std::function<void()>& body) {
    ++entryDepth_;
    try {
        body();
    } catch (...) {
        --entryDepth_;
        throw;
    }
    --entryDepth_;
    // The outermost entry point has returned: the workflow that was asked to stop
    // has unwound and nothing uses its modem control any more.
    if (entryDepth_ == 0) RunPendingPreparation();
}

void QuarnelFormCore::RequestStop(const PendingPreparation& next) {
    pending_ = next;
    stopRequested_ = true;
    Proceed = false;
    // The protocol operation under way ends as aborted; its local loop returns, and
    // the workflow around it goes no further.
    if (Protocol* p = ProtocolState().currentProtocol; p && p->State() >= 0) p->Finish(result::kAborted);
}

void QuarnelFormCore::RunPendingPreparation() {
    while (stopRequested_) {
        stopRequested_ = false;
        const PendingPreparation next = pending_;
        if (!next.prepare) {
            Busy = false;
            continue;
        }
        ++entryDepth_;
        try {
            ResetModemState();
            if (!next.retry) {
                controls_.SetEnabled(FormControl::Retry, true);
                PreparedPort = next.entry;
            }
            Busy = true;
            PrepareEntry(PreparedPort);
            Busy = false;
            if (!stopRequested_) ReadRadFromModem();
        } catch (...) {
            --entryDepth_;
            throw;
        }
        --entryDepth_;
    }
}

bool QuarnelFormCore::CanGoOn() const {
    return Proceed && !stopRequested_;
}

// ---- Preparation ----

void QuarnelFormCore::PortNrChange() {
    RunEntry([this] {
        LastResult = 0;
        const std::string entry = controls_.Text(FormControl::PortNr);
        if (Busy) {
            // A workflow runs. Once the user agrees to stop it, the new preparation
            // follows as soon as it has unwound; otherwise nothing changes (and the
            // library is not asked for the RAD number while the workflow holds the port).
            if (stopRequested_ || ConfirmInterrupt()) RequestStop({false, entry});
            return;
        }
        if (PreparedPort == entry && ModemReady) {
            platform::CurrentDesktop().MessageBox(entry == kPcCardEntry
                                                      ? "PC-Card modem already prepared and connected"
                                                      : "Radio modem already prepared and connected",
                                                  std::string("Information"), platform::MB_ICONEXCLAMATION);
        } else {
            ResetModemState();
            Proceed = true;
            controls_.SetEnabled(FormControl::Retry, true);
            PreparedPort = entry;
            Busy = true;
            PrepareEntry(entry);
            Busy = false;
        }
        ReadRadFromModem();
    });
}

void QuarnelFormCore::RetryClick() {
    RunEntry([this] {
        if (Busy) {
            if (stopRequested_ || ConfirmInterrupt()) RequestStop({true, {}});
            return;
        }
        ResetModemState();
        Busy = true;
        PrepareEntry(PreparedPort);
        Busy = false;
        ReadRadFromModem();
    });
}

void QuarnelFormCore::PrepareEntry(const std::string& entry) {
    if (const int n = PortNumberOf(entry)) {
        PrepareSerialModem(n);
    } else if (entry == kPcCardEntry) {
        PreparePcCard();
    }
    // Nothing is prepared while no port was chosen yet.
}

void QuarnelFormCore::PrepareSerialModem(int portNumber) {
    if (!Proceed) return;
    platform::Desktop& desktop = platform::CurrentDesktop();
    SerialControl = std::make_unique<ModemRKxControl>(InstallPath);
    SetStatus("Detecting modem");
    desktop.SetBusyCursor(true);
    SerialControl->SetPortNumber(portNumber);
    SerialControl->SetProbeScope(SerialProbeScope);
    int code = 0;
    {
        ErrorMgr em;
        LastResult = SerialControl->Open(0, 1);
        code = em.Error();
    }
    // The window goes on during the detection; a new preparation asked for meanwhile
    // follows at once, without booting this modem first.
    if (stopRequested_) {
        ResetModemState();
        return;
    }
    switch (LastResult) {
    case 0: {
        LastResult = 1;
        {
            ErrorMgr em;
            LastResult = SerialControl->Connect(Handle());
            code = em.Error();
        }
        if (LastResult != 0) {
            if (!stopRequested_) ShowModemError(app::kTxtPrepareError, code, 0);
            ResetModemState();
            return;
        }
        controls_.SetText(FormControl::ConnectionStatus, "Serial modem connected");
        controls_.SetEnabled(FormControl::Download, true);
        controls_.SetVisible(FormControl::NoModemConnected, false);
        controls_.SetVisible(FormControl::ModemConnected, true);
        SetStatus(app::kFinishedText);
        ModemReady = true;
        desktop.SetBusyCursor(false);
        CurrentControl = SerialControl.get();
        return;
    }
    case 2: // RSx in its configuration download mode
        ShowRsxConnected();
        controls_.SetEnabled(FormControl::SelectFirmware, false);
        ShowModeNotice(FormControl::FirmwareText, app::kTxtRsxConfigMode);
        return;
    case 3: // RSx in its firmware download mode
        ShowRsxConnected();
        controls_.SetEnabled(FormControl::SelectConfig, false);
        controls_.SetEnabled(FormControl::ConfigText, false);
        controls_.SetEnabled(FormControl::RadSpin, false);
        ShowModeNotice(FormControl::UpDown, app::kTxtRsxFirmwareMode);
        return;
    default:
        if (!stopRequested_) ShowModemError(app::kTxtNotOpened, code, 0);
        ResetModemState();
        Proceed = false;
        return;
    }
}

void QuarnelFormCore::ShowRsxConnected() {
    controls_.SetText(FormControl::ConnectionStatus, "Radio modem RSx connected");
    controls_.SetEnabled(FormControl::Download, true);
    controls_.SetVisible(FormControl::NoModemConnected, false);
    controls_.SetVisible(FormControl::ModemConnected, true);
    SetStatus(app::kFinishedText);
    ModemReady = true;
}

void QuarnelFormCore::ShowModeNotice(FormControl control, unsigned textId) {
    controls_.SetEnabled(control, false);
    if (!IsMsgBoxHidden()) {
        LoadText(textId);
        controls_.ShowMsgBox(MessageBuffer);
        controls_.Repaint(FormControl::Form);
    }
    RsxModem = true;
    platform::CurrentDesktop().SetBusyCursor(false);
    CurrentControl = SerialControl.get();
}

void QuarnelFormCore::ReadRadFromModem() {
    // The PC card has no COM port number, and the library is not asked while a
    // workflow holds the modem.
    if (Busy || stopRequested_) return;
    const int port = PortNumberOf(controls_.Text(FormControl::PortNr));
    if (port == 0) return;
    // No error manager is active here: a failure of the library shows nothing.
    if (!::Open(port)) ReportError(app::kErrLibrary);
    char rad[12] = {};
    if (::ReadRad(rad)) {
        rad[sizeof rad - 1] = '\0';
        ModemRadText = rad;
        controls_.SetText(FormControl::RadSpin, ModemRadText);
    }
    if (!::Close()) ReportError(app::kErrLibrary);
}

std::uint16_t QuarnelFormCore::AskModelCode(std::uint16_t code) {
    const int low = code & 0xFF;
    std::vector<std::string> choices;
    if (low >= 5 && low <= 8) {
        choices = {kModels[low - 5].name, kModels[4 + low - 5].name};
    } else if (low == 10) {
        for (const ModelName& m : kModels)
            choices.push_back(m.name);
    } else {
        return code;
    }
    std::memset(MessageBuffer, 0, sizeof MessageBuffer);
    LoadText(app::kTxtChooseModel);
    const std::string choice = controls_.ShowSelectModem(MessageBuffer, choices);
    if (low != 10) return choice == choices[0] ? kModels[low - 5].code : kModels[4 + low - 5].code;
    const std::uint16_t chosen = ModelCodeOf(choice);
    return chosen ? chosen : code;
}
