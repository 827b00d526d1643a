#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ModemMemory.h"
#include "SampleVolumes.h"
#include "Simulator.h"
#include "TestLine.h"
#include "diskfs/C7FileSys.h"
#include "errors/ErrorMgr.h"

using namespace std::chrono_literals;
using modemsim::SimMode;
using modemsim::SimOptions;
using modemsim::Simulator;
using modemsim_test::Bytes;
using modemsim_test::Packet;
using modemsim_test::TestLine;

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a 259-byte boot block: 0xFE, the page number within the selected bank, 256 data bytes and
// the XOR of all of these. The data runs through each byte value once, starting at fill and
// wrapping after 0xFF, so it cancels out of the XOR. Page 3 therefore has the check byte 0xFE ^
// 0x03 = 0xFD whatever the fill.
Bytes PageBlock(std::uint8_t pageInBank, std::uint8_t fill) {
    Bytes b{0xFE, pageInBank};
    for (int i = 0; i < 256; ++i)
        b.push_back(static_cast<std::uint8_t>(fill + i));
    std::uint8_t x = 0;
    for (auto c : b)
        x ^= c;
    b.push_back(x);
    return b;
}

// A simulator in a given mode with the host end of its line open.
struct Rig {
    static SimOptions WithMode(SimOptions o, SimMode mode) {
        o.mode = mode;
        return o;
    }
    // A failed start is reported but does not stop the constructor, because a fatal assertion
    // cannot be used in one. The flag keeps the result.
    explicit Rig(SimMode mode, int baud, SimOptions o = {}) : sim(WithMode(o, mode)) {
        std::string error;
        started = sim.Start(&error);
        EXPECT_TRUE(started) << error;
        line = std::make_unique<TestLine>(sim.SlavePath(), baud);
        EXPECT_TRUE(line->IsOpen());
    }
    // Sends one service frame and reads the expected number of reply bytes.
    Bytes Command(const std::string& frame, std::size_t replyBytes) {
        line->Write(Packet(frame));
        // Callers pass the full reply length, including a status frame where one comes first. A
        // packet adds 7 bytes to its text, so "STFF" takes 11.
        return line->Read(replyBytes);
    }
    // Declared before the line so that it is destroyed after it, and the host end closes first.
    Simulator sim;
    bool started = false;
    std::unique_ptr<TestLine> line;
};

} // namespace

TEST(BootLoader, AcknowledgesBlocksAndRunsBothStagesIntoTheServiceImage) {
    Rig r(SimMode::BootLoader, 19200);
    // Stage 1 (19200): sync, bank 0 page 0, a page in bank 1, run.
    r.line->Write({0xFE, 0xFB});
    // Boot replies have three bytes. An accepted request gives 0xFE, its second byte echoed and
    // 0x00; a refused one gives 0xFD, the echo and 0x01.
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
    r.line->Write(PageBlock(0, 0x10));
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0x00, 0x00}));
    r.line->Write({0xFE, 0xFC, 0x08});
    // The value 0x08 selects bank 1, and the page blocks that follow count from there.
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFC, 0x00}));
    r.line->Write(PageBlock(3, 0x20));
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0x03, 0x00}));
    // A page with a wrong check byte is refused and not stored.
    Bytes bad = PageBlock(4, 0x30);
    // Inverting the check byte leaves the block at its full length, so the modem takes it in whole
    // and must refuse it for the check alone.
    bad.back() ^= 0xFF;
    r.line->Write(bad);
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFD, 0x04, 0x01}));
    // An impossible bank is refused.
    r.line->Write({0xFE, 0xFC, 0x05});
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFD, 0xFC, 0x01}));

    // Pages are keyed by bank * 128 + page, so page 3 of bank 1 appears as 131. The refused page 4
    // would be 132, and the size of 2 shows that it was not stored.
    auto pages = r.sim.LoadedPages(1);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages.count(0), 1u);
    ASSERT_EQ(pages.count(131), 1u);
    EXPECT_EQ(pages[131][0], 0x20);
    // The fill wraps: 0x20 + 255 is 0x11F, stored as 0x1F.
    EXPECT_EQ(pages[131][255], static_cast<std::uint8_t>(0x20 + 255));

    r.line->Write({0xFE, 0xFF});
    // The test expects no reply to the run command, so it waits for the run to show up in the
    // record before changing the baud rate. Switching too early could put the next sync in front
    // of a modem still in stage 1.
    ASSERT_TRUE(r.sim.WaitFor([](const modemsim::SimRecord& rec) { return rec.bootRuns.size() == 1; }, 3s));
    EXPECT_EQ(r.sim.BootStage(), 2);

    // Stage 2 listens at 38400 only.
    r.line->SetBaud(38400);
    r.line->Write({0xFE, 0xFB});
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
    // No bank is selected in this stage before the page is sent, and the page is accepted all the
    // same.
    r.line->Write(PageBlock(1, 0x40));
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0x01, 0x00}));
    r.line->Write({0xFE, 0xFF});
    ASSERT_TRUE(r.sim.WaitForMode(SimMode::Service, 3s));
    EXPECT_EQ(r.sim.LoadedPages(2).size(), 1u);

    // The service image answers the connection check at 19200 with exactly 3 bytes.
    r.line->SetBaud(19200);
    r.line->Write(Packet("CS:"));
    // Asks for one byte more than expected, so a surplus byte would show up. The read then has to
    // wait out its 500 ms.
    EXPECT_EQ(r.line->Read(4, 500ms), (Bytes{'^', '*', '\r'}));
    // The start of stage 2 is recorded as a second BootLoader entry, so the mode alone does not
    // tell the two stages apart.
    EXPECT_EQ(r.sim.Record().modes,
              (std::vector<SimMode>{SimMode::BootLoader, SimMode::BootLoader, SimMode::Service}));
}

