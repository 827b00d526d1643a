// Reads arbitrary bytes as what a worker tells the line and as what the line answers
// a worker, whole and cut into lines: nothing throws or crashes, what is held of a
// line never passes the limit, and a message that reads is read back alike once it
// is sent again.
#include "line/LineProtocol.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>

using namespace line_protocol;

namespace {

void Check(const std::string& line) {
    using Kind = WorkerMessage::Kind;
    if (const auto m = DecodeWorkerMessage(line)) {
        const auto again = DecodeWorkerMessage(Encode(*m));
        if (!again || again->kind != m->kind) __builtin_trap();
        switch (m->kind) {
        case Kind::State:
            if (again->state != m->state || again->serial != m->serial || again->rad != m->rad) __builtin_trap();
            break;
        case Kind::Progress:
            if (again->stage != m->stage || again->percent != m->percent) __builtin_trap();
            break;
        case Kind::Arrived:
            if (again->serial != m->serial || again->model != m->model || again->family != m->family)
                __builtin_trap();
            break;
        case Kind::Reserve:
        case Kind::Writing:
            if (again->serial != m->serial || (m->kind == Kind::Writing && again->rad != m->rad)) __builtin_trap();
            break;
        case Kind::Result:
            if (again->row.serial != m->row.serial || again->row.newRad != m->row.newRad ||
                again->row.result != m->row.result)
                __builtin_trap();
            break;
        }
    }
    if (const auto a = DecodeAnswer(line))
        if (a->rad < 0) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Check(text);
    // The same bytes as a pipe hands them over, in pieces of a size the first byte
    // chooses, to a splitter with a small limit.
    LineSplitter splitter(64);
    const std::size_t piece = size ? 1 + data[0] % 17 : 1;
    for (std::size_t at = 0; at < size; at += piece) {
        splitter.Feed(text.data() + at, std::min(piece, size - at), [](std::string line) {
            if (line.size() > 64) __builtin_trap();
            Check(line);
        });
        if (splitter.Held() > 64) __builtin_trap();
    }
    return 0;
}
