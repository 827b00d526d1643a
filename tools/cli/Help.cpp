#include "Help.h"

#include <string_view>
#include <vector>

#ifndef QUARNEL_VERSION
// Has to be a string literal, not a bare number: CliManPage joins it to its neighbours by literal
// concatenation.
#define QUARNEL_VERSION "0"
#endif
#ifndef QUARNEL_POOL_BUILT
// Tested in ordinary expressions rather than with #if, so it needs a value, and the wording with
// the pool and the wording without it are both compiled in every build.
#define QUARNEL_POOL_BUILT 0
#endif

namespace {

// Both members point at string literals, so nothing is copied or freed. Only term may be null;
// text goes straight into a string view or a string and must point at a real string.
struct Entry {
    const char* term; // null: a paragraph
    const char* text;
};

struct Section {
    const char* title; // "": the section before goes on
    std::vector<Entry> entries;
};

// Where the data file form's JSON Schema is installed.
#ifdef _WIN32
constexpr const char* kSchemaText =
    "The form's JSON Schema, for an editor that checks a file as it is typed: "
    "quarnel-datafile.schema.json in the program's folder, beside quarnel-cli.exe "
    "(data\\quarnel-datafile.schema.json in the sources); name it in the file's \"$schema\" member.";
#else
constexpr const char* kSchemaText =
    "The form's JSON Schema, for an editor that checks a file as it is typed: "
    "/usr/share/quarnel/quarnel-datafile.schema.json (data/quarnel-datafile.schema.json "
    "in the sources); name it in the file's \"$schema\" member.";
#endif

// The shared RAD pool's options, where the build has the PostgreSQL client library.
std::vector<Entry> PoolEntries() {
    if (!QUARNEL_POOL_BUILT)
        return {{"--pool", "a RAD pool shared by several stations on a PostgreSQL server: not part of this build "
                           "(it has no PostgreSQL client library); the line keeps its numbers in rad-journal"}};
    return {
        {"--pool [CONNINFO]",
         "keep the RAD numbers, the reservations and the results on a PostgreSQL server that several stations "
         "(PCs running a line) share: postgresql://USER@HOST:PORT/DB or \"host=... dbname=...\"; without "
         "CONNINFO the PG* environment (PGHOST, PGDATABASE, PGUSER, ...). The password comes from ~/.pgpass or "
         "PGPASSWORD (one in CONNINFO works but is never shown). The numbers of --rad-range/--rad-list are added "
         "to the station's batch; without them the batch's own are used. The program makes and upgrades its "
         "tables itself (schema quarnel_line)"},
        {"--new-batch NAME", "with --pool: start the batch NAME in the pool with the numbers given (refused when "
                             "the name is taken or a number belongs to another batch)"},
        {"--batch NAME", "with --pool: the batch this station works on (default: the one batch with numbers "
                         "left); numbers given are added to it alone"},
        {"--retire-range FIRST-LAST", "with --pool: no further number is given from the batch's ranges within "
                                      "FIRST-LAST (modems keep theirs), and end"},
        {"--import DIR", "with --pool: move the batch of the line folder DIR (its rad-journal, with its states) "
                         "into the pool in one transaction, set the journal aside as rad-journal.moved-to-pool, "
                         "and end"},
        {"--station NAME", "with --pool: this line's name among the stations (default: the host name); "
                           "--release-unfinished gives back the unfinished numbers of this station only"},
        {"--report", "with --pool: show the whole batch (per station and port: done, failed, finished before; "
                     "RAD numbers used, held by unfinished modems, left) and end; no ports needed"},
        {"--csv FILE", "with --report: write every row of the batch as report.csv does (port as STATION:PORT)"},
        {"--jsonl FILE", "with --report: the same rows as JSON lines"},
    };
}

const std::vector<Section>& Sections() {
    static const std::vector<Section> sections = {
        {"STEPS, run in order on one prepared modem",
         {
             {"detect", "detect the modem and show its mode, model and serial number"},
             {"read-config FILE", "save the modem's configuration as a Norvane Data File"},
             {"write-config FILE", "download the modem's entry of a data file, with the RAD number of --rad; "
                                   "backup.rcf in the installation folder keeps the old configuration until "
                                   "the new one is in place (write-config backup.rcf restores it); shows the parameters it "
                                   "changed in the modem (with --json under \"changes\")"},
             {"restore", "write backup.rcf back into the modem"},
             {"firmware FILE", "download a firmware file (.FLA); with --rad the modem's configuration is "
                               "written back with that RAD number first"},
             {"java FILE", "download Java code (.JAR) into an RSx modem in its firmware download mode"},
             {"inspect FILE", "list a data file (no modem needed)"},
             {"inspect VOLA VOLB", "list a pair of volume images (no modem needed)"},
             {"diff A B", "compare two configurations, each a data file (its entry for --model, for the "
                          "modem's model when the other side is the modem, or its only entry), backup.rcf "
                          "(the installation folder's unless the current folder has one) or modem (the modem on "
                          "--port, read as read-config reads it). Shows each parameter that differs under its "
                          "catalogue name (old -> new), the networks added, removed or changed, and the modem's "
                          "own files found on one side only; the RAD numbers and the serial number are shown but "
                          "count only with --strict, and so do those files. Exit status 0: the same, 6: they "
                          "differ"},
             {"ports", "list COM1 to COM4, the device each is mapped to, and whether it is there and free, "
                       "then the PC Card slot's driver socket (no modem needed)"},
         }},
        {"DATA FILES, quarnel-cli datafile ...: a data file in readable form (no modem needed)",
         {
             {"datafile export FILE.rcf OUT.json", "write the whole data file as JSON: every entry (model, "
                                                   "family), every parameter under its catalogue name with its "
                                                   "value, the network list"},
             {"datafile build IN.json OUT.rcf", "make a data file from that form; every value is checked "
                                                "against the catalogue (type, range, list lengths, a model of a "
                                                "family given once) and each error names the entry, the "
                                                "parameter and the rule; nothing is written then (exit status "
                                                "4). A data file exported and built again is the same byte for "
                                                "byte"},
             {nullptr, kSchemaText},
         }},
        {"OPTIONS",
         {
             {"--port COMn|PC-Card|DEVICE", "the modem's port (default COM1): a COM port, the modem in the PC "
                                            "Card slot, or a device path used as it stands"},
             {"--install DIR", "the installation folder: boot images, backup.rcf (default: the \"path\" "
                               "setting)"},
             {"--rad N", "the RAD number written with the configuration (100000 to 16777215)"},
             {"--model NAME", "the model of a modem that cannot tell it (RKA..RKD, RLA..RLD, RWA..RWD); for "
                              "diff also a data file's entry as family and model number (RKx50)"},
             {"--quiet", "no progress and no messages on success"},
             {"--strict", "diff: the RAD numbers, the serial number and the modem's own files count as "
                          "differences too"},
             {"--json", "one JSON object per step on standard output (step, result, error code, message "
                        "text, and the figures of the step); human text goes to standard error"},
             {"--trace FILE", "write every byte that crosses the line to FILE, with time, direction, line "
                              "rate and framing, hex and text, and the frames marked"},
             {"--version", "show the version"},
             {"-h, --help", "show this help"},
         }},
        {"PRODUCTION LINE, quarnel-cli line OPTIONS: a batch of modems on several ports at once",
         {
             {nullptr, "Each port has a worker of its own (a copy of quarnel-cli with its own installation "
                       "folder under the line folder): it waits for a modem, prepares it, keeps its old "
                       "configuration, downloads the data file's entry for its model with the next free RAD "
                       "number (and the firmware when asked), reads the configuration back and checks it, "
                       "records the result, and waits until the modem is taken away and the next one put on. "
                       "A failing modem is recorded with its reason; its port goes on. On a terminal one live "
                       "line per port shows its state (cut to the terminal's width); a summary ends the run. "
                       "Ctrl-C, SIGTERM or closing the terminal stops the line: idle ports at once, a modem "
                       "in the middle of its download is finished first (twice: at once). A worker that dies "
                       "gets a failed row for its modem and is started again. A modem whose serial number "
                       "cannot be read, cannot be real (empty, all zero, all 0xFF) or is in work on another "
                       "port gets a failed row and no number; a failed modem put back is tried again."},
             {"--ports P1,P2,...", "the ports to serve: COM1..COM9 (on Windows COM1..COM255, also written "
                                   "\\\\.\\COMn) or device paths"},
             {"--data FILE", "the Norvane Data File whose entries are downloaded"},
             {"--new-batch NAME", "start a new batch in the line folder: its rad-journal is made with the "
                                  "batch's name and its numbers. Without it a folder without rad-journal is "
                                  "refused (with the folder's full path), and numbers another folder's batch "
                                  "has on this computer are refused"},
             {"--rad-range FIRST-LAST", "the RAD numbers to give out, in order (100000 to 16777215); with a "
                                        "batch started, only for adding numbers"},
             {"--rad-list FILE", "the RAD numbers to give out: one a line, # starts a comment; sorted, a number "
                                 "listed twice is refused"},
             {"--firmware FILE", "firmware (.FLA) downloaded after the configuration"},
             {"--folder DIR", "the line folder: rad-journal, report.csv, report.jsonl, old-configs/, ports/"},
             {"--install DIR", "where the boot images come from (default: the \"path\" setting)"},
             {"--model NAME", "the model of modems that cannot tell it"},
             {"--modems N", "stop after N modems are done (default: until interrupted)"},
             {"--release-unfinished", "give out again the numbers reserved for modems that nothing was "
                                      "written to yet (a number being written stays its modem's)"},
             {"--redo-finished", "do modems finished before again (each keeps its number, and stays finished "
                                 "when the redo fails); without it they are reported as \"finished before\""},
             {"--release SERIAL", "give back the number of one serial number and end (no line runs): a "
                                  "reserved one at once; one being written only with --modem-cleared; a "
                                  "finished one never. With --folder DIR or --pool"},
             {"--modem-cleared", "with --release: the operator says the modem does not hold the number (it "
                                 "was written anew with its old configuration, or is scrapped)"},
             {"--quiet", "no live lines and no summary"},
             {"--audit", "only read, for a batch delivered earlier: on each port the modem there is compared "
                         "with its entry of --data (as diff modem does) and its RAD number with the one the "
                         "journal (or --pool) gives its serial number; one row per port says \"matches\" or "
                         "what differs, on standard output and in audit.csv and audit.jsonl of the folder. "
                         "Nothing is written into a modem and no number is reserved; no --rad-range needed. "
                         "One pass over the ports; exit status 0 when all match, 6 when one differs, 3 when "
                         "one could not be read"},
         }},
        {"", PoolEntries()},
        {"",
         {
             {nullptr, "Every RAD number is in rad-journal (written to the disk before it goes into a modem) "
                       "with the serial number it went to and its state: reserved (nothing sent to the modem "
                       "yet), writing (recorded before the first byte of the configuration goes out: the "
                       "modem may hold it), finished (read back and checked; for good). After a crash the "
                       "line is started again on the same folder: a modem that comes back keeps its number, "
                       "the start names the numbers being written (put those modems on again, or clear them "
                       "and --release SERIAL --modem-cleared), and no number goes to two modems. Two lines "
                       "never run on one folder. old-configs/SERIAL.rcf holds each modem's "
                       "configuration as it came (never overwritten): write-config puts it back. The line "
                       "exits with 0 when every modem was done, 3 when one failed."},
             {nullptr, "After a crash or a kill, start the same command again. A backup.rcf left in a port "
                       "folder by a download that broke off is filed in old-configs/ under the serial number "
                       "of its modem (SERIAL-backup-N.rcf when SERIAL.rcf is kept already); switch the "
                       "half-written modem off and on and put it on again: when its volumes cannot be read "
                       "(error 21) it is written with old-configs/SERIAL.rcf as its backup, and its row says "
                       "so. A finished modem whose row was lost gets it, marked recovered. The report's rows "
                       "are on the disk one by one; a torn last row is cut off. Besides the modem they give "
                       "the note, end time, station, program version, the data file's SHA-256 and the run's "
                       "id. Port folders are ports/NN-NAME; one device given twice under two names is "
                       "refused."},
             {nullptr, QUARNEL_POOL_BUILT
                           ? "With --pool the stations draw their numbers from one pool: each reservation is "
                             "a transaction on the server, made before the number goes into a modem, and a "
                             "modem is finished in the pool only after its read-back. A modem keeps its number "
                             "on any station, and one finished on another station is reported, not done again. "
                             "When the server cannot be reached, the station finishes nothing it cannot record "
                             "and takes no new modem: its live lines say so, and it goes on once the server is "
                             "back."
                           : "A pool shared by several stations needs a build with the PostgreSQL client "
                             "library."},
         }},
        {"EXIT STATUS",
         {
             {"0", "every step succeeded"},
             {"1", "a step was refused before anything was written (backup.rcf is there, the RAD number "
                   "is out of range, the modem is in the wrong mode for the step)"},
             {"2", "usage error: the command line is wrong"},
             {"3", "modem or port failure: the port cannot be opened, no modem answers, the line or the "
                   "modem failed"},
             {"4", "file failure: a data, firmware, backup or output file cannot be read or written, or is "
                   "damaged"},
             {"5", "verification failure: the modem's configuration reads back wrong"},
             {"6", "diff, line --audit: the configurations differ (0: they are the same; any other "
                   "status: the comparison failed)"},
         }},
        {"ENVIRONMENT",
         {
#ifdef _WIN32
             {"QUARNEL_COM1..QUARNEL_COM9", "where a COM port leads: a device path, or another COM port "
                                            "(e.g. COM12)"},
             {"QUARNEL_PCCARD", "the socket of the PC Card slot's driver (quarnel-modemsim --pccard); "
                                "before the \"PC-Card\" value of the settings"},
             {"QUARNEL_REGISTRY", "keeps this run's settings apart from yours, under a key of their own "
                                  "that goes at logoff (the production line gives each worker one)"},
         }},
        {"FILES",
         {
             {"settings", "the registry, HKEY_CURRENT_USER\\Software\\Hadrel\\Quarnel\\2.0: \"path\" (the "
                          "installation folder, %LOCALAPPDATA%\\Quarnel\\ when the program made it)"},
#else
             {"QUARNEL_COM1..QUARNEL_COM9", "the device of a COM port (e.g. /dev/ttyUSB0); before the "
                                            "Ports key of the settings"},
             {"QUARNEL_PCCARD", "the socket of the PC Card slot's driver (quarnel-modemsim --pccard); "
                                "before the \"PC-Card\" value of the settings"},
             {"QUARNEL_REGISTRY", "the settings file (default ~/.config/Hadrel/Quarnel/registry.ini)"},
         }},
        {"FILES",
         {
             {"registry.ini", "the settings: \"path\" (the installation folder) under "
                              "[Software\\Hadrel\\Quarnel\\2.0], COM1=/dev/ttyUSB0 under "
                              "[Software\\Hadrel\\Quarnel\\2.0\\Ports]"},
#endif
             {"backup.rcf", "in the installation folder: the configuration of a modem whose download did "
                            "not finish; while it is there no other configuration is downloaded. Restore it "
                            "into the same modem with the step restore"},
         }},
        {"EXAMPLES",
         {
             {nullptr, "quarnel-cli --port COM1 detect"},
             {nullptr, "quarnel-cli --port /dev/ttyUSB0 read-config old.rcf"},
             {nullptr, "quarnel-cli --port COM1 --rad 1234567 write-config network.rcf"},
             {nullptr, "quarnel-cli --port COM1 restore"},
             {nullptr, "quarnel-cli --port COM1 diff modem network.rcf"},
             {nullptr, "quarnel-cli line --audit --ports COM1,COM2 --data network.rcf --folder batch7"},
             {nullptr, "quarnel-cli datafile export network.rcf network.json"},
             {nullptr, "quarnel-cli datafile build network.json network-new.rcf"},
             {nullptr, "quarnel-cli --port COM1 --json --trace line.trace firmware RKM60.FLA"},
             {nullptr, "quarnel-cli line --ports COM1,COM2,COM3,COM4 --data network.rcf --rad-range "
                       "1234500-1234599 --folder batch7"},
         }},
    };
    return sections;
}

// Words wrapped to `width` columns after `indent` spaces.
std::string Wrap(std::string_view text, std::size_t indent, std::size_t width, std::size_t firstUsed) {
    // firstUsed says how many columns the caller has already filled on the first line; no indent
    // is written there, only after a break. The result has no line end, and empty text gives an
    // empty string. Columns are counted in bytes.
    std::string out;
    std::size_t col = firstUsed;
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        // The 1 is the space before the word. With width 79 and col 70, a word of 8 letters ends
        // at 79 and stays, while one of 9 would reach 80 and moves down. The first word never
        // breaks, and a word wider than the line is left whole and runs past the width.
        if (!first && col + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            col = indent;
        } else if (!first) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
        first = false;
        // Steps over the space. After the last word end equals the text's size, so at passes it
        // and the loop ends.
        at = end + 1;
    }
    return out;
}