TEST(BootLoader, RunWithoutAnImageIsIgnored) {
    Rig r(SimMode::BootLoader, 19200);
    r.line->Write({0xFE, 0xFB});
    EXPECT_EQ(r.line->Read(3).size(), 3u);
    r.line->Write({0xFE, 0xFF});
    r.line->Write({0xFE, 0xFB}); // still the boot ROM at 19200
    // A reply to the ignored run command would come first and spoil this comparison, so the exact
    // match also shows that the run was not answered.
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
    EXPECT_EQ(r.sim.BootStage(), 1);
}

TEST(Line, ReopenedLineStartsEmpty) {
    Rig r(SimMode::BootLoader, 19200);
    // The probe reads only two of the three acknowledgement bytes and closes the port.
    r.line->Write({0xFE, 0xFB});
    // One acknowledgement byte, 0x00, stays unread. If it survived the reopening, the read below
    // would begin with 0x00 instead of 0xFE.
    EXPECT_EQ(r.line->Read(2), (Bytes{0xFE, 0xFB}));
    r.line.reset();
    r.line = std::make_unique<TestLine>(r.sim.SlavePath(), 19200);
    r.line->Write({0xFE, 0xFB});
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
    EXPECT_EQ(r.sim.Record().hostOpens, 2);
}

