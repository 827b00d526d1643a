#include "CliJob.h"

#include "binprotocol/binprotocol.h"
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/NetIDListParam.h"
#include "config/Params.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/File.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"
#include "platform/Desktop.h"
#include "platform/StringTable.h"
#include "protocol/Protocol.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kBackupFileName = "backup.rcf";
constexpr long kRadMin = 100000;
constexpr long kRadMax = 16777215; // the largest number the modem's RAD file takes
constexpr int kVerifyReadTries = 3;

// Texts of the string table used here.
constexpr unsigned kTxtReadSettings = 15;
constexpr unsigned kTxtWriteSettings = 19;
constexpr unsigned kTxtDownloadProtocol = 23;
constexpr unsigned kTxtOpenDataFile = 27;
constexpr unsigned kTxtBackupOpen = 42;
constexpr unsigned kTxtPrepare = 71;
constexpr unsigned kTxtNotOpened = 76;
constexpr unsigned kTxtRadRange = 81;
constexpr unsigned kTxtBackupExists = 83;
constexpr unsigned kTxtSettingsBin = 85;
constexpr unsigned kTxtRsxConfigMode = 86;
constexpr unsigned kTxtRsxFirmwareMode = 87;
constexpr unsigned kTxtWrongFirmware = 89;

std::string ForTerminal(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out.push_back(c);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Prefix for a failed data-file step by the error number.
unsigned DataFilePrefix(int code) {
    switch (code) {
    case 2:
        return 27;
    case 3:
        return 33;
    case 6:
        return 35;
    case 24:
        return 36;
    default:
        return 28;
    }
}

unsigned LibraryPrefix(int code) {
    return code == 21 ? kTxtSettingsBin : kTxtNotOpened;
}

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

// Every file of a file system with its lines.
void ListFiles(FileSys& fs, const char* indent) {
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        std::printf("%sfile %s\n", indent, f->Name());
        char line[256];
        int lines = 0;
        while (f->ReadLine(line, sizeof line) && lines < 1000) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            std::printf("%s  | %s\n", indent, text.c_str());
            ++lines;
        }
    }
}

void ListParams(ModemRPxCfg& cfg, const char* indent) {
    ConfNameParam name;
    cfg.LoadParam(name);
    std::printf("%sconfiguration name: %s\n", indent, name.Text());
    ESerialNumParam serial;
    cfg.LoadParam(serial);
    if (*serial.Text()) std::printf("%sserial number: %s\n", indent, serial.Text());
    OwnRADParam rad;
    if (cfg.Files() && rad.LoadFromFiles(*cfg.Files()) == 0)
        std::printf("%sRAD number: %ld\n", indent, static_cast<long>(rad.Value()));
    {
        NetIDListParam list(&cfg);
        std::printf("%snetworks: %d\n", indent, list.Count());
        for (int i = 0; i < list.Count(); ++i)
            std::printf("%s  %ld %s\n", indent, static_cast<long>(list.Item(i).Number()),
                        list.Item(i).Name().c_str());
    }
    auto line = [&](const char* label, IntParam& p) {
        cfg.LoadParam(p);
        std::printf("%s%s: %ld\n", indent, label, static_cast<long>(p.Value()));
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

bool ReadWhole(const std::string& path, std::vector<std::uint8_t>& out, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > limit) return false;
    in.seekg(0);
    out.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(out.data()), size);
    return in.good() || in.eof();
}

} // namespace

// --- progress ---

ProgressWindow::ProgressWindow(bool quiet) : quiet_(quiet), tty_(::isatty(STDOUT_FILENO) != 0) {}

void ProgressWindow::EndLine() {
    if (open_) std::printf("\n");
    open_ = false;
    std::fflush(stdout);
}

void ProgressWindow::Status(const std::string& text) {
    if (quiet_ || text == status_) return;
    EndLine();
    status_ = text;
    lastPercent_ = -1;
    std::printf("%s", text.c_str());
    open_ = true;
    std::fflush(stdout);
}

