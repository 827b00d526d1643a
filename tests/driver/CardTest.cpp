// Card side: Card Services information, card search and open, event registration, port reservation,
// interrupt delivery and card events, in both Card Services bindings.
#include "DriverFixture.h"

namespace rpzvdd::test {
namespace {

using sim::SimCard;
using sim::VpicdCall;

// The request block holds the text buffer address, the buffer size and the address of the word
// that receives the Card Services level.
TEST_F(DriverTest, CsInfoCopiesTheVendorTextAndLevel) {
    EXPECT_EQ(Request(FN_CS_INFO, Block().u32(buf).u16(64).u32(word1)), ST_OK);
    EXPECT_EQ(k.PeekU16(word1), 0x0210);
    auto text = k.Peek(buf, 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data())), "Simulated Card Services");
    // The text takes only 23 characters, yet the last byte of the 64-byte buffer must be 0 as
    // well.
    EXPECT_EQ(text[63], 0);

    // A small buffer gets size - 1 characters and a NUL in its last byte; the byte after stays.
    k.Poke(buf, std::vector<std::uint8_t>(8, 0x55));
    EXPECT_EQ(Request(FN_CS_INFO, Block().u32(buf).u16(5).u32(word1)), ST_OK);
    EXPECT_EQ(k.Peek(buf, 6), (std::vector<std::uint8_t>{'S', 'i', 'm', 'u', 0, 0x55}));
}

TEST_F(DriverTest, CsInfoWithoutCardServices) {
    k.csPresent = false;
    // SetUp has already loaded a driver with Card Services present, so another one is loaded after
    // the change. Other tests that alter the simulated machine do the same.
    Load();
    k.Poke(buf, {'x', 'y'});
    k.PokeU16(word1, 0x7777);
    EXPECT_EQ(Request(FN_CS_INFO, Block().u32(buf).u16(64).u32(word1)), ST_NO_CARD_SERVICES);
    // On failure the buffer becomes an empty string by its first byte alone, and the level word is
    // cleared instead of keeping 0x7777.
    EXPECT_EQ(k.Peek(buf, 2), (std::vector<std::uint8_t>{0, 'y'}));
    EXPECT_EQ(k.PeekU16(word1), 0);
    // Nor can a card be found, on any socket, or events registered: every request that needs
    // Card Services says they are not there.
    EXPECT_EQ(OpenCard(), ST_NO_CARD_SERVICES);
    EXPECT_EQ(OpenCard(0), ST_NO_CARD_SERVICES);
    EXPECT_EQ(OpenCard(1), ST_NO_CARD_SERVICES);
    // The handle is checked before the presence of Card Services, so handle 5 is a bad handle even
    // here. The registration with handle 1 fails the same way, while handle 0 matches the state
    // with no card open and gets as far as the missing services.
    EXPECT_EQ(OpenCard(0, 5), ST_BAD_HANDLE);
    EXPECT_EQ(RegisterApc(), ST_BAD_HANDLE);
    EXPECT_EQ(Request(FN_REGISTER_EVENTS, Block().u16(0).u16(0xFF).u32(kApc)), ST_NO_CARD_SERVICES);
    EXPECT_EQ(drv->State().attachCount, 0);
    ClientRegs r;
    r.ax = 0x0002; // the 16-bit binding too
    r.es = 0x1234;
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_NO_CARD_SERVICES);
}

TEST_F(DriverTest, CardServicesBelowLevel2OrWithoutSignatureCountsAsAbsent) {
    for (int variant = 0; variant < 2; ++variant) {
        // Each pass breaks one condition only: first a level of 0x0110 with a good signature, then
        // level 0x0210 with a bad one.
        k.csLevel = variant == 0 ? 0x0110 : 0x0210;
        k.csSignatureOk = variant == 0;
        Load();
        EXPECT_FALSE(drv->Client()->Present());
        EXPECT_EQ(Request(FN_CS_INFO, Block().u32(buf).u16(64).u32(word1)), ST_NO_CARD_SERVICES);
    }
}