// Another program that opens the device (and closes it again) while the host has it
// open takes nothing from the line: the reply waiting for the host is still there.
TEST(Line, AnotherProgramOpeningTheDeviceLeavesTheHostsReply) {
    Rig r(SimMode::BootLoader, 19200);
    r.line->Write({0xFE, 0xFB});
    ASSERT_TRUE(r.sim.WaitFor([](const modemsim::SimRecord& rec) { return !rec.replies.empty(); }, 3s));
    std::this_thread::sleep_for(50ms);
    const int other = ::open(r.sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ::close(other);
    ASSERT_TRUE(r.sim.WaitFor([](const modemsim::SimRecord& rec) { return rec.hostCloses >= 1; }, 3s));
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
}

TEST(WrongBaud, ModemHearsNothingSensibleAtAnotherRate) {
    struct Case {
        SimMode mode;
        int hostBaud;
        Bytes probe;
    };
    const Bytes serviceProbe = Packet("CS:");
    const Case cases[] = {
        {SimMode::BootLoader, 38400, {0xFE, 0xFB}}, {SimMode::BootLoader, 9600, {0xFE, 0xFB}},
        {SimMode::FastLoader, 19200, {0xFE, 0xFB}}, {SimMode::Service, 38400, serviceProbe},
        {SimMode::Service, 9600, serviceProbe},
    };
    for (const auto& c : cases) {
        Rig r(c.mode, c.hostBaud);
        for (int i = 0; i < 3; ++i)
            r.line->Write(c.probe);
        const Bytes answer = r.line->ReadFor(400ms);
        // Some garbled answer is allowed, as long as it cannot be taken for a boot reply beginning
        // with 0xFE or a three-byte service acknowledgement beginning with '^'.
        const bool recognised =
            (!answer.empty() && answer[0] == 0xFE) || (answer.size() == 3 && answer[0] == '^');
        EXPECT_FALSE(recognised) << modemsim::ModeName(c.mode) << " at " << c.hostBaud;
        // The silence on the line is not enough: the modem must not have accepted a command or a
        // sync internally either.
        EXPECT_TRUE(r.sim.Record().commands.empty());
        EXPECT_EQ(r.sim.Record().bootSyncs, 0);
    }
}

TEST(WrongBaud, RepliesReachAHostAtAnotherRateGarbled) {
    SimOptions o;
    o.faults.delayReply = 1;
    o.faults.delayMs = 3000;
    Rig r(SimMode::Service, 19200, o);
    // The command goes out at 19200; the host has moved to 38400 when the answer comes
    // (held back long enough that a busy machine cannot make the host late for it).
    r.line->Write(Packet("CS:"));
    // Gives the command time to reach the modem at 19200 before the host changes its rate. The
    // reply is held back for 3 seconds, so it still meets the new rate.
    std::this_thread::sleep_for(100ms);
    r.line->SetBaud(38400);
    const Bytes ack{'^', '*', '\r'};
    // The expected bytes come from the same conversion the line codec offers, with the modem's
    // rate as sender and the host's as receiver.
    const Bytes garbled = modemsim::GarbleForBaud(ack, 19200, 38400);
    EXPECT_NE(garbled, ack);
    EXPECT_EQ(r.line->Read(garbled.size(), 10s), garbled);
    // The command itself was understood, so the damage lies in the reply direction alone.
    EXPECT_EQ(r.sim.Record().commands, (std::vector<std::string>{"CS:"}));
}

TEST(Service, ReadAndWriteMemoryFramesAreByteExact) {
    SimOptions o;
    o.burstEvery = 1; // status and data frame in one write each time
    Rig r(SimMode::Service, 19200, o);
    // The data contains 0x5E and 0x0D, the start and end bytes of a packet, so a reader that
    // looked for the end byte instead of using the length would cut the reply short.
    r.sim.WriteMemory(0x20400, {0x11, 0x22, 0x5E, 0x0D});
    const Bytes status = modemsim::EncodeServicePacket("STFF");
    const Bytes dm = Packet(Bytes{'D', 'M', '2', '0', '4', '0', '0', ':', 0x11, 0x22, 0x5E, 0x0D});
    // Address and count are both hexadecimal. The status frame comes first, then "DM" with the
    // address repeated and the raw bytes.
    EXPECT_EQ(r.Command("RM20400,0004:", status.size() + dm.size()), Concat({status, dm}));

    // The payload holds '^', '\r' and ':' so that data resembling framing or the end of the
    // address field must pass through unchanged.
    const Bytes data{0x00, 0xFF, '^', '\r', ':', 0x7F};
    Bytes wm{'W', 'M', '2', '1', '4', '1', '0', ':'};
    wm.insert(wm.end(), data.begin(), data.end());
    r.line->Write(Packet(wm));
    const Bytes iwm = Packet("IWM:");
    EXPECT_EQ(r.line->Read(status.size() + iwm.size()), Concat({status, iwm}));
    EXPECT_EQ(r.sim.ReadMemory(0x21410, data.size()), data);
    const auto rec = r.sim.Record();
    // The whole frame counts as a single write, with its address and data as sent.
    ASSERT_EQ(rec.writes.size(), 1u);
    EXPECT_EQ(rec.writes[0].address, 0x21410u);
    EXPECT_EQ(rec.writes[0].data, data);
}

TEST(Service, StatusAndDataFramesArriveSeparatelyOrTogether) {
    SimOptions o;
    // With 2 here the way the two frames are grouped varies over the four rounds, while the bytes
    // the host collects must stay the same.
    o.burstEvery = 2;
    Rig r(SimMode::Service, 19200, o);
    const Bytes status = Packet("STFF");
    for (int i = 0; i < 4; ++i) {
        // The data frame is 16 bytes: 8 for "DM02098:", 1 of data and 7 of framing. The 12 it
        // carries is the first serial number part when the options leave it alone.
        const Bytes reply = r.Command("RM02098,0001:", status.size() + 16);
        EXPECT_EQ(reply, Concat({status, Packet(Bytes{'D', 'M', '0', '2', '0', '9', '8', ':', 12})})) << i;
    }
}

TEST(Service, AnswersItemDescriptorsModelAndSerialNumber) {
    SimOptions o;
    o.model = "RLM70";
    o.serialA = 5;
    o.serialB = 99;
    o.serialC = 100000;
    Rig r(SimMode::Service, 19200, o);
    // Length of the "STFF" status frame that precedes these answers: 4 characters plus 7 bytes of
    // framing.
    const std::size_t st = 11;
    // Returns the answer without its status frame. A reply shorter than that frame is returned as
    // it is, so a failed comparison shows what really arrived.
    auto reply = [&](const std::string& frame, std::size_t n) {
        Bytes b = r.Command(frame, st + n);
        return b.size() >= st ? Bytes(b.begin() + st, b.end()) : b;
    };
    // Item 10: the base, with its size; item 18: offset only; item 20: offset and size.
    EXPECT_EQ(reply("RD000A:", 14 + 7),
              Packet(Bytes{'D', 'D', '0', '0', '0', 'A', ':', 0x00, 0x20, 0, 0, 0, 0x00, 0x04}));
    // Item numbers in the command are hexadecimal, so 0012 is item 18. The offset has its low byte
    // first and is relative to the base 0x2000 from item 10, which places this item at 0x2098, the
    // address read below.
    EXPECT_EQ(reply("RD0012:", 14 + 4), Packet(Bytes{'D', 'D', '0', '0', '1', '2', ':', 0x98, 0, 0, 0}));
    EXPECT_EQ(reply("RD0014:", 14 + 7),
              Packet(Bytes{'D', 'D', '0', '0', '1', '4', ':', 0x9A, 0, 0, 0, 0, 3, 0}));
    // An unknown item has an empty descriptor.
    EXPECT_EQ(reply("RD0025:", 14), Packet("DD0025:"));
    // The address is the base 0x2000 plus the offset 0x9A of item 20. The number is stored high
    // byte first, unlike the descriptors: 100000 is 0x0186A0.
    EXPECT_EQ(reply("RM0209A,0003:", 8 + 3 + 7),
              Packet(Bytes{'D', 'M', '0', '2', '0', '9', 'A', ':', 0x01, 0x86, 0xA0}));
    EXPECT_EQ(reply("RM02098,0001:", 8 + 1 + 7), Packet(Bytes{'D', 'M', '0', '2', '0', '9', '8', ':', 5}));
    // Model queries are answered without a status frame, so these two use the plain command
    // helper.
    EXPECT_EQ(r.Command("QRMH:", 15), Packet("QARLM70:"));
    EXPECT_EQ(r.Command("QRXY:", 10), Packet("QA:"));

    // The sector map item: types 3 exactly for sectors 17-31 (not the parameter sector
    // 16), and a matching sum.
    const Bytes map = r.sim.ReadMemory(0x2022, 34);
    unsigned sum = 0;
    for (int i = 0; i < 32; ++i)
        sum += map[static_cast<std::size_t>(i)];
    EXPECT_EQ(map[32] | (map[33] << 8), static_cast<int>(sum & 0xFFFF));
    for (int s = 0; s < 128; ++s) {
        // Four sectors share a byte, lowest bits first. Sector 17 is in byte 4, shifted right by
        // 2.
        const int type = (map[static_cast<std::size_t>(s / 4)] >> (2 * (s % 4))) & 3;
        EXPECT_EQ(type == 3, s >= 17 && s <= 31) << s;
    }
}

TEST(Service, RefusesMalformedCommandsWithNegativeAcknowledgement) {
    Rig r(SimMode::Service, 19200);
    // The cases cover an address one digit short, a count of zero, a range that runs past the last
    // address 0xFFFFF, a count of 0x400, a write without data, a write whose second byte falls
    // past the end, an item number that is not hexadecimal, and an unknown command.
    for (const char* bad : {"RM2040,0004:", "RM20400,0000:", "RMFFFFF,0010:", "RM20400,0400:", "WM20400:",
                            "WMFFFFF:ab", "RDzz:", "XX:"}) {
        EXPECT_EQ(r.Command(bad, 3), (Bytes{'^', '?', '\r'})) << bad;
    }
    Bytes broken = Packet("CS:");
    // Index 7 is the ':' after five header bytes and "CS". Changing it leaves the stored check
    // byte at index 8 no longer matching the data.
    broken[7] ^= 0x40; // wrong check byte
    r.line->Write(broken);
    EXPECT_EQ(r.line->Read(3), (Bytes{'^', '?', '\r'}));
    // Still serving afterwards.
    EXPECT_EQ(r.Command("CS:", 3), (Bytes{'^', '*', '\r'}));
}

TEST(Service, EraseKeepsTheParameterSectorAndDownloadEndsInTheBootLoader) {
    SimOptions o;
    o.eraseMs = 100;
    o.restartIdleMs = 300;
    Rig r(SimMode::Service, 19200, o);
    const Bytes before = r.sim.Flash();
    EXPECT_EQ(r.Command("E:", 11), Packet("STFF"));
    // The status frame confirms the command, and this second frame reports the completed erase.
    // Reading it first ensures that the flash below is inspected after the erase.
    EXPECT_EQ(r.line->Read(11), Packet("IEF:"));
    EXPECT_EQ(r.sim.Record().erases, 1);
    // The erase clears exactly the sectors the served sector map marks as firmware,
    // and the parameter sector with the configuration volumes is not one of them.
    const Bytes after = r.sim.Flash();
    // The flash contents are loaded into a separate memory object so that the sector types come
    // from the map the modem itself holds, not from numbers repeated in the test.
    modemsim::ModemMemory served;
    served.Store(0, after.data(), after.size());
    int erased = 0;
    for (int s = 0; s < 128; ++s) {
        // The offset is 0x2000 bytes per sector, and the 128 sectors together make 1 MB. Erased
        // flash reads as 0xFF; the other sectors must equal their earlier contents.
        const auto from = before.begin() + s * 0x2000, to = from + 0x2000;
        const auto now = after.begin() + s * 0x2000;
        if (served.SectorType(s) == 3) {
            ++erased;
            EXPECT_TRUE(std::all_of(now, now + 0x2000, [](std::uint8_t b) { return b == 0xFF; })) << s;
        } else {
            EXPECT_TRUE(std::equal(from, to, now)) << s;
        }
    }
    // Sectors 17 to 31 make 15. The check after this one names sector 16, at 0x20000, which must
    // stay out of the erase.
    EXPECT_EQ(erased, 15);
    EXPECT_NE(served.SectorType(0x20000 / 0x2000), 3);

    Bytes wm{'W', 'M', '2', '2', '0', '0', '0', ':', 0x12, 0x34};
    r.line->Write(Packet(wm));
    EXPECT_EQ(r.line->Read(11 + 11), Concat({Packet("STFF"), Packet("IWM:")}));
    EXPECT_EQ(r.sim.ReadMemory(0x22000, 2), (Bytes{0x12, 0x34}));
    // Nothing more is sent after the write, so the 300 ms idle time runs out and the modem
    // restarts into its boot loader.
    ASSERT_TRUE(r.sim.WaitForMode(SimMode::BootLoader, 5s));
    EXPECT_EQ(r.sim.Record().restarts, 1);
}

TEST(Service, HostProbingAfterTheDownloadRestartsTheModemAtOnce) {
    SimOptions o;
    o.eraseMs = 10;
    // The idle time is set to a minute so that a restart within the 2-second wait below can come
    // from the host's probe alone.
    o.restartIdleMs = 60000;
    Rig r(SimMode::Service, 19200, o);
    // Two 11-byte frames come back, the status and the completion. Reading both keeps later
    // replies from being mixed with this one.
    EXPECT_EQ(r.Command("E:", 22).size(), 22u);
    EXPECT_EQ(r.Command("WM22000:ab", 22).size(), 22u);
    // A retransmitted command soon after is still served...
    EXPECT_EQ(r.Command("WM22002:cd", 22).size(), 22u);
    // A pause on the line must not restart the modem by itself; the mode check after it confirms
    // that.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(r.sim.Mode(), SimMode::Service);
    // ...but the boot-loader probe of a host that has finished restarts the modem.
    r.line->Write({0xFE, 0xFB});
    // Waits for the mode change before the sync is sent again, so that the boot loader is there to
    // answer it.
    ASSERT_TRUE(r.sim.WaitForMode(SimMode::BootLoader, 2s));
    r.line->Write({0xFE, 0xFB});
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
}

TEST(Faults, ReplyAndCommandFaultsHitTheChosenOne) {
    struct Case {
        const char* name;
        modemsim::FaultOptions faults;
        Bytes first, second; // answers to two "CS:" commands
    };
    const Bytes ack{'^', '*', '\r'}, nak{'^', '?', '\r'};
    // Each case begins with default fault options and changes the named settings, so the cases do
    // not build on each other. The generic parameter lets the short lambdas in the table leave out
    // the type.
    auto faults = [](auto set) {
        modemsim::FaultOptions f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"nak", faults([](auto& f) { f.nakCommand = 2; }), ack, nak},
        {"nak every", faults([](auto& f) { f.nakEvery = 1; }), nak, nak},
        {"drop", faults([](auto& f) { f.dropReply = 1; }), {}, ack},
        {"corrupt", faults([](auto& f) { f.corruptReply = 2; }), ack, {'^', '*' ^ 0x55, '\r'}},
        {"corrupt the first byte",
         faults([](auto& f) { f.corruptReply = 1, f.corruptByte = 0, f.corruptMask = 0x01; }), {'^' ^ 0x01, '*', '\r'},
         ack},
        {"corrupt the last byte", faults([](auto& f) { f.corruptReply = 2, f.corruptByte = -1; }), ack,
         {'^', '*', '\r' ^ 0x55}},
        {"corrupt past the end wraps", faults([](auto& f) { f.corruptReply = 1, f.corruptByte = 4; }),
         {'^', '*' ^ 0x55, '\r'}, ack},
        {"st00", faults([](auto& f) { f.st00Command = 1; }), Packet("ST00"), ack},
        {"silent after", faults([](auto& f) { f.silentAfterReplies = 1; }), ack, {}},
        {"silent", faults([](auto& f) { f.silent = true; }), {}, {}},
    };
    // One modem serves the whole table. That works because SetFaults starts the counting afresh:
    // "drop" hits reply 1 of its own case although earlier cases have already used up replies.
    Rig r(SimMode::Service, 19200);
    auto expectReply = [&](const Bytes& expected, const char* name) {
        r.line->Write(Packet("CS:"));
        // Silence can be shown only by waiting, so an expected empty answer costs 300 ms, while
        // the others finish once their bytes have arrived.
        if (expected.empty()) {
            EXPECT_TRUE(r.line->ReadFor(300ms).empty()) << name;
        } else {
            EXPECT_EQ(r.line->Read(expected.size()), expected) << name;
        }
    };
    for (const auto& c : cases) {
        // The new faults must be in place before the first command of the case. The corruption
        // cases rely on defaults of byte 1 and mask 0x55, and a byte index beyond the reply wraps:
        // 4 in a 3-byte reply is 4 % 3 = 1.
        r.sim.SetFaults(c.faults);
        expectReply(c.first, c.name);
        expectReply(c.second, c.name);
    }
}

