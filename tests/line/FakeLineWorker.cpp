// A worker of the line whose modems are files, for trying the line's loop without a
// modem: the port's device is a file that tells the modem put on it, one KEY=VALUE a
// line ("serial=012/34/000001"; "rad=N": the RAD number it holds; "fail=write": its
// downloads fail). An empty file is a port without a modem. The worker is the line's
// own (RunLineWorker); only its job on the modem is this file's.
#include "line/LineWorker.h"

#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "errors/ErrorMgr.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Every modem here tells model 60 of the RKx family.
constexpr std::uint8_t kModel = 60;
constexpr std::uint8_t kFamily = kFamilyRKx;

using Fields = std::map<std::string, std::string>;

Fields ReadModem(const std::string& path) {
    Fields f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (const auto eq = line.find('='); eq != std::string::npos)
            f[line.substr(0, eq)] = line.substr(eq + 1);
    return f;
}

// Written beside and moved into place: the test reads the file while the worker writes.
bool WriteModem(const std::string& path, const Fields& f) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        for (const auto& [key, value] : f)
            out << key << "=" << value << "\n";
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    return !ec;
}

class FileModemJob final : public LineJob {
public:
    explicit FileModemJob(const LineWorkerOptions& o) : o_(o) {}

    bool PrepareModem(Look) override { return !ReadModem(o_.device)["serial"].empty(); }
    bool RsxModem() const override { return false; }
    bool Identify(std::uint16_t& modelCode, std::string& serial) override {
        serial = ReadModem(o_.device)["serial"];
        modelCode = static_cast<std::uint16_t>(kModel << 8 | kFamily);
        return !serial.empty();
    }
    bool StillThere(int) override { return PrepareModem(Look::Every); }
    bool RunStep(Step step, const std::string& file, std::string& message) override {
        Fields modem = ReadModem(o_.device);
        if (modem["serial"].empty()) {
            message = "no modem answers";
            return false;
        }
        switch (step) {
        case Step::ReadConfig: {
            // The modem holds the data file's entry for its model.
            lastReadRad_.reset();
            if (!modem["rad"].empty()) lastReadRad_ = std::stol(modem["rad"]);
            CfgFileStream in(o_.dataFile.c_str(), CfgFileStream::ForReading);
            ErrorMgr em;
            CompoundCfg data, held;
            data.ReadFrom(in);
            ModemRPxCfg entry;
            data.Select(entry, kModel, kFamily);
            held.Put(entry, kModel, kFamily);
            CfgFileStream out(file.c_str(), CfgFileStream::ForWriting);
            held.WriteTo(out);
            if (em.Error()) {
                message = "the configuration cannot be read";
                return false;
            }
            return true;
        }
        case Step::WriteConfig:
        case Step::Firmware:
            if (progress_) progress_("Writing configuration", 50);
            if (modem["fail"] == "write") {
                message = "the modem broke off the download";
                return false;
            }
            if (step == Step::WriteConfig) modem["rad"] = rad_ ? std::to_string(*rad_) : modem["rad"];
            if (!WriteModem(o_.device, modem)) {
                message = "the modem's file cannot be written";
                return false;
            }
            return true;
        }
        return false;
    }
    int LastErrorCode() const override { return 0; }
    std::optional<long> LastReadRad() const override { return lastReadRad_; }
    void SetRad(std::optional<long> rad) override { rad_ = rad; }
    void WatchProgress(Progress progress) override { progress_ = std::move(progress); }

private:
    const LineWorkerOptions& o_;
    std::optional<long> rad_, lastReadRad_;
    Progress progress_;
};

} // namespace

int main(int argc, char** argv) {
    LineWorkerOptions o;
    std::string error;
    if (!ParseLineWorkerArguments(std::vector<std::string>(argv + 1, argv + argc), o, error)) {
        std::fprintf(stderr, "fake line worker: %s\n", error.c_str());
        return 2;
    }
    return RunLineWorker(o, [&o] { return std::make_unique<FileModemJob>(o); }) == LineStatus::Ok ? 0 : 1;
}
