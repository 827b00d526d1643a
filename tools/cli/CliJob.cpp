#include "CliJob.h"

#include "Help.h"

#include "app/DataFileWriter.h"
#include "app/WorkflowTexts.h"
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/NetIDListParam.h"
#include "config/Params.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/File.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/CommPort.h"
#include "platform/StringTable.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace {

// Used like an error number from ErrorMgr: it selects the description in ModemErrorText and,
// through LastErrorCode, the exit code of the step.
constexpr int kWriteError = 5;

// What a configuration moves over the line: volume A and volume B.
constexpr std::uint64_t kVolumeBytes = 4096 + 3072;

// Takes the low byte of a model code. An unknown value gives "?" and not null, so the result can
// go straight to a %s.
const char* FamilyName(int family) {
    switch (family) {
    case kFamilyRPx:
        return "RPx";
    case kFamilyRKx:
        return "RKx";
    case kFamilyRLx:
        return "RLx";
    case kFamilyRSx:
        return "RSx";
    case kFamilyRWx:
        return "RWx";
    default:
        return "?";
    }
}

// The text has at most six characters plus the terminator, so it fits the buffer; 0x0C03 gives
// "0x0C03", with the leading zero kept.
std::string CodeText(std::uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// The error_code overload does not throw: a missing or unreadable file counts as 0, which is also
// the total Status uses for a stage without a known size.
std::uint64_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// "PATH: what the system says" when the file cannot be opened for reading; "" when
// it can (then it is the file's content that is wrong).
std::string FileProblem(const std::string& path) {
    if (path.empty()) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only the attempt to open matters here, so the descriptor is closed at once and nothing is
    // read.
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    return path + ": " + std::strerror(errno);
}

// Seconds on the monotonic clock, so a change of the system time cannot distort a duration. Only
// the difference of two calls has a meaning.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ReadWhole(const std::string& path, std::vector<std::uint8_t>& out, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, hence the signed test first. The limit is checked before the
    // resize, so an oversized file costs no memory.
    if (size < 0 || static_cast<std::uint64_t>(size) > limit) return false;
    in.seekg(0);
    out.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(out.data()), size);
    return in.good() || in.eof();
}

// Every file of a file system with its lines.
void ListFiles(std::FILE* out, FileSys& fs, const char* indent) {
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        std::fprintf(out, "%sfile %s\n", indent, f->Name());
        char line[256];
        int lines = 0;
        // Caps the listing at 1000 lines per file. ReadLine runs before the count is tested, so a
        // longer file has one further line read and dropped.
        while (f->ReadLine(line, sizeof line) && lines < 1000) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            std::fprintf(out, "%s  | %s\n", indent, text.c_str());
            ++lines;
        }
    }
}
// Reads every value through its parameter object from cfg. The serial number is left out when
// empty, and the RAD number when there are no files or loading it does not return 0.
void ListParams(std::FILE* out, ModemRPxCfg& cfg, const char* indent) {
    ConfNameParam name;
    cfg.LoadParam(name);
    std::fprintf(out, "%sconfiguration name: %s\n", indent, name.Text());
    ESerialNumParam serial;
    cfg.LoadParam(serial);
    if (*serial.Text()) std::fprintf(out, "%sserial number: %s\n", indent, serial.Text());
    OwnRADParam rad;
    if (cfg.Files() && rad.LoadFromFiles(*cfg.Files()) == 0)
        std::fprintf(out, "%sRAD number: %ld\n", indent, static_cast<long>(rad.Value()));
    {
        NetIDListParam list(&cfg);
        std::fprintf(out, "%snetworks: %d\n", indent, list.Count());
        for (int i = 0; i < list.Count(); ++i)
            std::fprintf(out, "%s  %ld %s\n", indent, static_cast<long>(list.Item(i).Number()),
                        list.Item(i).Name().c_str());
    }
    // Takes the base class by reference, so one body loads and prints each of the integer
    // parameters below.
    auto line = [&](const char* label, IntParam& p) {
        cfg.LoadParam(p);
        std::fprintf(out, "%s%s: %ld\n", indent, label, static_cast<long>(p.Value()));
    };
    PriorityParam priority;
    line("priority", priority);
    TxPowParam txPow;
    line("transmit power", txPow);
    FreqBandParam band;
    line("frequency band", band);
    ScanTimeParam scan;
    line("scan time", scan);
}

} // namespace

