// The bytes a client sends to the process hosting the card driver: messages taken from the stream,
// decoded and run against the driver with a modem card, in pieces as a socket delivers them.
// Nothing may crash, hang or grow without bound, and interrupts are enabled after every request.
#include "driver/RequestChannel.h"
#include "driver/sim/DriverHost.h"
#include "driver/sim/SimModemCard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace rpzvdd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::SimKernel kernel;
    sim::SimModemCard card(kernel, 3);
    card.onHostBytes = [&card](const std::uint8_t* d, std::size_t n) { card.ToHost(d, n); }; // echo
    kernel.InsertCard(1, card.Card(0x2F8));
    sim::DriverHost host(kernel);
    ChannelHello hello;
    std::size_t events = 0;
    host.Attach([&](ChannelEvent, std::uint32_t) { ++events; }, hello);

    MessageReader reader;
    std::size_t pos = 0;
    while (pos < size) {
        // The first byte of each piece says how long the piece is.
        const std::size_t piece = std::min<std::size_t>(size - pos - 1, data[pos] + 1u);
        reader.Feed(data + pos + 1, piece);
        pos += 1 + piece;
        MessageType type;
        std::vector<std::uint8_t> payload;
        for (;;) {
            const auto r = reader.Next(type, payload);
            if (r == MessageReader::Result::None) break;
            if (r == MessageReader::Result::Broken) return 0;
            DriverRequest request;
            DriverReply reply;
            ChannelHello h;
            ChannelEvent kind;
            std::uint32_t parameter;
            DecodeReply(payload, reply);
            DecodeHello(payload, h);
            DecodeEvent(payload, kind, parameter);
            if (type == MessageType::Request && DecodeRequest(payload, request)) {
                // A request the host refuses leaves its reply untouched; one it runs answers
                // exactly the bytes asked for.
                DriverReply answer;
                if (host.Execute(request, answer) && answer.out.size() != request.outLength) std::abort();
                if (!kernel.interruptsEnabled) std::abort();
            }
        }
        if ((data[pos - 1] & 0x0F) == 0x0F) {
            kernel.RemoveCard(1);
            kernel.InsertCard(1, card.Card(0x2F8));
        }
    }
    host.Detach();
    return 0;
}