TEST(Faults, DelayedReplyArrivesLate) {
    modemsim::FaultOptions f;
    f.delayReply = 1;
    f.delayMs = 600;
    SimOptions o;
    o.faults = f;
    Rig r(SimMode::Service, 19200, o);
    r.line->Write(Packet("CS:"));
    // The first read ends well before the 600 ms delay, and the second one outlasts it, so
    // together they show that the reply was held back and not lost.
    EXPECT_TRUE(r.line->Read(3, 300ms).empty());
    EXPECT_EQ(r.line->Read(3, 3000ms), (Bytes{'^', '*', '\r'}));
}

TEST(Faults, RandomByteFaultsAreDeterministicForASeed) {
    auto run = [](std::uint32_t seed) {
        SimOptions o;
        o.faults.dropRate = 0.2;
        o.faults.corruptRate = 0.2;
        o.faults.seed = seed;
        // A new simulator for each run starts the random sequence from its seed, with nothing
        // carried over from the run before.
        Rig r(SimMode::Service, 19200, o);
        r.line->Write(Packet("RM04000,0080:"));
        return r.line->ReadFor(500ms);
    };
    const Bytes a = run(7);
    EXPECT_EQ(a, run(7));
    // A complete answer would be 154 bytes: the 11-byte status frame, 15 bytes of framing and
    // address, and 0x80 = 128 bytes of data.
    EXPECT_LT(a.size(), 11u + 15u + 128u); // some bytes were lost
    EXPECT_NE(a, run(8));
}