TEST_F(DriverTest, OpenCardFillsTheRecord) {
    k.PokeU16(word2, 0x9999);
    // The defaults search all sockets (0xFFFF) with handle 0, meaning no card is open yet. The
    // fixture's card value 0x21 gives 1 + 3 = 4 for the first record byte and 2 for the second,
    // and base 0x2F8 is stored low byte first as F8 02.
    ASSERT_EQ(OpenCard(), ST_OK);
    EXPECT_EQ(k.PeekU16(word1), 1); // card handle
    EXPECT_EQ(k.PeekU16(word2), 2); // result
    // variant (0x21 & 0x0F) + 3, (0x21 >> 4) & 0x0F, 0, 0, IRQ, base (4 bytes), COM2, socket 1, option, Vcc,
    // Vpp1, Vpp2
    EXPECT_EQ(k.Peek(rec, kCardRecordSize),
              (std::vector<std::uint8_t>{4, 2, 0, 0, 3, 0xF8, 0x02, 0, 0, 2, 1, 0x41, 50, 0, 0}));
    EXPECT_EQ(drv->State().cardSocket, 1);
    EXPECT_EQ(drv->State().cardIoBase, 0x2F8);
    EXPECT_EQ(drv->State().comPort, 2);
    EXPECT_EQ(drv->Client()->ManufacturerCode(), kModemManufacturerCode);
    ASSERT_NE(drv->Interrupt(), nullptr);
    EXPECT_EQ(drv->Interrupt()->Irq(), 3);
    // Opening again with the open card's handle refreshes it.
    EXPECT_EQ(OpenCard(1, 1), ST_OK);
}

// An occupied socket with a different card ends the search, so the modem in socket 1 is not
// reached from socket 0. The record and the result word are cleared, and naming socket 1 directly
// still opens the modem.
TEST_F(DriverTest, CardSearchStopsAtAnotherCard) {
    k.InsertCard(0, SimCard::Other());
    EXPECT_EQ(OpenCard(0xFFFF), ST_NO_CARD);
    EXPECT_EQ(k.PeekU16(word2), 0);
    EXPECT_EQ(k.Peek(rec, kCardRecordSize), std::vector<std::uint8_t>(kCardRecordSize, 0));
    EXPECT_EQ(drv->State().cardHandle, 0);
    EXPECT_EQ(OpenCard(1), ST_OK);
    EXPECT_EQ(k.Peek(rec + 10, 1)[0], 1);
}

TEST_F(DriverTest, EmptySocketsAreSkippedAndTheAlternativeCardIsFound) {
    k.RemoveCard(1);
    k.InsertCard(1, SimCard::Alternative(0x3E8, 4));
    ASSERT_EQ(OpenCard(), ST_OK); // socket 0 is empty
    // The alternative card has 0 in both leading bytes. IRQ 4 and base 0x3E8 come from the
    // inserted card, and that base matches COM3, hence the 3 in byte 9.
    EXPECT_EQ(k.Peek(rec, kCardRecordSize),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 4, 0xE8, 0x03, 0, 0, 3, 1, 0x41, 50, 0, 0}));
}

TEST_F(DriverTest, OpenCardRefusals) {
    // With no card open only handle 0 is accepted; once a card is open its own handle, 1, is valid
    // too, but only together with its socket.
    EXPECT_EQ(OpenCard(0xFFFF, 2), ST_BAD_HANDLE);
    EXPECT_EQ(OpenCard(2), ST_BAD_SOCKET); // two sockets: 0 and 1
    EXPECT_EQ(OpenCard(0), ST_NO_CARD);    // empty
    ASSERT_EQ(OpenCard(), ST_OK);
    EXPECT_EQ(OpenCard(0, 1), ST_BAD_SOCKET); // not the open card's socket
    EXPECT_EQ(OpenCard(0xFFFF, 3), ST_BAD_HANDLE);
}

TEST_F(DriverTest, SocketRangeFollowsTheCardServicesLevel) {
    // Level 0x0200 numbers two sockets 1 and 2, so socket 0 is out of range and socket 2 is merely
    // empty. Level 0x0210 numbers them from 0.
    k.csLevel = 0x0200; // sockets 1 to count
    Load();
    EXPECT_EQ(drv->Client()->FirstSocket(), 1u);
    EXPECT_EQ(drv->Client()->LastSocket(), 2u);
    EXPECT_EQ(OpenCard(0), ST_BAD_SOCKET);
    EXPECT_EQ(OpenCard(2), ST_NO_CARD);
    EXPECT_EQ(OpenCard(), ST_OK);

    k.csLevel = 0x0210;
    k.socketCount = 0; // no sockets at all: nothing to search
    Load();
    // Without sockets, a named socket is out of range, whereas a search over all of them simply
    // finds no card.
    EXPECT_EQ(OpenCard(0), ST_BAD_SOCKET);
    EXPECT_EQ(OpenCard(), ST_NO_CARD);
}

