#include "line/BatchRegister.h"

#include "line/RadJournal.h"

#include "platform/AtomicFile.h"
#include "platform/LineFiles.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace batch_register {

namespace {

// A register of a computer's batches is a few lines; anything far larger is not ours.
constexpr std::uintmax_t kMaxBytes = 16u << 20;

} // namespace

std::string DefaultPath() {
    if (const char* path = std::getenv("QUARNEL_LINE_BATCHES"); path && *path) return path;
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/share";
    else
        base = fs::temp_directory_path().string();
    return base + "/Hadrel/Quarnel/line-batches";
}

namespace {

// The register's one entry of a batch: a folder's or a pool's.
struct Entry {
    std::string batch, folder, pool;
    RadNumbers numbers;
};

std::string Dump(const Entry& e) {
    nlohmann::json j;
    j["batch"] = e.batch;
    if (!e.folder.empty()) j["folder"] = e.folder;
    else j["pool"] = e.pool;
    j["ranges"] = e.numbers.Ranges();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the register under its lock, refuses `mine` where it overlaps what it must
// not, and writes it back with `mine` in place of its earlier entry.
bool Update(const std::string& registerPath, const Entry& mine, const std::string& movedFolder,
            std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(registerPath).parent_path(), ec);
    // One line at a time reads and writes the register (a start takes a moment).
    platform::FolderLock lock;
    std::string why;
    for (int i = 0; !lock.Acquire(registerPath + ".lock", why); ++i) {
        if (i == 100) {
            error = registerPath + ": " + why;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string text;
    if (fs::exists(registerPath, ec)) {
        if (fs::file_size(registerPath, ec) > kMaxBytes || ec) {
            error = registerPath + ": too large for the register of the line's batches";
            return false;
        }
        std::ifstream in(registerPath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    std::istringstream lines(text);
    std::string line;
    std::string kept;
    while (std::getline(lines, line)) {
        Entry other;
        try {
            const nlohmann::json j = nlohmann::json::parse(line);
            other.batch = j.at("batch").get<std::string>();
            if (j.contains("folder")) other.folder = j.at("folder").get<std::string>();
            if (j.contains("pool")) other.pool = j.at("pool").get<std::string>();
            if (other.folder.empty() == other.pool.empty()) continue; // neither or both: not ours
            for (const auto& r : j.at("ranges"))
                if (!other.numbers.Add(r.at(0).get<long>(), r.at(1).get<long>(), why))
                    throw std::runtime_error(why);
        } catch (const std::exception&) {
            continue; // a damaged line says nothing about a batch
        }
        if (!other.folder.empty()) {
            if (other.folder == mine.folder) continue; // ours: written anew below
            if (!movedFolder.empty() && other.folder == movedFolder) continue; // in the pool now
            if (!fs::exists(fs::path(other.folder) / RadJournal::kFileName, ec)) continue; // that batch is gone
        } else if (!mine.pool.empty() && other.pool == mine.pool && other.batch == mine.batch) {
            continue; // ours: written anew below
        }
        // A pool keeps its own batches apart: the register sets the pool's batches
        // apart from the folders'.
        const bool check = !other.folder.empty() || !mine.folder.empty();
        if (check) {
            if (const std::optional<long> rad = mine.numbers.Overlap(other.numbers)) {
                error = "RAD number " + std::to_string(*rad) + " belongs to batch " + other.batch +
                        (other.folder.empty() ? " of the RAD pool (" + other.pool + ")" : " in " + other.folder) +
                        " (" + registerPath + "): a batch's numbers are given out from one place only";
                return false;
            }
        }
        kept += line + "\n";
    }
    kept += Dump(mine) + "\n";
    if (!platform::WriteFileAtomically(registerPath, kept, &why)) {
        error = registerPath + ": " + why;
        return false;
    }
    return true;
}

} // namespace

bool Claim(const std::string& registerPath, const std::string& folder, const std::string& batch,
           const RadNumbers& numbers, std::string& error) {
    return Update(registerPath, Entry{batch, folder, "", numbers}, "", error);
}

bool ClaimForPool(const std::string& registerPath, const std::string& pool, const std::string& batch,
                  const RadNumbers& numbers, const std::string& movedFolder, std::string& error) {
    return Update(registerPath, Entry{batch, "", pool.empty() ? "?" : pool, numbers}, movedFolder, error);
}

} // namespace batch_register