TEST(Faults, PowerLossDuringAWriteKeepsWhatWasWritten) {
    modemsim::FaultOptions f;
    // The power fails after 5 of the 8 data bytes, so the memory ends up part new and part old.
    f.powerLossAfterWriteBytes = 5;
    SimOptions o;
    o.faults = f;
    Rig r(SimMode::Service, 19200, o);
    const Bytes before = r.sim.ReadMemory(0x20400, 8);
    Bytes wm{'W', 'M', '2', '0', '4', '0', '0', ':', 1, 2, 3, 4, 5, 6, 7, 8};
    r.line->Write(Packet(wm));
    ASSERT_TRUE(r.sim.WaitForMode(SimMode::BootLoader, 3s));
    EXPECT_TRUE(r.line->ReadFor(300ms).empty()); // no acknowledgement of the write
    Bytes expected{1, 2, 3, 4, 5};
    // The last three bytes must still hold what was there before the write.
    expected.insert(expected.end(), before.begin() + 5, before.end());
    EXPECT_EQ(r.sim.ReadMemory(0x20400, 8), expected);
    const auto rec = r.sim.Record();
    EXPECT_EQ(rec.powerLosses, 1);
    // The broken write is still recorded as one entry, marked as interrupted.
    ASSERT_EQ(rec.writes.size(), 1u);
    EXPECT_TRUE(rec.writes[0].interrupted);
    // After the restart the boot ROM answers at 19200.
    r.line->Write({0xFE, 0xFB});
    EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00}));
}

