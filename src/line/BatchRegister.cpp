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

bool Claim(const std::string& registerPath, const std::string& folder, const std::string& batch,
           const RadNumbers& numbers, std::string& error) {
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
        nlohmann::json j;
        std::string other, otherBatch;
        RadNumbers theirs;
        try {
            j = nlohmann::json::parse(line);
            other = j.at("folder").get<std::string>();
            otherBatch = j.at("batch").get<std::string>();
            for (const auto& r : j.at("ranges"))
                if (!theirs.Add(r.at(0).get<long>(), r.at(1).get<long>(), why)) throw std::runtime_error(why);
        } catch (const std::exception&) {
            continue; // a damaged line says nothing about a batch
        }
        if (other == folder) continue; // ours: written anew below
        if (!fs::exists(fs::path(other) / RadJournal::kFileName, ec)) continue; // that batch is gone
        if (const std::optional<long> rad = numbers.Overlap(theirs)) {
            error = "RAD number " + std::to_string(*rad) + " belongs to batch " + otherBatch + " in " + other +
                    " (" + registerPath + "): a batch's numbers are given out from one folder only";
            return false;
        }
        kept += line + "\n";
    }
    nlohmann::json mine;
    mine["batch"] = batch;
    mine["folder"] = folder;
    mine["ranges"] = numbers.Ranges();
    kept += mine.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!platform::WriteFileAtomically(registerPath, kept, &why)) {
        error = registerPath + ": " + why;
        return false;
    }
    return true;
}

} // namespace batch_register