void ProgressWindow::HandleMessage(const platform::Message& msg) {
    switch (msg.id) {
    case events::EV_PROGRESS: {
        if (quiet_ || !open_) return; // progress belongs to the status line shown
        const int percent = static_cast<int>(msg.lParam);
        if (percent == lastPercent_ || percent < 0 || percent > 100) return;
        if (tty_) {
            std::printf("\r%s %3d%%", status_.c_str(), percent);
            open_ = true;
        } else if (percent > 0 && (percent == 100 || percent / 25 != lastPercent_ / 25)) {
            // Without a terminal: a mark every quarter, so logs stay short.
            std::printf(" %d%%", percent);
            open_ = true;
        }
        lastPercent_ = percent;
        std::fflush(stdout);
        return;
    }
    case events::EV_BOOTING:
        Status("Booting modem");
        return;
    case events::EV_PREPARING:
        Status("Preparing modem");
        return;
    case events::EV_ERASING:
        Status("Erasing flash memory");
        return;
    case events::EV_WRITING:
        Status("Writing firmware");
        return;
    case events::EV_VERIFYING:
        Status("Verifying flash memory");
        return;
    case EV_VALIDATING:
        Status("Validating configuration");
        return;
    case 3026:
    case 3028:
    case 3030:
        Status("Transferring");
        return;
    default:
        return;
    }
}

// --- the job ---

CliJob::CliJob(CliOptions options) : options_(std::move(options)), window_(options_.quiet) {}

CliJob::~CliJob() {
    window_.EndLine();
}

std::string CliJob::ModemErrorText(unsigned contextId, int code) {
    std::string text = contextId ? platform::LoadString(contextId) : std::string();
    text += platform::LoadString(platform::ErrorDescriptionId(code));
    return text;
}

void CliJob::Fail(const std::string& text, const char* caption) {
    window_.EndLine();
    platform::CurrentDesktop().MessageBox(ForTerminal(text), std::string(caption),
                                          platform::MB_OK | platform::MB_ICONEXCLAMATION);
}

void CliJob::ShowModemError(unsigned contextId, int code) {
    Fail(ModemErrorText(contextId, code), "Error");
}

void CliJob::ShowText(unsigned id, const char* caption) {
    Fail(platform::LoadString(id), caption);
}

bool CliJob::NeedsModem(const std::vector<CliStep>& steps) const {
    for (const CliStep& s : steps)
        if (s.kind != CliStep::Inspect) return true;
    return false;
}

int CliJob::Run(const std::vector<CliStep>& steps) {
    if (NeedsModem(steps) && !Prepare()) return 1;
    for (const CliStep& s : steps) {
        bool ok = false;
        switch (s.kind) {
        case CliStep::Detect:
            ok = StepDetect();
            break;
        case CliStep::ReadConfig:
            ok = StepReadConfig(s.args.at(0));
            break;
        case CliStep::WriteConfig:
            ok = StepWriteConfig(s.args.at(0));
            break;
        case CliStep::Restore:
            ok = StepRestore();
            break;
        case CliStep::Firmware:
            ok = StepFirmware(s.args.at(0));
            break;
        case CliStep::Inspect:
            window_.EndLine();
            ok = Inspect(s.args) == 0;
            break;
        }
        if (!ok) return 1;
    }
    window_.EndLine();
    return 0;
}

// The preparation of the desktop: detection, then the boot into service mode.
bool CliJob::Prepare() {
    control_ = std::make_unique<ModemRKxControl>(options_.installPath);
    control_->SetPortNumber(options_.portNumber);
    window_.Status("Detecting modem");
    {
        ErrorMgr em;
        openResult_ = control_->Open(0, 1);
        if (openResult_ == 1) {
            ShowModemError(kTxtNotOpened, em.Error());
            return false;
        }
    }
    if (openResult_ == 2 || openResult_ == 3) {
        window_.Status("Radio modem RSx connected");
        window_.EndLine();
        if (!options_.quiet)
            std::printf("%s\n", ForTerminal(platform::LoadString(openResult_ == 2 ? kTxtRsxConfigMode
                                                                                  : kTxtRsxFirmwareMode))
                                    .c_str());
        return true;
    }
    ErrorMgr em;
    if (control_->Connect(window_.Handle()) != 0) {
        ShowModemError(kTxtPrepare, em.Error());
        return false;
    }
    window_.Status("Serial modem connected");
    return true;
}