TEST(Faults, EraseFailureAndPowerLossAtACommand) {
    SimOptions o;
    o.eraseMs = 50;
    o.faults.eraseFails = true;
    Rig r(SimMode::Service, 19200, o);
    const Bytes firmware = r.sim.ReadMemory(0x22000, 64);
    // A failed erase is reported by "ST00" where "IEF:" would otherwise follow the status frame.
    // Both are 11 bytes long.
    EXPECT_EQ(r.Command("E:", 11 + 11), Concat({Packet("STFF"), Packet("ST00")}));
    EXPECT_EQ(r.sim.ReadMemory(0x22000, 64), firmware);

    modemsim::FaultOptions f;
    // Commands are counted from SetFaults, so the erase above does not count: the first "CS:" is
    // answered and the second one cuts the power.
    f.powerLossAtCommand = 2;
    f.powerLossMode = SimMode::Silent;
    r.sim.SetFaults(f);
    EXPECT_EQ(r.Command("CS:", 3), (Bytes{'^', '*', '\r'}));
    r.line->Write(Packet("CS:"));
    ASSERT_TRUE(r.sim.WaitForMode(SimMode::Silent, 3s));
    EXPECT_TRUE(r.line->ReadFor(300ms).empty());
}

// A board whose identity area cannot be read: reads of the serial number's bytes
// come back without data, every other read as usual.
TEST(Faults, SerialNumberUnreadable) {
    SimOptions o;
    o.faults.serialUnreadable = true;
    o.burstEvery = 1; // status and data in one write
    Rig r(SimMode::Service, 19200, o);
    EXPECT_EQ(r.Command("RM0209A,0003:", 11 + 8 + 7), Concat({Packet("STFF"), Packet("DM0209A:")}));
    EXPECT_EQ(r.Command("RM02090,0010:", 11 + 8 + 7), Concat({Packet("STFF"), Packet("DM02090:")}));
    EXPECT_EQ(r.Command("RM02097,0001:", 11 + 8 + 1 + 7),
              Concat({Packet("STFF"), Packet(Bytes{'D', 'M', '0', '2', '0', '9', '7', ':', 0})}));
    EXPECT_EQ(r.Command("RM0209D,0001:", 11 + 8 + 1 + 7),
              Concat({Packet("STFF"), Packet(Bytes{'D', 'M', '0', '2', '0', '9', 'D', ':', 0})}));
}

