#pragma once
// A private folder of a test's own under the system's temporary folder, made
// afresh (never one that was there before) and removed with everything in it when
// the object goes.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "quarnel-test") {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
            auto candidate = base / (prefix + "-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when no folder could be made.
    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