// Text for roff: backslashes doubled, a leading '.' or '\'' escaped, '-' as a minus.
std::string Roff(std::string_view text) {
    // A backslash becomes \e, which prints as one, so the registry paths under FILES survive:
    // \Quarnel is written as \eQuarnel instead of being read as an escape sequence. In the same
    // way --rad is written as \-\-rad.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // A line that begins with a dot or an apostrophe is a request to roff, and its text would not
    // be printed; \& has no width and moves the character off the line's start. Looking at the
    // first character is enough because the table's texts hold no line breaks.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

} // namespace

// Collapses the error numbers into four results: success, file, verification and modem.
// kExitRefused and kExitUsage do not come from here, so a caller that refuses a step or a command
// line has to choose those itself.
int ExitCodeForError(int code) {
    switch (code) {
    case 0:
        return kExitOk;
    case 2: // a file could not be opened
    case 3: // reading a data file failed
    case 4:
    case 5:  // writing a data file failed
    case 6:  // wrong file format
    case 20: // the data is too large for the modem's volumes
    case 24: // no entry for the modem in the data file
        return kExitFile;
    case 14: // the configuration belongs to another modem
    case 21: // volumes read back fail verification
        return kExitVerify;
    default:
        // Catches each number without a case above, so a new error counts as a port or modem
        // failure until it is given a case; 7, for instance, ends here.
        return kExitModem;
    }
}

