/*
 * Starts one child process per port to compare the modem there with the data file, then judges
 * what the children printed. RunLineAudit first opens the pool or loads the journal, so an
 * unreadable source of RAD numbers ends the run before a child starts. The children run side by
 * side; their output is gathered in port order, and StepObjects turns it into JSON objects by step
 * name. Differences and the RAD record then decide the row's result, which goes to both report
 * files and standard output. The worst result among the rows sets the returned status.
 */
#include "line/LineAudit.h"

#include "line/LineFolder.h"
#include "line/LineReport.h"
#include "line/RadJournal.h"

#include "platform/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// What one port's check said: its JSON objects by step name.
struct PortRun {
    std::string port;
    std::unique_ptr<platform::ChildProcess> child;
    // Stops growing once it holds 4 MiB; the last append may pass that by up to 4095 bytes.
    std::string out;
    int status = -1;
};

// How deep a step's object may nest (its diff: parameters and networks in it).
constexpr int kStepDepth = 16;

// A later object of the same step replaces an earlier one. Lines that are no JSON are skipped
// without an exception, as parse is told not to throw and returns a discarded value, which is no
// object.
std::map<std::string, Json> StepObjects(const std::string& out) {
    std::map<std::string, Json> steps;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (JsonNestsDeeper(line, kStepDepth)) continue; // no step's object nests that deep
        Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("step") && j["step"].is_string()) steps[j["step"].get<std::string>()] = j;
    }
    return steps;
}

// A missing key, a value that is no string and a null object all give "", so callers can pass the
// object of a step that never ran.
std::string Text(const Json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

// "ScanTimeParam 14 -> 20, network 6688 added" from the diff step's object.
std::string Differences(const Json& diff) {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    // An empty or absent side is spelled out: old "" and new "20" read "(none) -> 20".
    auto shown = [](const std::string& v) { return v.empty() ? std::string("(none)") : v; };
    // The default covers an absent list, so a diff that names networks alone still gives its text.
    for (const Json& v : diff.value("parameters", Json::array()))
        add(Text(v, "name") + " " + shown(Text(v, "old")) + " -> " + shown(Text(v, "new")));
    for (const Json& n : diff.value("networks", Json::array()))
        add("network " + std::to_string(n.value("number", 0L)) + " " + Text(n, "change"));
    return out;
}

// The journal of the folder, read without opening it for writing.
bool ReadJournal(const std::string& folder, std::map<std::string, RadRecord>& records, std::string& error) {
    const fs::path path = fs::path(folder) / RadJournal::kFileName;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        error = path.string() + ": no journal in the line folder";
        return false;
    }
    // The limit is 268435456 bytes, checked before the whole file is read into memory. When the
    // size cannot be read, file_size returns the largest value of its type, so that case is
    // refused here too.
    if (fs::file_size(path, ec) > (256u << 20)) {
        error = path.string() + ": too large for a journal";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::size_t good = 0;
    if (!RadJournal::Parse(text.str(), records, good, error)) {
        error = path.string() + ": " + error;
        return false;
    }
    return true;
}

} // namespace