// Members are built in the order the class declares them. The argument is moved into options_
// first, so the later initialisers read options_. out_ precedes the controls and the desktop that
// refer to it, and the desktop scope is in place before core_ is built; destruction runs the other
// way round, with core_ going first.
CliJob::CliJob(CliOptions options)
    : options_(std::move(options)), out_(options_.quiet, options_.json, options_.trace),
      controls_(out_, options_.modelName), desktop_(out_), desktopScope_(desktop_), core_(controls_) {}

CliJob::~CliJob() {
    out_.EndLine();
}

// A contextId of 0 means no context text: the result is then the description of the error number
// alone.
std::string CliJob::ModemErrorText(unsigned contextId, int code) {
    std::string text = contextId ? platform::LoadString(contextId) : std::string();
    text += platform::LoadString(platform::ErrorDescriptionId(code));
    return text;
}

const char* CliJob::FamilyText(int family) {
    return FamilyName(family);
}

// A modem that is not ready or is an RSx one returns false with both arguments untouched. Later
// failures may already have changed them, so callers must go by the return value.
bool CliJob::Identify(std::uint16_t& modelCode, std::string& serial) {
    if (!core_.ModemReady || core_.RsxModem || !core_.CurrentControl) return false;
    ErrorMgr em;
    modelCode = core_.CurrentControl->GetModemType();
    // The serial number is not requested when the model query has already left an error.
    ESerialNumParam* param = em.Error() ? nullptr : core_.CurrentControl->ReadSerialNumber();
    serial = param ? param->Text() : "";
    return em.Error() == 0 && param != nullptr;
}

bool CliJob::StillThere(int timeoutMs) {
    if (!core_.ModemReady || core_.RsxModem || !core_.CurrentControl) return false;
    ErrorMgr em;
    return core_.CurrentControl->Answers(timeoutMs);
}

const char* CliJob::StepName(CliStep::Kind kind) {
    switch (kind) {
    case CliStep::Detect:
        return "detect";
    case CliStep::ReadConfig:
        return "read-config";
    case CliStep::WriteConfig:
        return "write-config";
    case CliStep::Restore:
        return "restore";
    case CliStep::Firmware:
        return "firmware";
    case CliStep::Java:
        return "java";
    case CliStep::Inspect:
        return "inspect";
    case CliStep::Diff:
        return "diff";
    }
    return "?";
}

// Without this, FailureOutcome could take the message or error of an earlier step for that of the
// current one.
void CliJob::ResetLastMessage() {
    core_.LastMessageId = 0;
    core_.LastErrorCode = 0;
}

// A box of the front end's own, recorded as the core records its boxes.
void CliJob::Fail(const std::string& text, unsigned messageId, int code) {
    // FailureOutcome reads these two fields later. A code of 0 leaves the choice of exit code to
    // messageId, as for a refusal that has no error number.
    core_.LastMessageId = messageId;
    core_.LastErrorCode = code;
    platform::CurrentDesktop().MessageBox(text, std::string("Error"), platform::MB_OK | platform::MB_ICONEXCLAMATION);
}

// Picks the exit code by precedence. An error number decides through ExitCodeForError; with error
// 0, the two file messages give kExitFile and everything else kExitRefused. A recorded port error
// then overrides whichever was chosen, so error 5 together with a port error ends as kExitModem.
CliJob::Outcome CliJob::FailureOutcome() const {
    Outcome o;
    o.error = core_.LastErrorCode;
    o.message = out_.StepError();
    if (o.error != 0)
        o.exitCode = ExitCodeForError(o.error);
    else if (core_.LastMessageId == app::kTxtOpenDataFile || core_.LastMessageId == app::kTxtBackupOpen)
        o.exitCode = kExitFile; // the file cannot be opened or written
    else
        o.exitCode = kExitRefused;
    // What the operating system said about the port: the port failed, whatever
    // the modem layers made of it.
    if (platform::LastPortError().stage != platform::PortError::None) o.exitCode = kExitModem;
    return o;
}