TEST_F(DriverTest, ComPortMatching) {
    struct Case {
        std::uint16_t base;
        bool com0Contention;
        std::uint16_t status;
        std::uint8_t port;
    };
    // Port 10 gets base 0x2A0, which shows that matching goes by the port table and is not limited
    // to COM1 to COM4.
    k.SetComPort(10, true, 0x2A0);
    for (const Case c :
         {Case{0x3F8, false, ST_OK, 1}, Case{0x2E8, false, ST_OK, 4}, Case{0x2A0, false, ST_OK, 10},
          Case{0x100, false, ST_FAILED, 0}, Case{0x100, true, ST_OK, 0}}) {
        SCOPED_TRACE(c.base);
        // Port 0 is the fallback for a base that no port has. Base 0x100 opens with port number 0
        // when this entry has a contention handler and fails when it has none.
        k.SetComPort(0, c.com0Contention, 0xFFFF, c.com0Contention);
        SimCard card = SimCard::Modem(c.base, 3);
        k.InsertCard(1, card);
        Load();
        EXPECT_EQ(OpenCard(), c.status);
        EXPECT_EQ(k.Peek(rec + 9, 1)[0], c.port);
        EXPECT_EQ(drv->State().comPort, c.port);
    }
    // A matched port without a contention handler fails.
    k.SetComPort(3, true, 0x3E8, false);
    k.InsertCard(1, SimCard::Modem(0x3E8, 3));
    Load();
    EXPECT_EQ(OpenCard(), ST_FAILED);
}

TEST_F(DriverTest, ReopeningOnAnotherIrqReplacesTheInterruptObject) {
    ASSERT_EQ(OpenCard(), ST_OK);
    k.InsertCard(1, SimCard::Modem(kBase, 9));
    // Passing the open card's handle refreshes the record from the card now in the socket, so the
    // interrupt object for IRQ 3 gives way to one for IRQ 9.
    ASSERT_EQ(OpenCard(1, 1), ST_OK);
    EXPECT_EQ(drv->Interrupt()->Irq(), 9);
}

TEST_F(DriverTest, RegisterEventsForWin32Clients) {
    // No card is open yet, so handle 1 is refused before anything is registered.
    EXPECT_EQ(Request(FN_REGISTER_EVENTS, Block().u16(1).u16(0xFF).u32(kApc)), ST_BAD_HANDLE);
    ASSERT_EQ(OpenCard(), ST_OK);
    EXPECT_EQ(RegisterApc(), ST_OK);
    // Registration has two steps: the call leaves the client in Registered, and the completion
    // event handled by RunEvents moves it to Completed.
    EXPECT_EQ(drv->Client()->State(), CardServicesClient::Registered);
    k.RunEvents(); // registration completes
    EXPECT_EQ(drv->Client()->State(), CardServicesClient::Completed);
    EXPECT_EQ(k.apcs.size(), 1u); // event 130 was forwarded
    EXPECT_EQ(k.apcs[0].parameter, 130u);
    // The same routine on the same thread is reported as already registered, yet the attach count
    // still goes from 1 to 2. Each such call therefore needs its own close.
    EXPECT_EQ(RegisterApc(), ST_APC_REGISTERED);
    EXPECT_EQ(drv->State().attachCount, 2);
    // Another thread re-registers with Card Services.
    k.currentThread = 0x2222;
    EXPECT_EQ(RegisterApc(), ST_OK);
    // The new thread takes over the single Card Services registration and does not add a second
    // one, while the attach count rises to 3.
    EXPECT_EQ(k.RegisteredClients(), 1u);
    EXPECT_EQ(drv->State().apcThread, 0x2222u);
    EXPECT_EQ(drv->State().attachCount, 3);
}

