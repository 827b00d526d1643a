// The diff step and the readable data file: configurations compared parameter by
// parameter, and data files exported to and built from their readable form.
#include "CliJob.h"

#include "DataFileJson.h"
#include "DiffReport.h"
#include "Help.h"

#include "app/WorkflowTexts.h"
#include "config/CfgFileStream.h"
#include "config/ConfigDiff.h"
#include "config/ConfigRecord.h"
#include "errors/ErrorMgr.h"
#include "platform/StringTable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

bool CliJob::ReadModemConfig(ModemRPxCfg& cfg) {
    if (core_.RsxModem) {
        Fail(platform::LoadString(app::kTxtRsxConfigMode), app::kTxtRsxConfigMode, 0);
        return false;
    }
    core_.SetStatus("Reading configuration");
    {
        ErrorMgr em;
        if (core_.CurrentControl->ReadConfig(&cfg, core_.Handle()) != 0) {
            Fail(ModemErrorText(app::kTxtReadSettings, em.Error()), app::kTxtReadSettings, em.Error());
            return false;
        }
    }
    ErrorMgr em;
    const std::uint16_t code = core_.AskModelCode(core_.CurrentControl->GetModemType());
    if (em.Error()) {
        Fail(ModemErrorText(app::ModemQueryPrefix(em.Error()), em.Error()), app::ModemQueryPrefix(em.Error()),
             em.Error());
        return false;
    }
    cfg.SetModel(static_cast<std::uint8_t>(code >> 8));
    cfg.SetFamily(static_cast<std::uint8_t>(code & 0xFF));
    core_.SetStatus(app::kFinishedText);
    return true;
}

// One side of a comparison from a data file: the entry for the model asked for, or
// the file's only entry, or the entry for the other side's model. `other` null and a
// file of several entries: false with `needsOther` set, nothing shown.
bool CliJob::DataFileSide(const std::string& path, const ModemRPxCfg* other, ModemRPxCfg& out, bool& needsOther) {
    needsOther = false;
    CfgFileStream s(path.c_str(), CfgFileStream::ForReading);
    if (!s.IsOpen()) {
        Fail(platform::LoadString(app::kTxtOpenDataFile), app::kTxtOpenDataFile, 0);
        return false;
    }
    ErrorMgr em;
    CompoundCfg c;
    c.ReadFrom(s);
    if (em.Error()) {
        Fail(ModemErrorText(app::DataFilePrefix(em.Error()), em.Error()), app::DataFilePrefix(em.Error()), em.Error());
        return false;
    }
    int model = -1, family = -1;
    if (options_.entryModel) {
        model = options_.entryModel->first;
        family = options_.entryModel->second;
    } else if (c.Count() == 1) {
        model = c.KeyModel(0);
        family = c.KeyFamily(0);
    } else if (other) {
        model = other->Model();
        family = other->Family();
    } else {
        needsOther = true;
        return false;
    }
    c.Select(out, static_cast<std::uint8_t>(model), static_cast<std::uint8_t>(family));
    if (em.Error()) {
        Fail(ModemErrorText(app::DataFilePrefix(em.Error()), em.Error()), app::DataFilePrefix(em.Error()), em.Error());
        return false;
    }
    out.SetModel(static_cast<std::uint8_t>(model));
    out.SetFamily(static_cast<std::uint8_t>(family));
    return true;
}

int CliJob::StepDiff(const std::vector<std::string>& args, JsonObject& report) {
    ModemRPxCfg sides[2];
    const ModemRPxCfg* modem = nullptr;
    auto path = [&](const std::string& arg) {
        // A bare backup.rcf: the installation folder's (one in the current folder
        // came as a whole path).
        if (arg == core_.BackupFileName) return core_.BackupPath();
        return arg;
    };
    // The modem first: a data file's entry is then the one for the modem's model.
    for (int i = 0; i < 2; ++i)
        if (args[i] == "modem") {
            if (!ReadModemConfig(sides[i])) return FailureOutcome().exitCode;
            modem = &sides[i];
        }
    // Then the data files that tell their entry themselves, then the others with the
    // entry for the model of a side already read.
    const ModemRPxCfg* known = modem;
    bool pending[2] = {false, false};
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 2; ++i) {
            if (args[i] == "modem" || (pass == 1 && !pending[i])) continue;
            bool needsOther = false;
            if (DataFileSide(path(args[i]), pass == 0 ? modem : known, sides[i], needsOther)) {
                if (!known) known = &sides[i];
                continue;
            }
            if (needsOther && pass == 0) {
                pending[i] = true;
                continue;
            }
            if (needsOther) {
                Fail(args[i] + ": several entries; name one with --model", 0, 0);
                return kExitUsage;
            }
            const Outcome o = FailureOutcome();
            return o.exitCode == kExitRefused ? kExitFile : o.exitCode;
        }
    const ConfigDiff d = DiffConfigs(sides[0], sides[1]);
    const bool strict = options_.strict;
    const std::size_t count = d.Count(strict);
    out_.EndLine();
    std::string text = args[0] + " -> " + args[1] + ": " +
                       (count ? std::to_string(count) + (count == 1 ? " difference\n" : " differences\n") : "same\n");
    text += DiffText(d, strict, "  ");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!options_.quiet || count) out_.Result(text);
    report.Add("old", args[0]).Add("new", args[1]).Add("strict", strict);
    report.Add("same", count == 0);
    report.AddRaw("diff", DiffJson(d, strict).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return count ? kExitDiffers : kExitOk;
}

