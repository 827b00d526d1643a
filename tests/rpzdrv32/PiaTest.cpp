// The PC-card library against the driver on the simulated kernel with a modem card.
#include "CardFixture.h"

#include "driver/DriverTypes.h"

namespace rpzdrv32::test {
namespace {

TEST_F(CardTest, OpenFindsTheCardAndStartsItsInterrupts) {
    PIAHANDLE h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Flags(h), PIA_FLAG_ACTIVE | PIA_FLAG_REGISTERS | PIA_FLAG_INTERRUPTS);
    EXPECT_TRUE(host.Driver().State().started);
    EXPECT_TRUE(host.Driver().State().registered);
    EXPECT_NE(kernel.HeldAcquisition(kernel.ResourceOf(2)), 0u); // the card's COM port is reserved

    std::uint8_t cfg[PIA_CONFIG_SIZE];
    ASSERT_EQ(PIAGetConfig(h, cfg), 0u);
    // variant 4, revision 2, COM2, path (none yet), IRQ 3, base 0x2F8, socket 1, option, Vcc, buffers,
    // link quality 150 and 130.
    EXPECT_EQ(std::vector<std::uint8_t>(cfg, cfg + PIA_CONFIG_SIZE),
              (std::vector<std::uint8_t>{4, 2, 2, 0, 3, 0xF8, 0x02, 0, 0, 1, 0x41, 50, 0, 150, 130}));
    std::uint16_t status = 0;
    ASSERT_EQ(PIAGetStatus(h, &status), 0u);
    EXPECT_EQ(status, PIA_STATUS_PRESENT | PIA_STATUS_INTERRUPTS);

    // One program at a time: a second open finds the card busy.
    PIAHANDLE second = nullptr;
    EXPECT_EQ(PIAOpen(&second, window.Handle()), static_cast<std::uint32_t>(PIA_ERR_BUSY));
    EXPECT_EQ(second, nullptr);

    ASSERT_EQ(PIAClose(h), 0u);
    EXPECT_FALSE(host.Attached());
    EXPECT_FALSE(host.Driver().State().started);
    EXPECT_EQ(kernel.RegisteredClients(), 0u);
    EXPECT_EQ(kernel.HeldAcquisition(kernel.ResourceOf(2)), 0u);
    EXPECT_EQ(PIAClose(h), static_cast<std::uint32_t>(PIA_ERR_HANDLE));
    // And open again.
    h = Open();
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(CardTest, OpenFailures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"no card", [this] { kernel.RemoveCard(1); }, PIA_ERR_NO_CARD},
        {"port held by another program", [this] { kernel.failAcquire = true; }, PIA_ERR_BUSY},
        {"no driver", [] { SetChannelFactory([] { return std::unique_ptr<PcCardChannel>(); }); },
         PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD},
        {"socket not there", [] { SetChannelFactory([] { return MakeSocketChannel("/nonexistent/socket"); }); },
         PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        PIAHANDLE h = reinterpret_cast<PIAHANDLE>(1);
        EXPECT_EQ(PIAOpen(&h, window.Handle()), c.error);
        EXPECT_EQ(h, nullptr);
        EXPECT_FALSE(host.Attached()); // nothing left behind
        EXPECT_EQ(kernel.RegisteredClients(), 0u);
        // Back to a good state.
        kernel.failAcquire = false;
        UseInProcessDriver(host);
        if (!kernel.CardPresent(1)) kernel.InsertCard(1, card.Card(kBase));
    }
    PIAHANDLE h = Open();
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(CardTest, BytesGoOutAndComeBackPacketByPacket) {
    PIAHANDLE h = Open();
    std::uint8_t buf[700];
    std::int32_t n = 4;
    EXPECT_EQ(PIAWrite(h, buf, &n), static_cast<std::uint32_t>(PIA_ERR_NOT_INIT));
    ASSERT_EQ(PIAInit(h, 14), 0u);
    const std::uint8_t out[] = {1, 2, 3, 0, 0xFF};
    n = sizeof out;
    ASSERT_EQ(PIAWrite(h, out, &n), 0u);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(fromHost, std::vector<std::uint8_t>(out, out + 5));

    // Two packets in one burst: one data event, one packet per read, announced again between.
    std::vector<std::uint8_t> burst = Packet("ST00");
    const auto second = Packet("DM20400:abc");
    burst.insert(burst.end(), second.begin(), second.end());
    ModemSends(burst);
    EXPECT_EQ(window.Codes(), std::vector<std::int32_t>{4});
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), Packet("ST00"));
    EXPECT_EQ(window.Codes(), (std::vector<std::int32_t>{4, 4}));
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), second);
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(n, 0);

    // A packet still arriving is not handed out; its rest completes it.
    const auto p = Packet("IWM:");
    ModemSends(p.data(), 2);
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(n, 0);
    ModemSends(p.data() + 2, p.size() - 2);
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), p);

    // A flush drops what the card holds.
    card.ToHost(p.data(), p.size());
    ASSERT_EQ(PIAFlush(h), 0u);
    EXPECT_EQ(card.ReceiveWaiting(), 0u);
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(CardTest, BytesLostInTheCardsReceiverAreADriverError) {
    PIAHANDLE h = Open();
    ASSERT_EQ(PIAInit(h, 2), 0u);
    std::uint8_t buf[700];
    std::int32_t n = sizeof buf;
    // An answer lost in an overrun is found by the next read: event 1, the level tells why.
    card.LoseToOverrun(1);
    ModemSends(Packet("IWM:"));
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(window.Codes(), std::vector<std::int32_t>{1});
    // Told once until the level is read; the level is cleared by reading it.
    card.LoseToOverrun(1);
    ModemSends(Packet("IWM:"));
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(window.Codes(), std::vector<std::int32_t>{1});
    std::uint32_t level = 0;
    ASSERT_EQ(PIAResetErrorLevel(h, &level), 0u);
    EXPECT_EQ(level, static_cast<std::uint32_t>(PIA_ERR_OVERRUN));
    level = 0;
    ASSERT_EQ(PIAResetErrorLevel(h, &level), 0u);
    EXPECT_EQ(level, 0u);

    // A write finds at once an answer the receiver lost meanwhile, and what did arrive is kept.
    card.onHostBytes = [this](const std::uint8_t*, std::size_t) {
        card.LoseToOverrun(1);
        card.ToHost(Packet("IWM:").data(), 7);
        card.ToHost(Packet("ST00").data(), 7);
    };
    const std::uint8_t frame[] = {7, 0, 'W', 'M', ':', 0, 0};
    n = sizeof frame;
    ASSERT_EQ(PIAWrite(h, frame, &n), 0u);
    EXPECT_EQ(window.Codes(), (std::vector<std::int32_t>{1, 4, 1}));
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), Packet("ST00"));
    level = 0;
    ASSERT_EQ(PIAResetErrorLevel(h, &level), 0u);
    EXPECT_EQ(level, static_cast<std::uint32_t>(PIA_ERR_OVERRUN));
    EXPECT_EQ(PIAClose(h), 0u);
}