TEST_F(DriverTest, FailedRegistrationIsRefusedUntilAForcedClose) {
    ASSERT_EQ(OpenCard(), ST_OK);
    k.failRegisterClient = true;
    EXPECT_EQ(RegisterApc(), ST_REGISTER_FAILED);
    EXPECT_EQ(drv->State().apcRoutine, 0u);
    // A failed registration leaves the client in Registering, and further attempts are refused
    // from that state even though the simulated failure is over. Closing with handle 0 brings it
    // back to NotRegistered.
    EXPECT_EQ(drv->Client()->State(), CardServicesClient::Registering);
    k.failRegisterClient = false;
    EXPECT_EQ(RegisterApc(0x500000), ST_REGISTER_FAILED); // still refused
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(0)), ST_OK);
    EXPECT_EQ(drv->Client()->State(), CardServicesClient::NotRegistered);
    EXPECT_EQ(RegisterApc(), ST_OK);
}

// Registrations are counted: two of them need two closes, and Card Services is left only at the
// second. A close with the wrong handle in between uses up none of them.
TEST_F(DriverTest, CloseCardCountsRegistrations) {
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(1)), ST_BAD_HANDLE);
    ASSERT_EQ(OpenCard(), ST_OK);
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(1)), ST_FAILED); // no registration
    ASSERT_EQ(RegisterApc(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_APC_REGISTERED);
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(2)), ST_BAD_HANDLE);
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(1)), ST_OK);
    EXPECT_TRUE(drv->State().registered);
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(1)), ST_OK);
    EXPECT_FALSE(drv->State().registered);
    EXPECT_EQ(drv->State().apcRoutine, 0u);
    EXPECT_EQ(k.RegisteredClients(), 0u);
    EXPECT_EQ(drv->State().cardHandle, 1); // the card stays open
}

TEST_F(DriverTest, StartAndStopIrqWithPortReservation) {
    ASSERT_EQ(OpenCard(), ST_OK);
    EXPECT_EQ(StartIrq(), ST_FAILED); // not registered
    ASSERT_EQ(RegisterApc(), ST_OK);
    EXPECT_EQ(StartIrq(kWin32Event, 2), ST_BAD_HANDLE);
    // The IRQ starts out masked so that both directions show: starting has to unmask it, and
    // stopping has to mask it again.
    k.SetPhysMasked(kIrq, true);
    ASSERT_EQ(StartIrq(), ST_OK);
    EXPECT_EQ(StartIrq(), ST_ALREADY_STARTED);
    const std::uint32_t resource = k.ResourceOf(2);
    EXPECT_NE(k.HeldAcquisition(resource), 0u);
    EXPECT_EQ(k.AskToGiveUp(resource), 0u); // the port is not given up
    EXPECT_FALSE(k.PhysMasked(kIrq));
    // The line is taken over first, then its status is read, and it is unmasked last, when the
    // handler is in place. Stopping masks the line before giving it up.
    EXPECT_EQ(k.vpicdLog, (std::vector<VpicdCall>{{VpicdCall::Virtualize, 3, 0},
                                                  {VpicdCall::GetStatus, 3, sim::SimKernel::kSystemVm},
                                                  {VpicdCall::Unmask, 3, 0}}));
    k.vpicdLog.clear();
    EXPECT_EQ(StopIrq(), ST_OK);
    EXPECT_EQ(k.vpicdLog, (std::vector<VpicdCall>{{VpicdCall::Mask, 3, 0}, {VpicdCall::ForceDefault, 3, 0}}));
    EXPECT_TRUE(k.PhysMasked(kIrq));
    // The driver closes the event handle on stop, so from a successful start on the handle is the
    // driver's to close.
    EXPECT_EQ(k.closedHandles, std::vector<std::uint32_t>{kWin32Event});
    EXPECT_EQ(k.HeldAcquisition(resource), 0u);
    EXPECT_EQ(StopIrq(), ST_FAILED);

    // Start, stop, start: the port is acquired again.
    ASSERT_EQ(StartIrq(), ST_OK);
    EXPECT_NE(k.HeldAcquisition(resource), 0u);
    int acquires = 0;
    for (const auto& c : k.contentionLog)
        acquires += c.kind == sim::ContentionCall::Acquire;
    // One acquisition for each start shows that the release at stop was complete and the second
    // start did not rely on an old one.
    EXPECT_EQ(acquires, 2);
}

