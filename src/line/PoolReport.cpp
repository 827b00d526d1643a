/*
 * Reads the pool's ranges, reservations and result rows, tallies the rows by station and by port,
 * and prints the totals from the widest view to the narrowest. All three reads come before any
 * printing, so an unreachable pool gives an error and no partial report. The same rows then go to
 * the CSV and JSON files that were asked for, each through WriteRows.
 */
#include "line/PoolReport.h"

#include "line/LineReport.h"
#include "line/ServerRadPool.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace {

struct Counts {
    long done = 0, failed = 0, before = 0;
    std::set<long> rads; // numbers its modems finished with

    // A result other than "done" or "failed" counts as finished before, so each row lands in
    // exactly one of the three counters. A zero newRad means no number and is not collected.
    void Add(const LineRow& row) {
        if (row.result == "done") {
            ++done;
            if (row.newRad) rads.insert(row.newRad);
        } else if (row.result == "failed") {
            ++failed;
        } else {
            ++before;
        }
    }
    std::string Text() const {
        return "done " + std::to_string(done) + ", failed " + std::to_string(failed) + ", finished before " +
               std::to_string(before);
    }
};

bool WriteRows(const std::string& path, const std::string& header,
               const std::vector<std::pair<std::string, LineRow>>& rows, bool csv, std::string& error) {
    // Written beside and moved into place: a reader never sees half a report.
    const std::string part = path + ".part";
    {
        // The inner block closes the stream before the rename, so the file is complete when it
        // takes its final name.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!header.empty()) out << header << "\n";
        for (const auto& [station, row] : rows) {
            LineRow r = row;
            // Works on a copy, so the caller's rows keep their plain port: station "A" with port
            // "2" is written as "A:2".
            r.port = station + ":" + row.port;
            out << (csv ? LineReport::CsvLine(r) : LineReport::JsonLine(r)) << "\n";
        }
        // Writes are buffered, so a full disk may show up only here; flushing first lets the check
        // below catch it.
        out.flush();
        if (!out) {
            error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(part.c_str());
        return false;
    }
    return true;
}

} // namespace

LineStatus PrintPoolReport(ServerRadPool& pool, const std::string& csvPath, const std::string& jsonPath,
                           std::FILE* out, const std::string& name) {
    std::string error;
    std::vector<std::pair<long, long>> ranges;
    std::vector<ServerRadPool::Reservation> held;
    std::vector<std::pair<std::string, LineRow>> rows;
    if (!pool.Ranges(ranges, error) || !pool.Reservations(held, error) || !pool.Results(rows, error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return LineStatus::FileFailed;
    }
    const std::uint64_t left = pool.FreeCount();
    std::map<std::string, Counts> stations;
    std::map<std::pair<std::string, std::string>, Counts> ports;
    for (const auto& [station, row] : rows) {
        stations[station].Add(row);
        ports[{station, row.port}].Add(row);
    }
    long finished = 0;
    // These point into held, which must not change while they are in use.
    std::vector<const ServerRadPool::Reservation*> unfinished;
    for (const auto& r : held) {
        // Any state but "finished" counts as held by an unfinished modem, including one whose
        // configuration was being written.
        if (r.state == "finished")
            ++finished;
        else
            unfinished.push_back(&r);
    }

    std::fprintf(out, "%s\n", pool.Where().c_str());
    std::string rangeText;
    // Ranges 100-199 and 205-205 print as "100-199, 205".
    for (const auto& [first, last] : ranges)
        rangeText += (rangeText.empty() ? "" : ", ") + std::to_string(first) +
                     (first == last ? "" : "-" + std::to_string(last));
    std::fprintf(out, "RAD numbers: %s\n", rangeText.empty() ? "none" : rangeText.c_str());
    std::fprintf(out, "RAD numbers used: %ld, held by modems not finished: %zu, left: %llu\n", finished,
                 unfinished.size(), static_cast<unsigned long long>(left));
    Counts all;
    for (const auto& [station, row] : rows)
        all.Add(row);
    std::fprintf(out, "modems: %s\n", all.Text().c_str());
    for (const auto& [station, counts] : stations) {
        std::fprintf(out, "station %s: %s\n", station.c_str(), counts.Text().c_str());
        // Keys hold station and port together, so two stations may both have a port "1" without
        // their counts mixing.
        for (const auto& [key, c] : ports)
            if (key.first == station)
                std::fprintf(out, "  port %s: %s\n", key.second.c_str(), c.Text().c_str());
    }
    for (const auto* r : unfinished)
        std::fprintf(out, "not finished: RAD number %ld reserved for %s on %s:%s at %s\n", r->rad,
                     r->serial.c_str(), r->station.c_str(), r->port.c_str(), r->time.c_str());
    LineStatus status = LineStatus::Ok;
    // A failed CSV file sets the status but does not stop the JSON file from being tried.
    if (!csvPath.empty()) {
        if (WriteRows(csvPath, LineReport::CsvHeader(), rows, true, error))
            std::fprintf(out, "report: %s\n", csvPath.c_str());
        else {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            status = LineStatus::FileFailed;
        }
    }
    if (!jsonPath.empty()) {
        if (WriteRows(jsonPath, "", rows, false, error))
            std::fprintf(out, "report: %s\n", jsonPath.c_str());
        else {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            status = LineStatus::FileFailed;
        }
    }
    std::fflush(out);
    return status;
}
