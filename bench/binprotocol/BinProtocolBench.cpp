// Costs of the binary-protocol library.
//
// SilentPortProbe: Open + CheckModemMode + Close on a port where no modem speaks
// the protocol, as the program's mode detection and RAD read do on every port
// choice. Target: at most 0.5 s.
// LoopbackFirmware: the host engine and the modem side moving a 256 KB image in
// memory (the protocol's own overhead, without any line).
#include "Loopback.h"
#include "binprotocol/binprotocol.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

void SilentPortProbe(benchmark::State& state) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    ::setenv("QUARNEL_COM8", ::ptsname(master), 1);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY); // keeps the line up between sessions
    for (auto _ : state) {
        bool opened = Open(8);
        std::uint8_t mode = 0;
        bool answered = CheckModemMode(&mode);
        bool closed = Close();
        benchmark::DoNotOptimize(opened && !answered && closed);
        ::tcflush(master, TCIOFLUSH); // what the library sent is of no interest
    }
    ::unsetenv("QUARNEL_COM8");
    ::close(slave);
    ::close(master);
}
BENCHMARK(SilentPortProbe)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void LoopbackFirmware(benchmark::State& state) {
    binprotocol::BinPeer peer;
    peer.SetDownloadMode(binprotocol::BinMode::FirmwareDownload);
    bptest::LoopbackLine line(peer);
    line.piece = 4096;
    binprotocol::BinHost host(line, nullptr);
    std::vector<std::uint8_t> image(256 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        if (!host.Download(image, false)) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(LoopbackFirmware)->Unit(benchmark::kMillisecond);

} // namespace