// The port is acquired before the IRQ is hooked, so a failed hook leaves it held. Stopping still
// reports failure, because delivery never started, but it releases the port.
TEST_F(DriverTest, StopWithoutStartStillReleasesAHeldPort) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    k.failVirtualize = true;
    EXPECT_EQ(StartIrq(), ST_FAILED); // the port was acquired, the IRQ hook failed
    const std::uint32_t resource = k.ResourceOf(2);
    ASSERT_NE(k.HeldAcquisition(resource), 0u);
    EXPECT_EQ(StopIrq(), ST_FAILED);
    EXPECT_EQ(k.HeldAcquisition(resource), 0u);
    EXPECT_EQ(k.contentionLog.back().kind, sim::ContentionCall::Release);

    k.failVirtualize = false;
    k.failAcquire = true;
    EXPECT_EQ(StartIrq(), ST_FAILED);
    EXPECT_FALSE(drv->State().started);
}

TEST_F(DriverTest, InterruptCountsQueuesAndSignalsTheEvent) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    // Handles the registration completion first, so that the single event counted further down can
    // only come from the interrupt.
    k.RunEvents();
    ASSERT_EQ(StartIrq(), ST_OK);
    k.vpicdLog.clear();
    int signalled = 0;
    k.onSetWin32Event = [&](std::uint32_t handle) { signalled += handle == kWin32Event; };
    k.currentVm = 0x00020000; // interrupted in another VM
    ASSERT_TRUE(k.RaiseIrq(kIrq));
    EXPECT_EQ(drv->State().interruptCount, 1u);
    // The request is set and cleared for the VM that was interrupted, not the system VM, before
    // the end of interrupt is sent for the line.
    EXPECT_EQ(k.vpicdLog, (std::vector<VpicdCall>{{VpicdCall::SetRequest, 3, 0x00020000},
                                                  {VpicdCall::ClearRequest, 3, 0x00020000},
                                                  {VpicdCall::EOI, 3, 0}}));
    EXPECT_TRUE(k.setEvents.empty()); // signalled later, in the system VM
    EXPECT_EQ(k.RunEvents(), 1u);
    EXPECT_EQ(k.setEvents, std::vector<std::uint32_t>{kWin32Event});
    EXPECT_EQ(signalled, 1);
    // The callback refers to the local variable signalled, so it is removed while that variable
    // still exists.
    k.onSetWin32Event = nullptr;
    ASSERT_EQ(StopIrq(), ST_OK);
    EXPECT_FALSE(k.RaiseIrq(kIrq));
    EXPECT_EQ(drv->State().interruptCount, 1u);
}

TEST_F(DriverTest, CardRemovalStopsDeliveryAndReachesTheApc) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    k.RunEvents();
    k.apcs.clear();
    ASSERT_EQ(StartIrq(), ST_OK);
    // Event 5 on socket 1 with info 3 must stop delivery and release the port without any StopIrq
    // call.
    EXPECT_EQ(k.RaiseCardEvent(5, 1, 0x0003), 0);
    EXPECT_FALSE(drv->State().started);
    EXPECT_FALSE(k.IrqVirtualized(kIrq));
    EXPECT_EQ(k.HeldAcquisition(k.ResourceOf(2)), 0u);
    ASSERT_EQ(k.apcs.size(), 1u);
    // The APC parameter packs the event in bits 0 to 7, the socket from bit 8 and the info from
    // bit 16: 5, 1 and 3 give 0x00030105. It is queued during the card event itself, without
    // RunEvents.
    EXPECT_EQ(k.apcs[0], (sim::ApcCall{kApc, 5u | (1u << 8) | (3u << 16), k.currentThread}));
    EXPECT_EQ(k.apcs[0].parameter & 0xFF, 5u);
    EXPECT_EQ((k.apcs[0].parameter >> 8) & 0xFF, 1u);
}