namespace {

// The first line of a file on the modem's configuration volumes ("" when it has none).
std::string FirstLineOnVolumes(const Simulator& sim, const char* name) {
    const Bytes a = sim.VolumeA(), b = sim.VolumeB();
    ErrorMgr errors;
    C7FileSys fs(a.data(), b.data());
    File* f = fs.OpenRead(name);
    if (!f) return {};
    char line[64] = {};
    const bool read = f->ReadLine(line, sizeof line) != nullptr;
    f->Close();
    std::string text = read ? line : "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

} // namespace

// A board that puts its own RAD number back at every start: a number written into
// its configuration holds until the next restart into the boot loader (a power
// cycle, or the restart after a firmware download); the rest of the configuration
// is kept.
TEST(Faults, RadNumberPutBackAtRestart) {
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "restart after a firmware download" : "power cycle");
        SimOptions o;
        o.eraseMs = 20;
        o.restartIdleMs = 200;
        o.faults.radAtRestart = 111111;
        Rig r(SimMode::Service, 19200, o);
        // A configuration with another number, as a host writes it.
        Bytes a = r.sim.VolumeA(), b = r.sim.VolumeB();
        std::string error;
        ASSERT_TRUE(modemsim::StoreOwnRad(a, b, 200007, error)) << error;
        r.sim.WriteMemory(0x20400, a);
        r.sim.WriteMemory(0x21400, b);
        ASSERT_EQ(FirstLineOnVolumes(r.sim, "SN10"), "F 200007");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(FirstLineOnVolumes(r.sim, "SN10"), "F 200007"); // no restart, no change
        if (download) {
            EXPECT_EQ(r.Command("E:", 22).size(), 22u);
            EXPECT_EQ(r.Command("WM22000:ab", 22).size(), 22u);
            ASSERT_TRUE(r.sim.WaitForMode(SimMode::BootLoader, 5s));
        } else {
            r.sim.PowerCycle();
        }
        EXPECT_EQ(FirstLineOnVolumes(r.sim, "SN10"), "F 111111");
        EXPECT_EQ(FirstLineOnVolumes(r.sim, "CF01"), "QUARNEL SAMPLE");
        EXPECT_EQ(FirstLineOnVolumes(r.sim, "MX41"), "500,600");
    }
}

TEST(Robustness, GarbageNeverStopsTheModem) {
    for (SimMode mode : {SimMode::BootLoader, SimMode::Service}) {
        Rig r(mode, 19200);
        Bytes junk;
        // A fixed starting value and wrapping 32-bit arithmetic give the same junk on each run, so
        // a failure can be repeated. The bytes are taken from bits 16 to 23 of the state.
        std::uint32_t x = 12345;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1103515245u + 12345u;
            junk.push_back(static_cast<std::uint8_t>(x >> 16));
        }
        r.line->Write(junk);
        r.line->ReadFor(1500ms); // let it chew, and the half block time out
        // Answers that the junk provoked are thrown away so that they cannot be mistaken for the
        // reply to the check below.
        r.line->Purge();
        // The mode is asked for again instead of using the loop variable, because the junk may
        // have moved the modem into another mode.
        if (r.sim.Mode() == SimMode::Service) {
            EXPECT_EQ(r.Command("CS:", 3), (Bytes{'^', '*', '\r'}));
        } else {
            // Random bytes may have loaded and started an image; the modem still answers.
            r.sim.SetMode(SimMode::BootLoader);
            r.line->Write({0xFE, 0xFB});
            EXPECT_EQ(r.line->Read(3), (Bytes{0xFE, 0xFB, 0x00})) << modemsim::ModeName(mode);
        }
    }
}

