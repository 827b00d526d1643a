// The modem without a pseudo-terminal: bytes in with their rate, bytes out through
// the sink with the modem's rate.
#include <gtest/gtest.h>

#include "ModemEngine.h"

using modemsim::Bytes;
using modemsim::ModemEngine;
using modemsim::SimMode;

namespace {

struct Sent {
    Bytes bytes;
    int baud;
};

} // namespace

TEST(Engine, ServesAnyTransportThroughItsSink) {
    ModemEngine engine(modemsim::SimOptions{});
    std::string error;
    ASSERT_TRUE(engine.Initialise(error)) << error;
    std::vector<Sent> sent;
    // The sink runs inside Receive, so the checks can look at the list right after each call
    // without waiting.
    engine.SetSink([&](const Bytes& b, int baud) { sent.push_back({b, baud}); });

    const Bytes sync{0xFE, 0xFB};
    engine.Receive(sync.data(), sync.size(), 38400); // wrong rate for the boot ROM
    engine.Receive(sync.data(), sync.size(), 0);     // no rate at all
    EXPECT_TRUE(sent.empty());
    engine.Receive(sync.data(), sync.size(), 19200);
    ASSERT_EQ(sent.size(), 1u);
    // The acknowledgement is the two sync bytes followed by 0x00. It is the only entry, which
    // shows that the two earlier attempts left nothing behind to be answered late.
    EXPECT_EQ(sent[0].bytes, (Bytes{0xFE, 0xFB, 0x00}));
    EXPECT_EQ(sent[0].baud, 19200);

    engine.SetMode(SimMode::Service);
    const Bytes cs = modemsim::EncodeServicePacket("CS:");
    engine.Receive(cs.data(), cs.size(), 19200);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes, (Bytes{'^', '*', '\r'}));
    // The starting mode is recorded as well, although SetMode was called only for Service.
    EXPECT_EQ(engine.Record().modes, (std::vector<SimMode>{SimMode::BootLoader, SimMode::Service}));
}

TEST(Engine, RecordListsStayBounded) {
    modemsim::SimOptions options;
    // Starting in service mode lets the engine take CS: packets without a boot first.
    options.mode = SimMode::Service;
    ModemEngine engine(options);
    std::string error;
    ASSERT_TRUE(engine.Initialise(error)) << error;
    const Bytes cs = modemsim::EncodeServicePacket("CS:");
    Bytes many;
    for (std::size_t i = 0; i < modemsim::SimRecord::kLimit + 5; ++i)
        many.insert(many.end(), cs.begin(), cs.end());
    // All packets arrive in one call, so the engine has to find the packet boundaries itself. Each
    // command gives one reply, and both lists overrun their limit by five.
    engine.Receive(many.data(), many.size(), 19200);
    EXPECT_EQ(engine.Record().commands.size(), modemsim::SimRecord::kLimit);
    EXPECT_EQ(engine.Record().replies.size(), modemsim::SimRecord::kLimit);
    EXPECT_EQ(engine.Record().dropped, 10u); // five commands and their five acknowledgements
}