bool CliJob::NeedsModem(const std::vector<CliStep>& steps) const {
    for (const CliStep& s : steps) {
        if (s.kind == CliStep::Diff) {
            for (const std::string& a : s.args)
                if (a == "modem") return true;
        } else if (s.kind != CliStep::Inspect) {
            return true;
        }
    }
    return false;
}

int CliJob::Run(const std::vector<CliStep>& steps) {
    if (NeedsModem(steps) && !Prepare()) return FailureOutcome().exitCode;
    // A comparison that finds differences is no failure: the steps go on, and the
    // run's exit code says that something differed.
    int result = kExitOk;
    for (const CliStep& s : steps) {
        std::string message;
        const int status = RunStep(s, message);
        if (status == kExitDiffers)
            result = kExitDiffers;
        else if (status != kExitOk)
            return status;
    }
    out_.EndLine();
    return result;
}

int CliJob::RunStep(const CliStep& s, std::string& message) {
    out_.BeginStep();
    out_.ClearStageTotals();
    ResetLastMessage();
    osLine_.clear();
    const double start = Now();
    // The step's own figures first, then its outcome.
    JsonObject report;
    report.Add("step", StepName(s.kind));
    if (!s.args.empty()) report.Add("file", s.args[0]);
    bool ok = false;
    int inspectExit = kExitOk;
    switch (s.kind) {
    case CliStep::Detect:
        ok = StepDetect(report);
        break;
    case CliStep::ReadConfig:
        ok = StepReadConfig(s.args.at(0), report);
        break;
    case CliStep::WriteConfig:
    case CliStep::Firmware:
    case CliStep::Java:
        ok = StepDownload(s.kind, s.args.at(0), report);
        break;
    case CliStep::Restore:
        ok = StepDownload(s.kind, {}, report);
        break;
    case CliStep::Inspect:
        out_.EndLine();
        inspectExit = Inspect(s.args, report);
        ok = inspectExit == kExitOk;
        break;
    case CliStep::Diff:
        inspectExit = StepDiff(s.args, report);
        ok = inspectExit == kExitOk || inspectExit == kExitDiffers;
        break;
    }
    out_.EndLine();
    Outcome o;
    if (ok) {
        out_.StepDone();
        o.ok = true;
    } else if (s.kind == CliStep::Inspect || s.kind == CliStep::Diff) {
        o.exitCode = inspectExit;
        o.error = core_.LastErrorCode;
        o.message = out_.StepError();
    } else {
        o = FailureOutcome();
    }
    // After the system's own message: what the operating system said about the
    // step's file.
    if (!o.ok && o.exitCode == kExitFile && osLine_.empty()) {
        std::vector<std::string> files = s.args;
        if (s.kind == CliStep::Restore) files = {core_.BackupPath()};
        if (s.kind == CliStep::ReadConfig) files.clear(); // an output file: said where it failed
        for (const std::string& file : files)
            if (osLine_.empty()) osLine_ = FileProblem(file);
    }
    if (!osLine_.empty()) {
        out_.EndLine();
        std::fprintf(stderr, "%s\n", osLine_.c_str());
        std::fflush(stderr);
        report.Add("os_error", osLine_);
    }
    if (s.kind == CliStep::Diff && o.ok) o.exitCode = inspectExit;
    report.Add("result", o.ok ? (o.exitCode == kExitDiffers ? "differs" : "ok")
                              : o.exitCode == kExitRefused ? "refused" : "failed");
    report.Add("exit", o.exitCode);
    report.Add("error", o.error);
    report.Add("message", o.message);
    report.Add("seconds", Now() - start, 3);
    if (s.kind != CliStep::Inspect) report.Add("line_bytes", out_.StepLineBytes());
    out_.Report(report);
    message = o.message;
    if (o.ok && o.exitCode == kExitDiffers) return kExitDiffers;
    return o.ok ? kExitOk : o.exitCode;
}