bool CliJob::StepDetect() {
    window_.EndLine();
    if (openResult_ == 2 || openResult_ == 3) {
        ErrorMgr em;
        const std::uint16_t code = control_->GetModemTypeBinary();
        if (em.Error()) {
            ShowModemError(LibraryPrefix(em.Error()), em.Error());
            return false;
        }
        std::printf("mode: RSx %s download mode\nmodel: %d family: %s (code 0x%04X)\n",
                    openResult_ == 2 ? "configuration" : "firmware", code >> 8, FamilyName(code & 0xFF),
                    code);
        return true;
    }
    ErrorMgr em;
    const std::uint16_t code = control_->GetModemType();
    const std::string serial = control_->ReadSerialNumber()->Text();
    if (em.Error()) {
        ShowModemError(kTxtNotOpened, em.Error());
        return false;
    }
    std::printf("mode: service\nmodel: %d family: %s (code 0x%04X)\nserial number: %s\n", code >> 8,
                FamilyName(code & 0xFF), code, serial.c_str());
    return true;
}

std::uint16_t CliJob::AskModelCode(std::uint16_t code, std::optional<std::uint16_t> fallback) const {
    const int low = code & 0xFF;
    const bool ambiguous = (low >= 5 && low <= 8) || low == 10;
    if (!ambiguous) return code;
    if (options_.modelCode) return *options_.modelCode;
    if (fallback) return *fallback;
    // Nobody to ask: what the model question gives when it is closed without a choice.
    static const std::uint16_t kSecondChoice[] = {0x3202, 0x3C02, 0x4602, 0x5A02};
    if (low >= 5 && low <= 8) return kSecondChoice[low - 5];
    return code;
}

bool CliJob::ModelOf(ModemRPxCfg& cfg, std::optional<std::uint16_t> fallback) {
    ErrorMgr em;
    const std::uint16_t code = AskModelCode(control_->GetModemType(), fallback);
    if (em.Error()) {
        ShowModemError(LibraryPrefix(em.Error()), em.Error());
        return false;
    }
    cfg.SetModel(static_cast<std::uint8_t>(code >> 8));
    cfg.SetFamily(static_cast<std::uint8_t>(code & 0xFF));
    return true;
}

bool CliJob::StoreRad(ModemRPxCfg& cfg) {
    if (!options_.rad) return true;
    OwnRADParam rad;
    rad.Set(*options_.rad);
    cfg.StoreParam(rad);
    return true;
}

std::string CliJob::BackupPath() const {
    return Protocol::JoinPath(options_.installPath, kBackupFileName);
}

bool CliJob::BackupExists() const {
    std::error_code ec;
    return std::filesystem::exists(BackupPath(), ec);
}

bool CliJob::DeleteBackup() const {
    std::error_code ec;
    return std::filesystem::remove(BackupPath(), ec);
}

bool CliJob::CreateBackup(ModemRPxCfg& cfg) {
    CfgFileStream s(BackupPath().c_str(), CfgFileStream::ForWriting);
    if (!s.IsOpen()) {
        ShowModemError(kTxtBackupOpen, 0);
        return false;
    }
    CompoundCfg c;
    c.Put(cfg, cfg.Model(), cfg.Family());
    c.WriteTo(s);
    s.Close();
    return true;
}

bool CliJob::ReadModemConfig(ModemRPxCfg& cfg) {
    ErrorMgr em;
    if (control_->ReadConfig(&cfg, window_.Handle()) != 0) {
        ShowModemError(kTxtReadSettings, em.Error());
        return false;
    }
    return true;
}