std::string CliVersionText() {
    return std::string("quarnel-cli ") + QUARNEL_VERSION + " (Quarnel Release R3A)\n";
}

std::string CliHelpText() {
    std::string out = "usage: quarnel-cli [options] STEP [STEP...]\n"
                      "       quarnel-cli line --ports P1,P2,... --data FILE --rad-range FIRST-LAST --folder DIR\n"
                      "       quarnel-cli datafile export FILE.rcf OUT.json | datafile build IN.json OUT.rcf\n"
                      "Prepares the modem on a serial port or in the PC Card slot once and runs the\n"
                      "steps in order; the first step that fails ends the run.\n";
    constexpr std::size_t kTerm = 26;
    for (const Section& s : Sections()) {
        if (*s.title) {
            out += "\n";
            out += s.title;
            out += ":\n";
        }
        for (const Entry& e : s.entries) {
            if (!e.term) {
                // Examples stand as they are; other paragraphs are wrapped.
                const bool example = std::string_view(s.title).rfind("EXAMPLES", 0) == 0;
                out += "  " + (example ? std::string(e.text) : Wrap(e.text, 2, 79, 2)) + "\n";
                continue;
            }
            std::string line = "  " + std::string(e.term);
            if (line.size() + 1 >= kTerm) {
                out += line + "\n";
                line.assign(kTerm, ' ');
            } else {
                line.append(kTerm - line.size(), ' ');
            }
            out += line + Wrap(e.text, kTerm, 79, kTerm) + "\n";
        }
    }
    return out;
}