// Every early return comes before the report files are opened, so a run that could not start its
// checks adds no row to them.
LineStatus RunLineAudit(const LineAuditOptions& o) {
    // The numbers the line gave out, by serial number.
    std::map<std::string, RadRecord> journal;
    std::string error;
    // With a pool the journal map stays empty, and each serial number is looked up in the pool
    // later on.
    if (o.pool) {
        if (!o.pool->OpenToRead(o.folder, error)) {
            std::fprintf(stderr, "%s: %s\n", o.name.c_str(), error.c_str());
            return LineStatus::FileFailed;
        }
    } else if (!ReadJournal(o.folder, journal, error)) {
        std::fprintf(stderr, "%s: %s\n", o.name.c_str(), error.c_str());
        return LineStatus::FileFailed;
    }

    // Calling an empty std::function would throw, so the lack of one is reported as a bad option
    // instead.
    if (!o.checkArguments) {
        std::fprintf(stderr, "%s: no check is given for the ports\n", o.name.c_str());
        return LineStatus::BadOptions;
    }
    // Every port at once: a copy of the program compares its modem with the data file.
    const std::string self = o.checkProgram.empty() ? platform::OwnProgramPath() : o.checkProgram;
    std::vector<PortRun> runs(o.ports.size());
    for (std::size_t i = 0; i < o.ports.size(); ++i) {
        PortRun& r = runs[i];
        r.port = o.ports[i];
        // Folder numbers count from 1: the first port's folder begins with "01-".
        const fs::path folder = fs::path(o.folder) / "ports" / PortFolderName(i + 1, r.port);
        std::error_code ec;
        fs::create_directories(folder, ec);
        const std::vector<std::string> args = o.checkArguments(r.port);
        r.child = std::make_unique<platform::ChildProcess>();
        if (!r.child->Start(self, args, {}, (folder / "audit.log").string(), error)) {
            std::fprintf(stderr, "%s: %s\n", o.name.c_str(), error.c_str());
            return LineStatus::FileFailed;
        }
        r.child->CloseInput();
    }
    // Reading begins after all children are started; reading inside the loop above would run the
    // checks one after another.
    for (PortRun& r : runs) {
        char buf[4096];
        // Output beyond the cap is still read and thrown away, so that a talkative child does not
        // block on a full pipe and can end.
        for (long n; (n = r.child->Read(buf, sizeof buf)) > 0;)
            if (r.out.size() < (4u << 20)) r.out.append(buf, static_cast<std::size_t>(n));
        r.child->Wait(60000, r.status);
    }

    // Rows are appended, so earlier audits stay in the files. A file that cannot be opened is
    // passed over below, and the row still goes to standard output.
    std::FILE* csv = std::fopen((fs::path(o.folder) / "audit.csv").string().c_str(), "a");
    std::FILE* jsonl = std::fopen((fs::path(o.folder) / "audit.jsonl").string().c_str(), "a");
    if (csv && std::ftell(csv) == 0) std::fprintf(csv, "%s\n", LineReport::CsvHeader().c_str());
    const std::string dataName = fs::path(o.dataFile).filename().string();
    LineStatus exit = LineStatus::Ok;
    std::size_t matches = 0, differs = 0, failed = 0;
    for (PortRun& r : runs) {
        LineRow row;
        row.port = r.port;
        row.start = UtcTimeText();
        const auto steps = StepObjects(r.out);
        // A step that printed nothing becomes a null value. Text copes with that, but value()
        // throws on null, hence the is_object test for the model.
        const Json detect = steps.count("detect") ? steps.at("detect") : Json();
        const Json diff = steps.count("diff") ? steps.at("diff") : Json();
        row.serial = Text(detect, "serial_number");
        row.model = detect.is_object() ? detect.value("model", 0) : 0;
        row.family = Text(detect, "family");
        if (row.model) row.entry = dataName + ": model " + std::to_string(row.model) + " family " + row.family;
        const std::string result = Text(diff, "result");
        // Anything but these two results, an absent diff step included, counts as a failed check.
        if (result != "ok" && result != "differs") {
            row.result = "failed";
            // The first message that is not empty wins, from the latest step back to the earliest:
            // with no diff object and a detect object without a message, the one from prepare is
            // shown.
            std::string why = Text(diff, "message");
            for (const char* step : {"diff", "detect", "prepare"})
                if (why.empty() && steps.count(step)) why = Text(steps.at(step), "message");
            row.error = why.empty() ? "the modem could not be read" : why;
        } else {
            // The modem's own RAD number comes from the per-modem list, which Differences does not
            // read, so the number is judged against the pool or journal alone.
            for (const Json& v : diff["diff"].value("per_modem", Json::array()))
                if (Text(v, "name") == "OwnRADParam") row.oldRad = Text(v, "old");
            std::string what = Differences(diff["diff"]);
            // The RAD number the line gave this serial number.
            std::optional<RadRecord> rec;
            if (o.pool) {
                if (!o.pool->Lookup(row.serial, rec, error)) what += (what.empty() ? "" : ", ") + error;
            } else if (const auto it = journal.find(row.serial); it != journal.end()) {
                rec = it->second;
            }
            // The cases below go from worst to mildest and the first that applies is reported. A
            // modem holding 100005 whose record says 100007 gives "OwnRADParam 100005, the journal
            // gives 100007", whatever the state of the record, unless that is Released.
            const std::string source = o.pool ? "the RAD pool" : "the journal";
            std::string rad;
            if (!rec || rec->state == RadRecord::State::Released)
                rad = source + " holds no RAD number for serial number " + row.serial;
            else if (std::to_string(rec->rad) != row.oldRad)
                rad = "OwnRADParam " + (row.oldRad.empty() ? std::string("(none)") : row.oldRad) + ", " + source +
                      " gives " + std::to_string(rec->rad);
            else if (rec->state != RadRecord::State::Finished)
                rad = "RAD number " + row.oldRad + " " + StateName(rec->state) +
                      ", its download not recorded as finished";
            // A released record fills this in as well, although the text says that no number is
            // held.
            if (rec) row.newRad = rec->rad;
            if (!rad.empty()) what += (what.empty() ? "" : ", ") + rad;
            // The collected text decides, not the child's result: a modem whose diff is "ok" still
            // differs when its RAD number does.
            row.result = what.empty() ? "matches" : "differs";
            row.error = what;
        }
        if (row.result == "matches")
            ++matches;
        else if (row.result == "differs")
            ++differs;
        else
            ++failed;
        if (csv) std::fprintf(csv, "%s\n", LineReport::CsvLine(row).c_str());
        if (jsonl) std::fprintf(jsonl, "%s\n", LineReport::JsonLine(row).c_str());
        std::printf("%s %s: %s%s%s\n", row.port.c_str(), row.serial.empty() ? "-" : row.serial.c_str(),
                    row.result.c_str(), row.error.empty() ? "" : ": ", row.error.c_str());
    }
    if (csv) std::fclose(csv);
    if (jsonl) std::fclose(jsonl);
    if (!o.quiet)
        std::printf("audit: %zu matches, %zu differ, %zu could not be checked\n", matches, differs, failed);
    std::fflush(stdout);
    // A port that could not be checked outranks one that differs: one failed and two differing
    // ports return ModemFailed.
    if (failed)
        exit = LineStatus::ModemFailed;
    else if (differs)
        exit = LineStatus::Differs;
    return exit;
}