// The parameters the last configuration write changed in the modem.
void CliJob::ReportChanges(JsonObject& report) {
    if (!core_.ConfigBefore || !core_.ConfigWritten) return;
    const ConfigDiff d = DiffConfigs(*core_.ConfigBefore, *core_.ConfigWritten);
    const std::string text = DiffText(d, false, "  ");
    out_.EndLine();
    if (!options_.quiet) {
        const std::size_t n = d.Count(false);
        std::string lines = n ? "changed in the modem (" + std::to_string(n) + "):\n" + text
                              : "nothing changed in the modem's parameters\n" + text;
        if (!lines.empty() && lines.back() == '\n') lines.pop_back();
        out_.Result(lines);
    }
    report.AddRaw("changes", DiffJson(d, false).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

bool ReadText(const std::string& path, std::string& text, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    if (static_cast<std::uint64_t>(size) > limit) {
        text.assign(limit + 1, ' '); // too large: the form says so
        return true;
    }
    in.seekg(0);
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), size);
    return static_cast<bool>(in) || in.eof();
}

// Written whole to a file beside `path` and renamed into place.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& why) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            why = std::strerror(errno);
            return false;
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            why = std::strerror(errno);
            std::filesystem::remove(tmp);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        why = ec.message();
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

} // namespace

int DataFileCommandMain(const std::vector<std::string>& args, bool json) {
    auto fail = [&](int code, const std::string& text) {
        std::fprintf(stderr, "quarnel-cli datafile: %s\n", text.c_str());
        if (json) {
            JsonObject o;
            o.Add("step", "datafile").Add("result", "failed").Add("exit", code).Add("message", text);
            std::printf("%s\n", o.Text().c_str());
        }
        return code;
    };
    if (args.size() != 3 || (args[0] != "export" && args[0] != "build"))
        return fail(kExitUsage, "use datafile export FILE.rcf OUT.json or datafile build IN.json OUT.rcf");
    const std::string& in = args[1];
    const std::string& outPath = args[2];
    std::string why;
    if (args[0] == "export") {
        CfgFileStream s(in.c_str(), CfgFileStream::ForReading);
        if (!s.IsOpen()) return fail(kExitFile, in + ": " + std::strerror(errno ? errno : ENOENT));
        DataFileRecords records;
        ErrorMgr em;
        if (!records.ReadFrom(s))
            return fail(kExitFile, in + ": " +
                                       platform::LoadString(platform::ErrorDescriptionId(em.Error())));
        const std::string text = datafilejson::ExportText(records);
        if (!WriteWhole(outPath, text, why)) return fail(kExitFile, outPath + ": " + why);
        if (json) {
            JsonObject o;
            o.Add("step", "datafile export").Add("file", in).Add("output", outPath);
            o.Add("entries", static_cast<unsigned long>(records.entries.size())).Add("result", "ok").Add("exit", 0);
            std::printf("%s\n", o.Text().c_str());
        }
        return kExitOk;
    }
    std::string text;
    if (!ReadText(in, text, datafilejson::kMaxTextBytes)) return fail(kExitFile, in + ": " + std::strerror(errno));
    DataFileRecords records;
    std::vector<std::string> errors;
    if (!datafilejson::Build(text, records, errors)) {
        for (const std::string& e : errors)
            std::fprintf(stderr, "%s: %s\n", in.c_str(), e.c_str());
        if (json) {
            JsonObject o;
            nlohmann::ordered_json list = errors;
            o.Add("step", "datafile build").Add("file", in).Add("result", "failed").Add("exit", kExitFile);
            o.AddRaw("errors", list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            std::printf("%s\n", o.Text().c_str());
        }
        return kExitFile; // nothing written
    }
    CfgFileStream s;
    ErrorMgr em;
    if (!records.WriteTo(s)) return fail(kExitFile, "the data file cannot be made");
    if (!WriteWhole(outPath, s.Bytes(), why)) return fail(kExitFile, outPath + ": " + why);
    if (json) {
        JsonObject o;
        o.Add("step", "datafile build").Add("file", in).Add("output", outPath);
        o.Add("entries", static_cast<unsigned long>(records.entries.size())).Add("result", "ok").Add("exit", 0);
        std::printf("%s\n", o.Text().c_str());
    }
    return kExitOk;
}