TEST_F(DriverTest, CardEventTable) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ASSERT_EQ(RegisterApc(), ST_OK);
    k.RunEvents();
    k.apcs.clear();
    struct Case {
        std::uint16_t event, result;
        bool forwarded;
    };
    // Three outcomes appear in this table: 64 and 130 return 0 and reach the APC, 1, 18, 23 and
    // 129 return 0 without reaching it, and 19, 24 and 200 return 21.
    for (const Case c :
         {Case{64, 0, true}, Case{130, 0, true}, Case{1, 0, false}, Case{18, 0, false}, Case{19, 21, false},
          Case{23, 0, false}, Case{24, 21, false}, Case{129, 0, false}, Case{200, 21, false}}) {
        SCOPED_TRACE(c.event);
        const std::size_t before = k.apcs.size();
        EXPECT_EQ(k.RaiseCardEvent(c.event, 1, 0), c.result);
        EXPECT_EQ(k.apcs.size(), before + (c.forwarded ? 1 : 0));
    }
    // Events for another client's data are ignored.
    auto* client = const_cast<CardServicesClient*>(drv->Client());
    const std::size_t before = k.apcs.size();
    EXPECT_EQ(client->CardEvent(64, 1, 0, static_cast<std::uint16_t>(client->ClientData() + 1)), 0);
    EXPECT_EQ(k.apcs.size(), before);
}

TEST_F(DriverTest, SixteenBitClientsGetEventsThroughTheirFarCallback) {
    ASSERT_EQ(OpenCard(), ST_OK);
    ClientRegs r;
    // In the 16-bit binding AX selects the request, DX carries the card handle, BX the event mask
    // and ES:DI the callback address.
    r.ax = 0x0002;
    r.dx = 1;
    r.bx = 0x00FF;
    r.es = 0x1234;
    r.di = 0x0010;
    drv->Api16(r);
    EXPECT_EQ(r.ax, ST_OK);
    // Repeating the same callback gives ST_OK here, unlike a repeated Win32 registration, and
    // still leaves a single client.
    drv->Api16(r = ClientRegs{0x0002, 0x00FF, 0, 1, 0, 0x0010, 0, 0x1234});
    EXPECT_EQ(r.ax, ST_OK); // the same callback again
    EXPECT_EQ(k.RegisteredClients(), 1u);
    k.RunEvents();
    k.farCalls.clear();
    k.RaiseCardEvent(64, 1, 0x0042);
    // The callback is not made inside the card event; it waits for the next RunEvents. Event,
    // socket and info are then pushed in that order.
    EXPECT_TRUE(k.farCalls.empty());
    k.RunEvents();
    ASSERT_EQ(k.farCalls.size(), 1u);
    EXPECT_EQ(k.farCalls[0].pushed, (std::vector<std::uint16_t>{64, 1, 0x0042}));
    EXPECT_EQ(k.farCalls[0].segment, 0x1234);
    EXPECT_EQ(k.farCalls[0].offset, 0x0010);
    EXPECT_TRUE(k.farCalls[0].resumed);
    EXPECT_EQ(k.nestingDepth, 0);
}

TEST_F(DriverTest, RealModeCardServicesBinding) {
    // Without the PC Card VxD the client uses binding 1, which goes through interrupt 1A. The
    // steps that follow repeat the main path of the other tests, so both bindings must give the
    // same results.
    k.pcCardVxd = false;
    Load();
    EXPECT_EQ(drv->Client()->Binding(), 1);
    EXPECT_TRUE(drv->Client()->Present());
    EXPECT_EQ(std::string(drv->Client()->VendorString()), "Simulated Card Services");
    ASSERT_EQ(OpenCard(), ST_OK);
    EXPECT_EQ(k.Peek(rec + 9, 2), (std::vector<std::uint8_t>{2, 1}));
    ASSERT_EQ(RegisterApc(), ST_OK);
    ASSERT_EQ(StartIrq(), ST_OK);
    k.RunEvents();
    EXPECT_EQ(drv->Client()->State(), CardServicesClient::Completed);
    k.apcs.clear();
    k.RaiseCardEvent(5, 1, 0);
    EXPECT_FALSE(drv->State().started);
    ASSERT_EQ(k.apcs.size(), 1u);
    EXPECT_EQ(k.apcs[0].parameter, 5u | (1u << 8));
    EXPECT_GT(k.int1ACalls, 3u);
    // Each nested execution begun for a call into the VM must have been ended again.
    EXPECT_EQ(k.nestingDepth, 0);
    EXPECT_EQ(Request(FN_CLOSE_CARD, Block().u16(1)), ST_OK);
    EXPECT_EQ(k.RegisteredClients(), 0u);
}

} // namespace
} // namespace rpzvdd::test
