// quarnel-modemsim: a simulated modem on a pseudo-terminal. Prints the device name
// of the line (and links it with --link), then serves until interrupted.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include "ModemQueue.h"
#include "PcCardHost.h"
#include "Simulator.h"

using namespace modemsim;

namespace {

// The handlers below only set these flags, because a signal can interrupt the program in the
// middle of an allocation or a print, where little else may be called. The work itself is done by
// the loop in main or in RunPcCard, which takes each flag with exchange(false). That clears it in
// the same step, so a signal that comes in afterwards is kept for the next pass, while several
// signals within one pass count as one.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_powerCycle{false};
// Read by RunPcCard; the power-cycle and next-modem flags are read by the loop in main.
std::atomic<bool> g_cardSwap{false};
std::atomic<bool> g_nextModem{false};
void OnNextModem(int) {
    g_nextModem = true;
}
void OnCardSwap(int) {
    g_cardSwap = true;
}
void OnSignal(int) {
    g_stop = true;
}
void OnPowerCycle(int) {
    g_powerCycle = true;
}

// The whole text is the format string of one printf without arguments, so a percent sign added to
// it must be doubled. The defaults in brackets are written out by hand and have to be kept in step
// with the option fields and with main's own variables, such as the two link qualities of 200.
void Usage() {
    std::printf("usage: quarnel-modemsim [options]\n"
                "  --mode MODE           starting operating mode (boot):\n"
                "                        boot         boot loader at 19200 (then its second stage at 38400)\n"
                "                        fastloader   second-stage loader listening only at 38400\n"
                "                        service      service image left running at 19200\n"
                "                        silent       answers nothing\n"
                "                        qtal         ordinary firmware speaking QTAL at 9600\n"
                "                        rsxconfig    RSx configuration download mode (binary protocol)\n"
                "                        rsxfirmware  RSx firmware download mode (binary protocol)\n"
                "                        rsxfactory   RSx factory mode; leaving it enters rsxconfig\n"
                "  --model TEXT          answer to the model query (RKM60); in the RSx modes the last\n"
                "                        field of the software information\n"
                "  --model-byte N        identity byte at 0x2005E (8)\n"
                "  --serial A/B/C        electronic serial number (12/34/567890)\n"
                "  --volume-a FILE       image of configuration volume A (4096 bytes)\n"
                "  --volume-b FILE       image of configuration volume B (3072 bytes)\n"
                "  --rsx-flash-out FILE  write the RSx flash (1 MB+) into FILE when the simulator ends\n"
                "  --state FILE          keep the modem's memory in FILE; when FILE exists, the memory\n"
                "                        comes from it and the identity and volume options are not used\n"
                "  --link PATH           make PATH a symbolic link to the line\n"
                "  --pace                send at the real line rate\n"
                "  --latency MS          the host's port hands over received bytes every MS ms\n"
                "                        (a USB serial adapter's latency timer; 0 = at once)\n"
                "  --erase-ms N          time the flash erase takes (1500)\n"
                "  --fast-sync N         the fast loader answers from the N-th boot sync on (1)\n"
                "  --qtal-acks N         QTAL: acknowledgements before the frames answering the probe (1)\n"
                "  --qtal-no-c           QTAL: no \"X C\" frame before the error frame\n"
                "  --qtal-no-e           QTAL: no error frame (the probe is only acknowledged)\n"
                "  --qtal-split-e        QTAL: the error frame goes out in two writes\n"
                "  --qtal-chunk N        QTAL: every answer goes out in pieces of N bytes\n"
                "  --rad N               RSx: RAD number (4711)\n"
                "  --factory-refusals N  RSx: requests to leave the factory mode refused first (0)\n"
                "  --rsx-erase-ms N      RSx: time one 64 KB flash sector takes to erase (0)\n"
                "faults:\n"
                "  --drop-rate P --corrupt-rate P --seed N     random reply byte faults\n"
                "  --drop-reply N --corrupt-reply N            the N-th reply\n"
                "  --corrupt-byte I --corrupt-mask M           which byte of it (from 0; negative:\n"
                "                        from the end, -1 the last; default the middle), XOR M (0x55)\n"
                "  --delay-reply N --delay-ms MS --delay-all MS\n"
                "  --nak N --nak-every N --st00 N --erase-fails\n"
                "  --keep-old-bytes      memory writes are acknowledged but not carried out\n"
                "  --serial-unreadable   a read of the serial number's bytes is answered without data\n"
                "  --rad-at-restart N    at every restart into the boot loader the modem's own RAD\n"
                "                        number is N again, whatever was written before\n"
                "  --silent --silent-after N\n"
                "  --power-loss-after-bytes N --power-loss-at N --power-loss-mode boot|silent\n"
                "PC card (--pccard): the modem in a PC Card slot behind the simulated kernel and driver\n"
                "  --pccard              serve the card's driver on a local socket instead of a line\n"
                "  --socket PATH         the socket (QUARNEL_PCCARD, else pccard/socket in the user's\n"
                "                        private runtime folder); its folder must be private\n"
                "  --link-quality A,B    the two link-quality values the card reports (200,200)\n"
                "  --no-card             start with the slot empty\n"
                "  --link PATH           make PATH a symbolic link to the COM port the card's UART occupies\n"
                "                        (a program reaches the card's modem there as COM2)\n"
                "  SIGUSR2, or the line \"remove\" / \"insert\" on standard input: take the card out, put it back\n"
                "a production line's port (modems one after another):\n"
                "  --next-modem SPEC     a modem put on the port in place of the one there on SIGHUP\n"
                "                        (repeatable, in order; after the last one SIGHUP leaves the port\n"
                "                        empty). SPEC: items serial=A/B/C, model=TEXT, model-byte=N, rad=N,\n"
                "                        mode=MODE, power-loss-after-bytes=N, power-loss-mode=MODE,\n"
                "                        silent-after=N, keep-old-bytes, serial-unreadable, rad-at-restart=N,\n"
                "                        silent, volume-a=FILE, volume-b=FILE; separated by commas\n"
                "signals: SIGUSR1 switches the modem off and on (it restarts in its boot loader);\n"
                "SIGINT or SIGTERM ends the program.\n");
}

// Accepts the text only as a whole: "12x" leaves end on the x and an empty string leaves end at s,
// and both fail. Base 0 lets the user write hexadecimal and octal, so "0x55" gives 85 and "010"
// gives 8. errno is cleared first because strtol sets it on overflow but never resets it. The
// bounds must lie within int, since the result is narrowed after the check; out keeps its old
// value on failure.
bool ToInt(const char* s, long lo, long hi, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// The range test is written as a negated "inside" test so that it also refuses "nan", which strtod
// accepts: each comparison with NaN is false, so v < 0.0 || v > 1.0 would let it through. Both
// ends count as valid, 0 and 1 included.
bool ToRate(const char* s, double& out) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

// The PC card: serves the driver's socket until interrupted; the card comes out and goes back in
// on SIGUSR2 or on "remove" and "insert" lines read from standard input.
int RunPcCard(const SimOptions& o, const std::string& path, const std::string& link, int qualityA, int qualityB,
              bool inserted) {
    PcCardHost host(o);
    std::string error;
    if (path.empty()) {
        std::fprintf(stderr, "quarnel-modemsim: no private folder for the card's socket\n");
        return 1;
    }
    // The steps run in this order and stop at the first that fails, so error holds the message of
    // that step. The COM port has to be open before ComPortPath is used for the link and the
    // message below.
    if (!host.Initialise(error) || !host.OpenComPort(error) || !host.Listen(path, error)) {
        std::fprintf(stderr, "quarnel-modemsim: %s\n", error.c_str());
        return 1;
    }
    if (!link.empty()) {
        ::unlink(link.c_str()); // replace an earlier link of ours; a failure shows in symlink
        if (::symlink(host.ComPortPath().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "quarnel-modemsim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::fprintf(stderr, "quarnel-modemsim: the card's COM port is %s\n", host.ComPortPath().c_str());
    // The link quality and an empty slot are set before the socket's path is printed and before
    // the first Serve call, so a program that waits for that line finds the card in its starting
    // state.
    host.Modem().SetLinkQuality(qualityA, qualityB);
    if (!inserted) host.Remove();
    // Standard output carries nothing but the path, so a script can read it as one line; messages
    // go to standard error. The flush is needed because output into a pipe is held back until the
    // buffer fills, and the reader would wait for it.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "quarnel-modemsim: PC card %s\n", inserted ? "inserted" : "slot empty");
    std::string command;
    // Becomes false at the end of standard input or on a read error. A closed input polls as
    // readable for ever, so without this flag each pass would read it again for nothing. The card
    // is still served and SIGUSR2 still works afterwards.
    bool input = true;
    // The stage last reported. Taking it before the loop means that only later changes are
    // printed, not the starting stage.
    auto stage = host.Modem().CurrentStage();
    while (!g_stop) {
        // The card is served on this thread, so the stop flag, the swap flag and standard input
        // are looked at only between two calls. Anything slow added to this loop holds up the
        // card's driver as well.
        host.Serve(10);
        // One signal toggles the slot: it acts on the state the card is in now, whether that came
        // from an earlier signal, a typed command or --no-card.
        if (g_cardSwap.exchange(false)) {
            if (host.Inserted())
                host.Remove();
            else
                host.Insert();
            std::fprintf(stderr, "quarnel-modemsim: PC card %s\n", host.Inserted() ? "inserted" : "removed");
        }
        if (input) {
            // A time-out of 0 makes poll return at once, so the read below happens only when it
            // will not block, and the loop keeps serving the card while nobody types.
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char buf[256];
                const ssize_t n = ::read(0, buf, sizeof buf);
                if (n <= 0) {
                    input = false;
                } else {
                    // A read may end in the middle of a line, so the text is collected over
                    // several passes: "rem" followed by "ove\n" still gives one "remove".
                    command.append(buf, static_cast<std::size_t>(n));
                    // Keeps input without line ends from growing the buffer without limit.
                    // Everything collected is dropped, the newest bytes included: 4000 waiting
                    // characters and a read of 200 make 4200, and the buffer starts empty again.
                    if (command.size() > 4096) command.clear();
                    std::size_t nl;
                    // One read can bring several lines, so "remove\ninsert\n" takes the card out
                    // and puts it back within the same pass. A last piece without a line end stays
                    // in command for the next read. Lines must match exactly; other text is
                    // dropped without a message.
                    while ((nl = command.find('\n')) != std::string::npos) {
                        const std::string line = command.substr(0, nl);
                        command.erase(0, nl + 1);
                        if (line == "remove") host.Remove();
                        if (line == "insert") host.Insert();
                        if (line == "remove" || line == "insert")
                            std::fprintf(stderr, "quarnel-modemsim: PC card %s\n",
                                         host.Inserted() ? "inserted" : "removed");
                    }
                }
            }
        }
        // Compares with the stage seen in the previous pass, so stages that come and go within one
        // Serve call are not printed.
        if (host.Modem().CurrentStage() != stage) {
            stage = host.Modem().CurrentStage();
            // Indexed by the numeric value of the stage, so the names must stay in the order of
            // the enumeration, and a stage added there needs an entry here; otherwise the index
            // runs past the end.
            static const char* names[] = {"firmware", "held", "loader", "service"};
            std::fprintf(stderr, "quarnel-modemsim: card modem %s\n", names[static_cast<int>(stage)]);
        }
    }
    // No Simulator exists in card mode, so its Stop, which saves the state file for a modem on a
    // line, does not run; the engine is told to save here instead.
    host.Modem().Engine().SaveState();
    if (!link.empty()) ::unlink(link.c_str());
    return 0;
}

} // namespace

// Reads the whole command line into one SimOptions first, then runs either the PC card or a modem
// on a pseudo-terminal. The result is 2 for a bad command line, 1 when the socket, the line or the
// link cannot be set up, and 0 after a normal end or --help. An RSx flash file that cannot be
// written is reported but does not change the result.
int main(int argc, char** argv) {
    SimOptions o;
    std::string link;
    std::string rsxFlashOut;
    bool pccard = false, cardInserted = true;
    std::string socketPath;
    std::vector<std::string> nextModems;
    int qualityA = 200, qualityB = 200;
    // 1073741824, the upper bound for open-ended numbers. It and its negative both fit an int, as
    // ToInt requires of its bounds.
    constexpr long kMax = 1L << 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i onto it, so the loop does not treat it as an option:
        // for "--rad 4711" at i = 1 it returns argv[2] and the loop goes on at 3. Call it once per
        // value, since each call consumes an argument. It ends the program with exit because a
        // return here would leave only the lambda.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quarnel-modemsim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // The text is kept in v so that the message can quote what the user typed. The limits are
        // part of each option's call, so an option that reaches its field through here is already
        // in range.
        auto intArg = [&](int& out, long lo, long hi) {
            const char* v = value();
            if (!ToInt(v, lo, hi, out)) {
                std::fprintf(stderr, "quarnel-modemsim: bad value for %s: %s\n", a.c_str(), v);
                std::exit(2);
            }
        };
        auto rateArg = [&](double& out) {
            const char* v = value();
            if (!ToRate(v, out)) {
                std::fprintf(stderr, "quarnel-modemsim: bad rate for %s: %s\n", a.c_str(), v);
                std::exit(2);
            }
        };
        auto modeArg = [&](SimMode& out) {
            const char* v = value();
            if (!ParseMode(v, out)) {
                std::fprintf(stderr, "quarnel-modemsim: unknown mode %s\n", v);
                std::exit(2);
            }
        };
        int seed = 1;
        if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else if (a == "--mode")
            modeArg(o.mode);
        else if (a == "--model") {
            o.model = value();
            if (o.model.size() > 64 || o.model.find(':') != std::string::npos) {
                std::fprintf(stderr,
                             "quarnel-modemsim: the model text must be at most 64 characters, no ':'\n");
                return 2;
            }
        } else if (a == "--model-byte")
            intArg(o.modelByte, 0, 255);
        else if (a == "--serial") {
            // All three numbers must be present: "12/34" converts only two and is refused. The
            // first two go straight into the options, which does no harm on a bad value because
            // the program ends at once. The last may go up to 0xFFFFFF, which is 16777215.
            const char* v = value();
            long c = 0;
            if (std::sscanf(v, "%d/%d/%ld", &o.serialA, &o.serialB, &c) != 3 || o.serialA < 0 ||
                o.serialA > 255 || o.serialB < 0 || o.serialB > 255 || c < 0 || c > 0xFFFFFF) {
                std::fprintf(stderr, "quarnel-modemsim: bad serial number %s\n", v);
                return 2;
            }
            o.serialC = c;
        } else if (a == "--volume-a")
            o.volumeAFile = value();
        else if (a == "--volume-b")
            o.volumeBFile = value();
        else if (a == "--state")
            o.stateFile = value();
        else if (a == "--rsx-flash-out")
            rsxFlashOut = value();
        else if (a == "--link")
            link = value();
        else if (a == "--pace")
            o.pace = true;
        else if (a == "--latency")
            intArg(o.deliveryLatencyMs, 0, 1000);
        else if (a == "--erase-ms")
            intArg(o.eraseMs, 0, 600000);
        else if (a == "--rsx-erase-ms")
            intArg(o.rsxSectorEraseMs, 0, 60000);
        else if (a == "--drop-rate")
            rateArg(o.faults.dropRate);
        else if (a == "--corrupt-rate")
            rateArg(o.faults.corruptRate);
        else if (a == "--seed") {
            // intArg writes an int while the field is unsigned, so the number goes through a local
            // variable; the lower bound of 0 keeps the conversion from wrapping. The corrupt mask
            // and the RAD options take the same detour.
            intArg(seed, 0, kMax);
            o.faults.seed = static_cast<std::uint32_t>(seed);
        } else if (a == "--drop-reply")
            intArg(o.faults.dropReply, 0, kMax);
        else if (a == "--corrupt-reply")
            intArg(o.faults.corruptReply, 0, kMax);
        else if (a == "--corrupt-byte")
            intArg(o.faults.corruptByte, -kMax, kMax);
        else if (a == "--corrupt-mask") {
            int mask = 0;
            // Starts at 1 because the mask is XORed into the byte, and a mask of 0 would leave it
            // unchanged. With the default 0x55 a byte 0x0F becomes 0x5A.
            intArg(mask, 1, 255);
            o.faults.corruptMask = static_cast<std::uint8_t>(mask);
        }        else if (a == "--delay-reply")
            intArg(o.faults.delayReply, 0, kMax);
        else if (a == "--delay-ms")
            intArg(o.faults.delayMs, 0, 60000);
        else if (a == "--delay-all")
            intArg(o.faults.delayAllMs, 0, 60000);
        else if (a == "--nak")
            intArg(o.faults.nakCommand, 0, kMax);
        else if (a == "--nak-every")
            intArg(o.faults.nakEvery, 0, kMax);
        else if (a == "--st00")
            intArg(o.faults.st00Command, 0, kMax);
        else if (a == "--erase-fails")
            o.faults.eraseFails = true;
        else if (a == "--keep-old-bytes")
            o.faults.keepOldBytes = true;
        else if (a == "--serial-unreadable")
            o.faults.serialUnreadable = true;
        else if (a == "--rad-at-restart") {
            int rad = 0;
            intArg(rad, 100000, 16777215);
            o.faults.radAtRestart = static_cast<std::uint32_t>(rad);
        }
        else if (a == "--silent")
            o.faults.silent = true;
        else if (a == "--silent-after")
            intArg(o.faults.silentAfterReplies, 0, kMax);
        else if (a == "--power-loss-after-bytes")
            intArg(o.faults.powerLossAfterWriteBytes, 0, kMax);
        else if (a == "--power-loss-at")
            intArg(o.faults.powerLossAtCommand, 0, kMax);
        else if (a == "--fast-sync")
            intArg(o.fastLoaderAnswerSync, 1, kMax);
        else if (a == "--qtal-acks")
            intArg(o.qtal.acksBeforeFrames, 0, 1000);
        else if (a == "--qtal-no-c")
            o.qtal.sendCFrame = false;
        else if (a == "--qtal-no-e")
            o.qtal.sendEFrame = false;
        else if (a == "--qtal-split-e")
            o.qtal.splitEFrame = true;
        else if (a == "--qtal-chunk")
            intArg(o.qtal.answerChunk, 0, 4096);
        else if (a == "--rad") {
            int rad = 0;
            intArg(rad, 0, 999999999);
            o.rad = static_cast<std::uint32_t>(rad);
        } else if (a == "--factory-refusals")
            intArg(o.factoryExitRefusals, 0, kMax);
        else if (a == "--power-loss-mode")
            modeArg(o.faults.powerLossMode);
        else if (a == "--next-modem")
            nextModems.push_back(value());
        else if (a == "--pccard")
            pccard = true;
        else if (a == "--socket")
            socketPath = value();
        else if (a == "--no-card")
            cardInserted = false;
        else if (a == "--link-quality") {
            const char* v = value();
            if (std::sscanf(v, "%d,%d", &qualityA, &qualityB) != 2 || qualityA < 0 || qualityA > 255 ||
                qualityB < 0 || qualityB > 255) {
                std::fprintf(stderr, "quarnel-modemsim: bad link quality %s\n", v);
                return 2;
            }
        }
        else {
            // Options are compared as whole arguments, so a form such as --rad=5 also ends up
            // here; values have to follow as a separate argument.
            std::fprintf(stderr, "quarnel-modemsim: unknown option %s\n", a.c_str());
            Usage();
            return 2;
        }
    }

    // Until this point SIGINT and the others keep the action they had when the program started, so
    // it can be interrupted while it reads its options.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Writing to a pipe or socket whose reader has gone would otherwise end the whole process;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, OnPowerCycle);
    if (pccard) {
        // SIGUSR2 gets its handler only for the card and SIGHUP only for the line; in the other
        // mode each keeps the action it had when the program started.
        std::signal(SIGUSR2, OnCardSwap);
        return RunPcCard(o, socketPath.empty() ? DefaultCardSocket() : socketPath, link, qualityA, qualityB,
                         cardInserted);
    }
    // Every modem specification is parsed before the simulator starts, so a mistake in the third
    // one is reported at once with result 2 and not when the third SIGHUP arrives. In card mode
    // the specifications are not looked at.
    std::deque<SimOptions> queue;
    for (const std::string& spec : nextModems) {
        SimOptions next;
        std::string why;
        if (!ParseModemSpec(spec, o, next, why)) {
            std::fprintf(stderr, "quarnel-modemsim: --next-modem %s: %s\n", spec.c_str(), why.c_str());
            return 2;
        }
        queue.push_back(next);
    }
    // Installed before Start, so a SIGHUP that comes while the modem is being set up waits in its
    // flag for the loop instead of ending the program.
    std::signal(SIGHUP, OnNextModem);
    Simulator sim(o);
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "quarnel-modemsim: %s\n", error.c_str());
        return 1;
    }
    if (!link.empty()) {
        ::unlink(link.c_str()); // replace an earlier link of ours; a failure shows in symlink
        // The slave's name is known only after Start. The link is made before the name is printed,
        // so a script that waits for that line can open either. If linking fails, the return
        // destroys sim, which stops the modem's thread.
        if (::symlink(sim.SlavePath().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "quarnel-modemsim: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("%s\n", sim.SlavePath().c_str());
    std::fflush(stdout);

    SimMode last = sim.Mode();
    std::fprintf(stderr, "quarnel-modemsim: mode %s\n", ModeName(last));
    // The modem works on its own thread; this loop only carries out signals and reports modes. A
    // signal therefore takes effect after up to about 100 ms, and a mode that lasts less than one
    // pass may never be printed.
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Comes before the exchange of modems: with both signals waiting, the modem now on the
        // line restarts first and is then replaced, and the new one is not power-cycled.
        if (g_powerCycle.exchange(false)) sim.PowerCycle();
        if (g_nextModem.exchange(false)) {
            if (queue.empty()) {
                sim.TakeModemAway();
                std::fprintf(stderr, "quarnel-modemsim: modem taken away, the port is empty\n");
            } else if (!sim.PutModem(queue.front(), &error)) {
                // A modem that cannot be put on is dropped from the queue as well, so the next
                // SIGHUP goes on to the following one instead of trying the same one again.
                std::fprintf(stderr, "quarnel-modemsim: %s\n", error.c_str());
                queue.pop_front();
            } else {
                // The message is printed before pop_front, which destroys the entry it reads from.
                // The numbers are padded with zeros, so 12/34/567890 appears as 012/34/567890.
                std::fprintf(stderr, "quarnel-modemsim: modem %03d/%02d/%06ld put on\n", queue.front().serialA,
                             queue.front().serialB, queue.front().serialC);
                queue.pop_front();
            }
        }
        // Read after the signals were handled, so a mode they brought about can be reported in the
        // same pass.
        const SimMode now = sim.Mode();
        if (now != last) {
            std::fprintf(stderr, "quarnel-modemsim: mode %s\n", ModeName(now));
            last = now;
        }
    }
    // Stopping comes first: the modem's thread has ended before the RSx flash and the record are
    // read below, so both show the final state and no longer change.
    sim.Stop();
    if (!link.empty()) ::unlink(link.c_str());
    if (!rsxFlashOut.empty()) {
        // The RSx flash as the modem ends (for checks of what a download put where).
        const Bytes flash = sim.RsxFlash();
        // If no RSx mode ever ran, the flash is empty: writing 0 bytes counts as success and an
        // empty file is left. The result of fclose is checked too, because buffered data may reach
        // the disk only then, and a full disk would otherwise go unnoticed.
        std::FILE* f = std::fopen(rsxFlashOut.c_str(), "wb");
        if (!f || std::fwrite(flash.data(), 1, flash.size(), f) != flash.size() || std::fclose(f) != 0)
            std::fprintf(stderr, "quarnel-modemsim: %s: cannot be written\n", rsxFlashOut.c_str());
    }
    // A copy of the record, taken once so that all the numbers in the closing line belong
    // together. They go to standard error, which leaves the device name as the only line on
    // standard output.
    const SimRecord r = sim.Record();
    std::fprintf(
        stderr,
        "quarnel-modemsim: %zu boot pages, %zu images started, %zu service commands, %zu memory writes, "
        "%d erases, %d power losses\n",
        r.bootPages.size(), r.bootRuns.size(), r.commands.size(), r.writes.size(), r.erases, r.powerLosses);
    return 0;
}