// A flush drops the queued notifications (as the device does before every operation); an error
// notice among them whose level is still unread is told again, or the error would go unheard.
TEST_F(CardTest, AFlushKeepsAnUnreadErrorNotice) {
    PIAHANDLE h = Open();
    ASSERT_EQ(PIAInit(h, 2), 0u);
    card.LoseToOverrun(1);
    ModemSends(Packet("IWM:"));
    std::uint8_t buf[700];
    std::int32_t n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    platform::RemoveMessages(window.Handle(), platform::WM_COMMNOTIFY);
    ASSERT_EQ(PIAFlush(h), 0u);
    EXPECT_EQ(window.Codes(), std::vector<std::int32_t>{1});
    std::uint32_t level = 0;
    ASSERT_EQ(PIAResetErrorLevel(h, &level), 0u);
    EXPECT_EQ(level, static_cast<std::uint32_t>(PIA_ERR_OVERRUN));
    // Once read, a flush tells nothing.
    ASSERT_EQ(PIAFlush(h), 0u);
    EXPECT_EQ(window.Codes(), std::vector<std::int32_t>{1});
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(CardTest, DamagedLengthsAreHandedOutBoundedAndNeverStall) {
    PIAHANDLE h = Open();
    ASSERT_EQ(PIAInit(h, 2), 0u);
    std::vector<std::uint8_t> junk(1000, 0xEE); // announces 0xEEEE bytes
    ModemSends(junk);
    std::uint8_t buf[1000];
    std::int32_t n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(n, 644); // at most one packet's worth
    n = 10; // a small buffer takes what fits; the rest of that packet is gone
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(CardTest, TakingTheCardOutIsAnnouncedAndRefusesFurtherWork) {
    PIAHANDLE h = Open();
    ASSERT_EQ(PIAInit(h, 2), 0u);
    kernel.RemoveCard(1);
    EXPECT_EQ(window.Codes(), std::vector<std::int32_t>{7});
    std::uint8_t buf[16];
    std::int32_t n = sizeof buf;
    EXPECT_EQ(PIARead(h, buf, &n), static_cast<std::uint32_t>(PIA_ERR_NO_CARD | PIA_ERR_REMOVED));
    n = 5; // lost with the card, as on the bus
    EXPECT_EQ(PIAWrite(h, buf, &n), static_cast<std::uint32_t>(PIA_ERR_NO_CARD | PIA_ERR_REMOVED));
    EXPECT_EQ(n, 5);
    // A flush (which may follow dropping the queued notifications) tells of the removal again.
    EXPECT_EQ(PIAFlush(h), static_cast<std::uint32_t>(PIA_ERR_NO_CARD | PIA_ERR_REMOVED));
    EXPECT_EQ(window.Codes(), (std::vector<std::int32_t>{7, 7}));
    std::uint16_t status = 0xFFFF;
    EXPECT_NE(PIAGetStatus(h, &status) & PIA_ERR_NO_CARD, 0u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Flags(h) & PIA_FLAG_ACTIVE, 0);
    std::uint32_t level = 0x8000'0000u;
    ASSERT_EQ(PIAResetErrorLevel(h, &level), 0u);
    EXPECT_EQ(level, 0x8000'0000u | PIA_ERR_NO_CARD | PIA_ERR_REMOVED); // ORed in
    level = 0;
    ASSERT_EQ(PIAResetErrorLevel(h, &level), 0u);
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(PIAClose(h), 0u);
    EXPECT_FALSE(host.Attached());

    kernel.InsertCard(1, card.Card(kBase));
    h = Open();
    EXPECT_EQ(Flags(h) & PIA_FLAG_ACTIVE, PIA_FLAG_ACTIVE);
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(CardTest, RegisterSelectors) {
    PIAHANDLE h = Open();
    using S = PIA_REGSEL;
    const S bootA{7, 0x20, 0x10, 0x20}, bootB{5, 0x04, 0x10, 0x02}, reset{0xFF, 0, 0x10, 0x01};
    ASSERT_EQ(PIAMaskRegisterBits(h, &bootA, PIA_MASK_SET), 0u);
    ASSERT_EQ(PIAMaskRegisterBits(h, &bootB, PIA_MASK_SET), 0u);
    EXPECT_EQ(card.Indexed(0x10), 0x22);
    EXPECT_EQ(card.Port(7), 0x20);
    std::uint32_t v = 0;
    ASSERT_EQ(PIAGetRegisterBits(h, &bootA, &v), 0u);
    EXPECT_EQ(v, 0x20u);
    ASSERT_EQ(PIAMaskRegisterBits(h, &reset, PIA_MASK_SET), 0u);
    ASSERT_EQ(PIAMaskRegisterBits(h, &bootB, PIA_MASK_CLEAR), 0u);
    EXPECT_EQ(card.Indexed(0x10), 0x21);

    // Status registers read under their masks; masks are reported without touching the card.
    card.SetIndexed(0x0E, 0xA5);
    const S fourth{0xFF, 0, 0x0E, 0x0F}, readyMask{6, 0x08, 6, 0x08};
    ASSERT_EQ(PIAGetRegisterBits(h, &fourth, &v), 0u);
    EXPECT_EQ(v, 0x05u);
    ASSERT_EQ(PIAGetRegisterMask(h, &readyMask, &v), 0u);
    EXPECT_EQ(v, 0x08u);

    // Shadow: a copy taken now, compared later, whatever the card does meanwhile.
    card.SetPort(8, 0x80);
    card.SetIndexed(0x0A, 0x08);
    const S shadow{8, 0xFF, 0x0A, 0xFF}, cond400{8, 0x80, 0x0A, 0x80}, byte0{0xFF, 0, 0x0A, 0x08},
        cond800{8, 0x40, 0x0A, 0x40};
    ASSERT_EQ(PIAUpdateShadow(h, &shadow), 0u);
    card.SetPort(8, 0);
    for (auto [sel, want] : {std::pair{cond400, 1u}, std::pair{byte0, 1u}, std::pair{cond800, 0u}}) {
        std::uint32_t match = 7;
        ASSERT_EQ(PIACompareShadowBits(h, &sel, &match), 0u);
        EXPECT_EQ(match, want);
    }

    // Selectors the card does not have, and unknown modes, are refused.
    const S dataPort{0, 0xFF, 0xFF, 0}, beyond{16, 0xFF, 0xFF, 0};
    EXPECT_EQ(PIAGetRegisterBits(h, &dataPort, &v), static_cast<std::uint32_t>(PIA_ERR_REQUEST));
    EXPECT_EQ(PIAGetRegisterBits(h, &beyond, &v), static_cast<std::uint32_t>(PIA_ERR_REQUEST));
    EXPECT_EQ(PIAMaskRegisterBits(h, &bootA, 2), static_cast<std::uint32_t>(PIA_ERR_REQUEST));
    EXPECT_EQ(PIAGetRegisterBits(reinterpret_cast<PIAHANDLE>(&v), &bootA, &v),
              static_cast<std::uint32_t>(PIA_ERR_HANDLE));
    EXPECT_EQ(PIAClose(h), 0u);
}

} // namespace
} // namespace rpzdrv32::test