bool CliJob::WriteModemConfig(ModemRPxCfg& cfg, const char* status) {
    window_.Status(status);
    ErrorMgr em;
    if (control_->WriteConfig(&cfg, window_.Handle()) != 0) {
        ShowModemError(kTxtWriteSettings, em.Error());
        return false;
    }
    return true;
}

bool CliJob::ReplaceFromDataFile(ModemRPxCfg& cfg, CfgFileStream& s) {
    ErrorMgr em;
    cfg.ReplaceFromDataFile(s);
    if (em.Error()) {
        ShowModemError(DataFilePrefix(em.Error()), em.Error());
        return false;
    }
    return true;
}

void CliJob::Finished() {
    window_.Status("Finished");
    window_.EndLine();
}

bool CliJob::StepReadConfig(const std::string& out) {
    if (openResult_ != 0) {
        ShowText(kTxtRsxConfigMode, "Error");
        return false;
    }
    window_.Status("Reading configuration");
    ModemRPxCfg cfg;
    if (!ReadModemConfig(cfg) || !ModelOf(cfg)) return false;
    CfgFileStream s(out.c_str(), CfgFileStream::ForWriting);
    ErrorMgr em;
    if (s.IsOpen()) {
        CompoundCfg c;
        c.Put(cfg, cfg.Model(), cfg.Family());
        c.WriteTo(s);
        s.Close();
    } else {
        ReportError(5);
    }
    if (em.Error()) {
        ShowModemError(kTxtReadSettings, em.Error());
        return false;
    }
    Finished();
    if (!options_.quiet) std::printf("configuration of model %d written to %s\n", cfg.Model(), out.c_str());
    return true;
}

// The configuration download of the desktop: the modem's configuration is kept in
// backup.rcf until the new one is in place.
bool CliJob::StepWriteConfig(const std::string& dataFile) {
    if (std::filesystem::path(dataFile).filename() == kBackupFileName) return StepRestore();
    if (options_.rad && (*options_.rad < kRadMin || *options_.rad > kRadMax)) {
        ShowText(kTxtRadRange, "Error");
        return false;
    }
    if (openResult_ == 2) return WriteConfigBinary(dataFile);
    if (openResult_ != 0) {
        ShowText(kTxtRsxFirmwareMode, "Error");
        return false;
    }

    ModemRPxCfg cfg;
    bool makeBackup = true;
    window_.Status("Reading configuration");
    // Volumes that fail verification mean there is nothing worth keeping, and the
    // download goes on without a backup. On a bad line a read can fail verification
    // once, so the modem's configuration is given up only when it fails again.
    for (int attempt = 1;; ++attempt) {
        ErrorMgr em;
        if (control_->ReadConfig(&cfg, window_.Handle()) == 0) break;
        if (em.Error() != 21) {
            ShowModemError(kTxtReadSettings, em.Error());
            return false;
        }
        if (attempt == kVerifyReadTries) {
            makeBackup = false;
            break;
        }
    }
    if (!ModelOf(cfg)) return false;
    if (makeBackup) {
        if (BackupExists()) {
            ShowText(kTxtBackupExists, "Error");
            return false;
        }
        if (!CreateBackup(cfg)) return false;
    }
    {
        CfgFileStream s(dataFile.c_str(), CfgFileStream::ForReading);
        if (!s.IsOpen()) {
            ShowText(kTxtOpenDataFile, "Error");
            return false;
        }
        if (!ReplaceFromDataFile(cfg, s)) {
            if (makeBackup) DeleteBackup();
            return false;
        }
    }
    StoreRad(cfg);
    if (!WriteModemConfig(cfg, "Writing configuration")) return false;
    if (makeBackup) DeleteBackup();
    Finished();
    if (!options_.quiet) std::printf("configuration from %s written\n", dataFile.c_str());
    return true;
}