std::string CliManPage() {
    // These fixed lines do not pass through Roff(), so whatever needs escaping in them is escaped
    // by hand.
    std::string out = ".TH QUARNEL-CLI 1 \"\" \"quarnel-cli " QUARNEL_VERSION "\" \"User Commands\"\n"
                      ".SH NAME\n"
                      "quarnel\\-cli \\- prepare packet\\-radio data modems and download configurations "
                      "and firmware\n"
                      ".SH SYNOPSIS\n"
                      ".B quarnel\\-cli\n"
                      "[\\fIoptions\\fR] \\fISTEP\\fR [\\fISTEP\\fR...]\n"
                      ".br\n"
                      ".B quarnel\\-cli line\n"
                      "\\-\\-ports \\fIP1,P2,...\\fR \\-\\-data \\fIFILE\\fR \\-\\-rad\\-range \\fIFIRST\\-LAST\\fR "
                      "\\-\\-folder \\fIDIR\\fR [\\fIoptions\\fR]\n"
                      ".SH DESCRIPTION\n"
                      "Prepares the modem on a serial port or in the PC Card slot once (detects it and "
                      "boots it into service mode) and runs the steps in order; the first step that fails shows the system's "
                      "message, followed by what the operating system said, and ends the run.\n";
    for (const Section& s : Sections()) {
        std::string title = s.title;
        // Keeps the heading short: "STEPS, run in order on one prepared modem" becomes STEPS, and
        // a title without a comma stays whole. The test for examples below reads s.title, not this
        // shortened copy.
        if (const std::size_t comma = title.find(','); comma != std::string::npos) title.resize(comma);
        if (!title.empty()) out += ".SH " + Roff(title) + "\n";
        for (const Entry& e : s.entries) {
            if (!e.term) {
                const bool example = std::string_view(s.title).rfind("EXAMPLES", 0) == 0;
                // .nf and .fi switch line filling off and on again, so an example command is not
                // joined or broken. Each piece ends with a line end, because roff recognises a
                // request only at the start of a line.
                out += example ? ".PP\n.nf\n" + Roff(e.text) + "\n.fi\n" : ".PP\n" + Roff(e.text) + "\n";
                continue;
            }
            // .TP takes the next input line, here the term in bold, as a tag and indents what
            // follows. The description is one long input line, which roff fills to the reader's
            // width.
            out += ".TP\n.B " + Roff(e.term) + "\n" + Roff(e.text) + "\n";
        }
    }
    return out;
}