TEST(State, MemoryPersistsAcrossRunsAndBadFilesAreRefused) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("modemsim-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "modem.state").string();
    {
        SimOptions o;
        o.stateFile = path;
        Rig r(SimMode::Service, 19200, o);
        r.line->Write(Packet(Bytes{'W', 'M', '2', '1', '4', '0', '0', ':', 0xAB, 0xCD}));
        // Waits for the status and "IWM:" frames, so the write has been carried out before the
        // block ends and the first simulator is destroyed.
        EXPECT_EQ(r.line->Read(22).size(), 22u);
    }
    {
        SimOptions o;
        o.stateFile = path;
        o.serialA = 200; // ignored: the state file holds the memory
        Rig r(SimMode::Service, 19200, o);
        EXPECT_EQ(r.sim.ReadMemory(0x21400, 2), (Bytes{0xAB, 0xCD}));
        // The value 12 was stored by the first run from its default options. Seeing it instead of
        // 200 shows that the file wins over the serial number option.
        EXPECT_EQ(r.sim.ReadMemory(0x2098, 1), (Bytes{12}));
    }
    // No temporary file may remain beside the state file once both runs are over.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // Replaces the valid state with plain text. Starting must then fail with an explanation
    // instead of falling back to fresh memory.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("not a state file", f);
    std::fclose(f);
    SimOptions o;
    o.stateFile = path;
    Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find("not a modem state file"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Memory, SampleVolumesHoldAMountableConfiguration) {
    Rig r(SimMode::Silent, 19200);
    const Bytes a = r.sim.VolumeA(), b = r.sim.VolumeB();
    // The byte at index 13 of each image holds the volume letter.
    EXPECT_EQ(a[13], 'A');
    EXPECT_EQ(b[13], 'B');
    ErrorMgr errors;
    C7FileSys fs(a.data(), b.data());
    EXPECT_EQ(errors.Error(), 0);
    // Files from both volumes, read back through the engine.
    for (const auto& [name, first] : std::vector<std::pair<const char*, std::string>>{
             {"CF01", "QUARNEL SAMPLE"}, {"MX2", "5"}, {"SN10", "F 123456"}, {"MX41", "500,600"}}) {
        File* f = fs.OpenRead(name);
        ASSERT_NE(f, nullptr) << name;
        char line[64] = {};
        ASSERT_NE(f->ReadLine(line, sizeof line), nullptr) << name;
        std::string text(line);
        // The line may come back with its newline, which is removed so that the comparison
        // concerns the text alone.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        EXPECT_EQ(text, first) << name;
        f->Close();
    }
}

TEST(Memory, VolumeFilesAreLoadedAndWrongSizesRefused) {
    const auto dir = std::filesystem::temp_directory_path() / ("modemsim-vol-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Writes a file of n equal bytes and returns its path. Different fill values for A and B would
    // expose the two volumes being swapped.
    auto write = [&](const std::string& name, std::size_t n, std::uint8_t fill) {
        const std::string p = (dir / name).string();
        std::FILE* f = std::fopen(p.c_str(), "wb");
        for (std::size_t i = 0; i < n; ++i)
            std::fputc(fill, f);
        std::fclose(f);
        return p;
    };
    SimOptions o;
    o.volumeAFile = write("a.img", 4096, 0x41);
    o.volumeBFile = write("b.img", 3072, 0x42);
    {
        Simulator sim(o);
        ASSERT_TRUE(sim.Start());
        EXPECT_EQ(sim.VolumeA(), Bytes(4096, 0x41));
        EXPECT_EQ(sim.VolumeB(), Bytes(3072, 0x42));
    }
    // This file is 72 bytes short of the 3072 that volume B needs. The error message must name the
    // required size.
    o.volumeBFile = write("short.img", 3000, 0x42);
    Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find("3072"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Simulators started together on several threads (the soak's lanes) each build their
// sample volumes with the one volume engine of the process; every one of them must
// come out as the volumes built alone, not a mixture of two builds.
TEST(SampleVolumes, BuildsOnSeveralThreadsAtOnceGiveTheVolumesBuiltAlone) {
    Bytes a, b;
    std::string error;
    ASSERT_TRUE(modemsim::BuildSampleVolumes(a, b, error)) << error;
    constexpr int kThreads = 16, kRounds = 40;
    // One counter per thread, each written by its own thread alone and read after the joins, so no
    // lock is needed.
    std::vector<int> wrong(kThreads, 0);
    for (int round = 0; round < kRounds; ++round) {
        // A latch can be used once, so each round makes its own. It has to outlive the threads,
        // which are joined before the round ends.
        std::latch ready(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Holds the threads until all 16 have arrived, so that their builds overlap as
                // much as possible. Started one by one, early threads could finish before the
                // later ones begin.
                ready.arrive_and_wait();
                Bytes va, vb;
                std::string e;
                // A build counts as wrong if it reports failure or if either volume differs from
                // the reference. The volumes and the error text are local to the thread, so the
                // builder itself is what the threads share.
                if (!modemsim::BuildSampleVolumes(va, vb, e) || va != a || vb != b) ++wrong[t];
            });
        for (auto& t : threads)
            t.join();
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