// The window's start without its stored settings (the command line names the
// installation folder), then the port chosen as in the window's port list.
bool CliJob::Prepare() {
    out_.BeginStep();
    ResetLastMessage();
    const double start = Now();
    core_.InstallPath = options_.installPath;
    core_.ConfigLoadPath = options_.installPath;
    core_.FirmwareLoadPath = options_.installPath;
    core_.BackupFileName = "backup.rcf";
    // A given RAD number replaces the modem's own, hence the negation. SetRad keeps the same
    // relation when the number changes between steps.
    core_.KeepRadNumber = !options_.rad;
    core_.ResetModemState();
    controls_.AddPortEntry(options_.portEntry);
    controls_.SetText(FormControl::PortNr, options_.portEntry);
    // The paths, the backup name, the RAD choice and the selected port must all be set by now,
    // since this call prepares the modem and ModemReady tells the result.
    core_.PortNrChange();
    out_.EndLine();
    // The window asks the binary-protocol library for the RAD number after every
    // preparation, on the port the modem control holds: what the system says about
    // that attempt is no failure of the steps that follow.
    if (core_.ModemReady) {
        // A port error left standing here would make FailureOutcome return kExitModem for any
        // later failure, even one that has to do with a file.
        platform::ClearLastPortError();
        out_.StepDone();
    }

    JsonObject report;
    report.Add("step", "prepare");
    report.Add("port", options_.portEntry);
    if (core_.ModemReady) {
        report.Add("result", "ok").Add("exit", 0).Add("error", 0).Add("message", "");
        const char* mode = "service";
        if (core_.RsxModem)
            mode = controls_.IsEnabled(FormControl::SelectConfig) ? "rsx-configuration" : "rsx-firmware";
        report.Add("mode", mode);
        report.Add("connection", controls_.Text(FormControl::ConnectionStatus));
        if (!out_.StepNotice().empty()) report.Add("notice", out_.StepNotice());
    } else {
        const Outcome o = FailureOutcome();
        report.Add("result", o.exitCode == kExitRefused ? "refused" : "failed");
        report.Add("exit", o.exitCode).Add("error", o.error).Add("message", o.message);
        const platform::PortError os = platform::LastPortError();
        if (os.stage != platform::PortError::None) report.Add("os_error", os.Text());
    }
    report.Add("seconds", Now() - start, 3);
    report.Add("line_bytes", out_.StepLineBytes());
    // A baud rate of 0 means the meter has seen no line settings, so the field is left out.
    if (const std::uint32_t baud = out_.Baud()) report.Add("baud", baud);
    out_.Report(report);
    return core_.ModemReady;
}

bool CliJob::StepDetect(JsonObject& report) {
    out_.EndLine();
    char line[200];
    if (core_.RsxModem) {
        ErrorMgr em;
        // An RSx modem is asked with the binary query, and no serial number is read from it. The
        // high byte of the code is the model and the low byte the family: 0x0C03 gives model 12
        // and family byte 3.
        const std::uint16_t code = core_.CurrentControl->GetModemTypeBinary();
        if (em.Error()) {
            // The same prefix id supplies the text and is recorded as the message id, so the box
            // and the stored state agree.
            Fail(ModemErrorText(app::ModemQueryPrefix(em.Error()), em.Error()), app::ModemQueryPrefix(em.Error()), em.Error());
            return false;
        }
        const bool configMode = controls_.IsEnabled(FormControl::SelectConfig);
        std::snprintf(line, sizeof line, "mode: RSx %s download mode\nmodel: %d family: %s (code 0x%04X)",
                      configMode ? "configuration" : "firmware", code >> 8, FamilyName(code & 0xFF), code);
        out_.Result(line);
        report.Add("mode", configMode ? "rsx-configuration" : "rsx-firmware")
            .Add("model", code >> 8)
            .Add("family", FamilyName(code & 0xFF))
            .Add("model_code", CodeText(code));
        return true;
    }
    // Declared before both queries and tested after them, so one check covers the model code and
    // the serial number. A null parameter becomes an empty text until then.
    ErrorMgr em;
    const std::uint16_t code = core_.CurrentControl->GetModemType();
    ESerialNumParam* serialParam = core_.CurrentControl->ReadSerialNumber();
    const std::string serial = serialParam ? serialParam->Text() : "";
    if (em.Error()) {
        Fail(ModemErrorText(app::kTxtNotOpened, em.Error()), app::kTxtNotOpened, em.Error());
        return false;
    }
    std::snprintf(line, sizeof line, "mode: service\nmodel: %d family: %s (code 0x%04X)\nserial number: %s",
                  code >> 8, FamilyName(code & 0xFF), code, serial.c_str());
    out_.Result(line);
    report.Add("mode", "service")
        .Add("model", code >> 8)
        .Add("family", FamilyName(code & 0xFF))
        .Add("model_code", CodeText(code))
        .Add("serial_number", serial);
    if (!core_.ModemRadText.empty()) report.Add("rad", core_.ModemRadText);
    return true;
}

