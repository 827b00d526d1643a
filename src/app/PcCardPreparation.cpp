// Preparing the modem in the PC Card slot: open the card, boot its modem into service mode, and
// make it the window's current modem.
#include "app/QuarnelFormCore.h"
#include "app/WorkflowTexts.h"
#include "config/control/ModemRPxControl.h"
#include "errors/ErrorMgr.h"
#include "platform/Desktop.h"

namespace {

constexpr char kCardConnectedText[] = "PC-Card modem connected";

} // namespace

void QuarnelFormCore::PreparePcCard() {
    if (Proceed) {
        PcCardControl = std::make_unique<ModemRPxControl>(InstallPath);
        platform::CurrentDesktop().SetCurrentFolder(InstallPath);
        ErrorMgr em;
        LastResult = PcCardControl->Open(0, 1);
        if (LastResult != 0) {
            if (!stopRequested_) ShowModemError(app::kTxtCardNotOpened, em.Error(), 0);
            ResetModemState();
            Proceed = false;
        }
    }
    if (!Proceed) return;
    ErrorMgr em;
    LastResult = PcCardControl->Connect(Handle());
    // A new preparation (or the window's close) asked for meanwhile: this one ends quietly, as
    // the serial one does, and what was asked for follows.
    if (stopRequested_) {
        ResetModemState();
        return;
    }
    if (LastResult != 0) {
        ShowModemError(app::kTxtCardNotPrepared, em.Error(), 0);
        ResetModemState();
        return;
    }
    controls_.SetText(FormControl::ConnectionStatus, kCardConnectedText);
    controls_.SetEnabled(FormControl::Download, true);
    controls_.SetVisible(FormControl::NoModemConnected, false);
    controls_.SetVisible(FormControl::ModemConnected, true);
    SetStatus(app::kFinishedText);
    ModemReady = true;
    CurrentControl = PcCardControl.get();
}
