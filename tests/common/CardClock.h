#pragma once
// Runs the simulated card host's clock (the card modem's timers: erase, restart) from the
// program's message loop, so that it goes on while the protocols wait in their local loops.
// Needs quarnel_modemsim_pccard.
#include "PcCardHost.h"
#include "platform/Messages.h"

namespace quarneltest {

class CardClock : public platform::MessageWindow {
public:
    explicit CardClock(modemsim::PcCardHost& host) : host_(host) { platform::SetTimer(Handle(), 1, 10); }
    ~CardClock() override { platform::KillTimer(Handle(), 1); }
    void HandleMessage(const platform::Message& m) override {
        if (m.id == platform::WM_TIMER) host_.Tick();
    }

private:
    modemsim::PcCardHost& host_;
};

} // namespace quarneltest