// Saves the modem's configuration as a data file, keyed by the modem's model.
bool CliJob::StepReadConfig(const std::string& out, JsonObject& report) {
    lastReadRad_.reset();
    out_.SetStageTotal("Reading configuration", kVolumeBytes);
    ModemRPxCfg cfg;
    if (!ReadModemConfig(cfg)) return false;
    // Written whole and renamed into place: a crash leaves no truncated file, and an
    // older file of that name stays as it was when the new one cannot be written.
    std::string why;
    if (!WriteDataFile(out, cfg, &why)) {
        Fail(ModemErrorText(app::kTxtReadSettings, kWriteError), app::kTxtReadSettings, kWriteError);
        osLine_ = out + ": " + why;
        return false;
    }
    out_.EndLine();
    if (!options_.quiet) out_.Result("configuration of model " + std::to_string(cfg.Model()) + " written to " + out);
    OwnRADParam rad;
    report.Add("model", cfg.Model()).Add("family", FamilyName(cfg.Family())).Add("bytes", FileSize(out));
    if (cfg.Files() && rad.LoadFromFiles(*cfg.Files()) == 0) {
        report.Add("rad", static_cast<long>(rad.Value()));
        lastReadRad_ = static_cast<long>(rad.Value());
    }
    return true;
}

bool CliJob::StepDownload(CliStep::Kind kind, const std::string& file, JsonObject& report) {
    const std::size_t sep = file.find_last_of('/');
    const std::string name = sep == std::string::npos ? file : file.substr(sep + 1);
    core_.ConfigSelected = core_.FirmwareSelected = core_.JavaSelected = false;
    controls_.SetText(FormControl::ConfigText, "");
    controls_.SetText(FormControl::FirmwareText, "");
    std::string done;
    bool restore = false;
    switch (kind) {
    case CliStep::WriteConfig:
        core_.ConfigPath = file;
        controls_.SetText(FormControl::ConfigText, name);
        core_.ConfigSelected = true;
        restore = name == core_.BackupFileName;
        done = restore ? "backup configuration restored" : "configuration from " + file + " written";
        break;
    case CliStep::Restore:
        core_.ConfigPath = core_.BackupPath();
        controls_.SetText(FormControl::ConfigText, core_.BackupFileName);
        core_.ConfigSelected = true;
        restore = true;
        done = "backup configuration restored";
        break;
    case CliStep::Firmware:
    case CliStep::Java: {
        // The firmware button takes both kinds of file; the step says which it is.
        const bool java = kind == CliStep::Java;
        (java ? core_.JavaPath : core_.FirmwarePath) = file;
        (java ? core_.JavaSelected : core_.FirmwareSelected) = true;
        controls_.SetText(FormControl::FirmwareText, name);
        out_.SetStageTotal(java ? "Writing Java code" : "Writing firmware", FileSize(file));
        done = std::string(java ? "Java code " : "firmware ") + file + " downloaded";
        break;
    }
    default:
        return false;
    }
    // A firmware download with a RAD number writes the configuration first.
    for (const char* stage : {"Reading configuration", "Writing configuration", "Restoring configuration"})
        out_.SetStageTotal(stage, kVolumeBytes);
    if (options_.rad) controls_.SetText(FormControl::RadSpin, std::to_string(*options_.rad));
    core_.DownloadClick();
    const bool backupLeft = core_.BackupExists();
    if (kind == CliStep::WriteConfig || kind == CliStep::Restore) report.Add("backup_left", backupLeft);
    if (core_.WorkflowFailed) return false;
    out_.EndLine();
    if (!options_.quiet) out_.Result(done);
    if (kind == CliStep::WriteConfig || kind == CliStep::Restore) ReportChanges(report);
    if (kind == CliStep::Firmware || kind == CliStep::Java) report.Add("bytes", FileSize(file));
    if (options_.rad && !restore) report.Add("rad", *options_.rad);
    return true;
}