// Writes backup.rcf back. Unlike a download, a modem whose configuration cannot be
// read (a volume left half written) is restored all the same: the backup holds what
// is to be written.
bool CliJob::StepRestore() {
    if (openResult_ != 0) {
        ShowText(kTxtRsxConfigMode, "Error");
        return false;
    }
    ModemRPxCfg cfg;
    window_.Status("Reading configuration");
    {
        ErrorMgr em;
        if (control_->ReadConfig(&cfg, window_.Handle()) != 0 && em.Error() != 21) {
            ShowModemError(kTxtReadSettings, em.Error());
            return false;
        }
    }
    std::optional<std::uint16_t> backupModel;
    {
        CfgFileStream s(BackupPath().c_str(), CfgFileStream::ForReading);
        if (s.IsOpen()) {
            ErrorMgr quiet;
            CompoundCfg c;
            c.ReadFrom(s);
            if (quiet.Error() == 0 && c.Count() == 1)
                backupModel = static_cast<std::uint16_t>((c.KeyModel(0) << 8) | c.KeyFamily(0));
        }
    }
    if (!ModelOf(cfg, backupModel)) return false;
    {
        CfgFileStream s(BackupPath().c_str(), CfgFileStream::ForReading);
        if (!s.IsOpen()) {
            ShowModemError(kTxtBackupOpen, 0);
            return false;
        }
        if (!ReplaceFromDataFile(cfg, s)) return false;
    }
    RestoreRadNumbers(cfg);
    if (!WriteModemConfig(cfg, "Restoring configuration")) return false;
    DeleteBackup();
    Finished();
    if (!options_.quiet) std::printf("backup configuration restored\n");
    return true;
}

// A data file's entry never brings RAD numbers with it: they belong to the modem. The
// backup is this modem's own configuration, so restoring it brings them back too.
void CliJob::RestoreRadNumbers(ModemRPxCfg& cfg) {
    CfgFileStream s(BackupPath().c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) return;
    ErrorMgr quiet;
    CompoundCfg c;
    c.ReadFrom(s);
    ModemRPxCfg own;
    own.SetModel(cfg.Model());
    own.SetFamily(cfg.Family());
    c.Select(own, cfg.Model(), cfg.Family());
    if (quiet.Error() != 0) return;
    NetRADParam net(&own);
    cfg.StoreParam(net);
    AllRADParam all(&own);
    cfg.StoreParam(all);
}

bool CliJob::StepFirmware(const std::string& file) {
    if (openResult_ == 3) return FirmwareBinary(file);
    if (openResult_ != 0) {
        ShowText(kTxtRsxConfigMode, "Error");
        return false;
    }
    // With a RAD number the modem's own configuration is written back with it first,
    // as the desktop does before new firmware goes in.
    if (options_.rad) {
        ModemRPxCfg own;
        window_.Status("Reading configuration");
        if (!ReadModemConfig(own) || !ModelOf(own)) return false;
        if (BackupExists()) {
            ShowText(kTxtBackupExists, "Error");
            return false;
        }
        if (!CreateBackup(own)) return false;
        if (*options_.rad < kRadMin || *options_.rad > kRadMax) {
            DeleteBackup();
            ShowText(kTxtRadRange, "Error");
            return false;
        }
        StoreRad(own);
        if (!WriteModemConfig(own, "Writing configuration")) return false;
        DeleteBackup();
    }
    ErrorMgr em;
    if (control_->DownloadFirmware(file, window_.Handle()) != 0) {
        ShowModemError(kTxtDownloadProtocol, em.Error());
        return false;
    }
    Finished();
    if (!options_.quiet) std::printf("firmware %s downloaded\n", file.c_str());
    return true;
}

