// The preparation of the modem in the PC Card slot.
#include "app/QuarnelFormCore.h"

namespace {
constexpr unsigned kTxtCardNotOpened = 12;
constexpr int kNoCardError = 15;
} // namespace

// This build has no PC-card modem control: the card is reported as not found, and
// the window goes back to the state without a modem.
void QuarnelFormCore::PreparePcCard() {
    if (!Proceed) return;
    ShowModemError(kTxtCardNotOpened, kNoCardError, 0);
    ResetModemState();
    Proceed = false;
}