int CliJob::Inspect(const std::vector<std::string>& files, JsonObject& report) {
    std::FILE* out = out_.Human();
    if (files.size() == 2) {
        std::vector<std::uint8_t> a, b;
        // Each read stops at 1 MiB, and then the sizes must match exactly, volume A first. Swapped
        // or cut images end here with kExitFile.
        if (!ReadWhole(files[0], a, 1 << 20) || !ReadWhole(files[1], b, 1 << 20) ||
            a.size() != static_cast<std::size_t>(C7FileSys::SizeA) ||
            b.size() != static_cast<std::size_t>(C7FileSys::SizeB)) {
            char text[120];
            std::snprintf(text, sizeof text, "volume images must be %d and %d bytes", C7FileSys::SizeA,
                          C7FileSys::SizeB);
            Fail(text, 0, 0);
            return kExitFile;
        }
        // Must exist before the volumes are built, since the check below looks for errors from
        // that construction. Volumes that fail it are still listed, and the failure shows in the
        // exit code at the end.
        ErrorMgr em;
        C7FileSys volumes(a.data(), b.data());
        if (em.Error())
            std::fprintf(out, "volumes fail verification: %s\n",
                         CliOutput::ForTerminal(platform::LoadString(platform::ErrorDescriptionId(em.Error()))).c_str());
        ModemRPxCfg cfg(volumes);
        std::fprintf(out, "volumes %s, %s\n", files[0].c_str(), files[1].c_str());
        ListParams(out, cfg, "  ");
        if (cfg.Files()) ListFiles(out, *cfg.Files(), "  ");
        report.Add("volume_b", files[1]);
        if (em.Error()) {
            // Stored directly and not through Fail: the listing has already named the error, so no
            // box appears and the message stays empty.
            core_.LastErrorCode = em.Error();
            return kExitVerify;
        }
        return kExitOk;
    }
    // Any number of files other than two leads here, and only the first is read; an empty list
    // makes at() throw.
    CfgFileStream s(files.at(0).c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) {
        Fail(platform::LoadString(app::kTxtOpenDataFile), app::kTxtOpenDataFile, 0);
        return kExitFile;
    }
    ErrorMgr em;
    CompoundCfg c;
    c.ReadFrom(s);
    if (em.Error()) {
        Fail(ModemErrorText(app::DataFilePrefix(em.Error()), em.Error()), app::DataFilePrefix(em.Error()), em.Error());
        return ExitCodeForError(em.Error());
    }
    std::fprintf(out, "data file %s: %u entries\n", files[0].c_str(), c.Count());
    // Entries are counted from 0 inside and from 1 in the listing. Model and family come from the
    // entry's key and not from the configuration stored under it.
    for (std::uint32_t i = 0; i < c.Count(); ++i) {
        ModemRPxCfg& e = c.Entry(i);
        std::fprintf(out, "entry %u: model %d family %s\n", i + 1, c.KeyModel(i), FamilyName(c.KeyFamily(i)));
        ListParams(out, e, "  ");
        if (e.Files()) ListFiles(out, *e.Files(), "  ");
    }
    std::fflush(out);
    report.Add("entries", c.Count());
    return kExitOk;
}