bool CliJob::WriteConfigBinary(const std::string& dataFile) {
    window_.Status("Writing configuration");
    ModemRPxCfg cfg;
    {
        ErrorMgr em;
        const std::uint16_t code = control_->GetModemTypeBinary();
        if (em.Error()) {
            ShowModemError(LibraryPrefix(em.Error()), em.Error());
            return false;
        }
        cfg.SetModel(static_cast<std::uint8_t>(code >> 8));
        cfg.SetFamily(static_cast<std::uint8_t>(code & 0xFF));
    }
    {
        CfgFileStream s(dataFile.c_str(), CfgFileStream::ForReading);
        if (!s.IsOpen()) {
            ShowText(kTxtOpenDataFile, "Error");
            return false;
        }
        if (!ReplaceFromDataFile(cfg, s)) return false;
    }
    StoreRad(cfg);
    ErrorMgr em;
    control_->WriteConfigBinary(&cfg, window_.Handle());
    if (em.Error()) {
        ShowModemError(LibraryPrefix(em.Error()), em.Error());
        return false;
    }
    Finished();
    return true;
}

bool CliJob::FirmwareBinary(const std::string& file) {
    if (control_->CheckFirmwareFile(file, window_.Handle()) != 0) {
        Fail(platform::LoadString(kTxtDownloadProtocol) + platform::LoadString(kTxtWrongFirmware), "Error");
        return false;
    }
    std::vector<std::uint8_t> image;
    if (!ReadWhole(file, image, 1000000)) {
        Fail(platform::LoadString(kTxtDownloadProtocol) + platform::LoadString(kTxtWrongFirmware), "Error");
        return false;
    }
    window_.Status("Writing firmware");
    if (!::Open(options_.portNumber)) {
        ShowModemError(kTxtNotOpened, 31);
        ::Close();
        return false;
    }
    ::SetWindowHandle(window_.Handle());
    if (!::ChangeBaudFlash(7)) {
        ShowModemError(kTxtNotOpened, 31);
        ::Close();
        return false;
    }
    if (!::Download(static_cast<long>(image.size()), image.data(), false)) {
        ShowModemError(kTxtDownloadProtocol, 31);
        ::Close();
        return false;
    }
    if (!::Close()) {
        ShowModemError(kTxtNotOpened, 31);
        return false;
    }
    Finished();
    return true;
}

int CliJob::Inspect(const std::vector<std::string>& files) {
    if (files.size() == 2) {
        std::vector<std::uint8_t> a, b;
        if (!ReadWhole(files[0], a, 1 << 20) || !ReadWhole(files[1], b, 1 << 20) ||
            a.size() != static_cast<std::size_t>(C7FileSys::SizeA) ||
            b.size() != static_cast<std::size_t>(C7FileSys::SizeB)) {
            std::fprintf(stderr, "volume images must be %d and %d bytes\n", C7FileSys::SizeA,
                         C7FileSys::SizeB);
            return 1;
        }
        ErrorMgr em;
        C7FileSys volumes(a.data(), b.data());
        if (em.Error())
            std::printf("volumes fail verification: %s\n",
                        ForTerminal(platform::LoadString(platform::ErrorDescriptionId(em.Error()))).c_str());
        ModemRPxCfg cfg(volumes);
        std::printf("volumes %s, %s\n", files[0].c_str(), files[1].c_str());
        ListParams(cfg, "  ");
        if (cfg.Files()) ListFiles(*cfg.Files(), "  ");
        return em.Error() ? 1 : 0;
    }
    CfgFileStream s(files.at(0).c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) {
        std::fprintf(stderr, "%s\n", ForTerminal(platform::LoadString(kTxtOpenDataFile)).c_str());
        return 1;
    }
    ErrorMgr em;
    CompoundCfg c;
    c.ReadFrom(s);
    if (em.Error()) {
        std::fprintf(stderr, "%s\n",
                     ForTerminal(ModemErrorText(DataFilePrefix(em.Error()), em.Error())).c_str());
        return 1;
    }
    std::printf("data file %s: %u entries\n", files[0].c_str(), c.Count());
    for (std::uint32_t i = 0; i < c.Count(); ++i) {
        ModemRPxCfg& e = c.Entry(i);
        std::printf("entry %u: model %d family %s\n", i + 1, c.KeyModel(i), FamilyName(c.KeyFamily(i)));
        ListParams(e, "  ");
        if (e.Files()) ListFiles(*e.Files(), "  ");
    }
    return 0;
}
