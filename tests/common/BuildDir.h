#pragma once
// Where a test finds the build it belongs to: the programs, and in its data folder the
// generated sample data (boot images, firmware, data files). ctest names it in the
// environment (QUARNEL_BUILD_DIR); a test run by hand falls back on the build it was
// compiled in.
#include <cstdlib>
#include <string>

namespace quarneltest {

inline std::string BuildDir() {
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    return (build && *build) ? build : QUARNEL_TEST_BUILD_DIR;
}

inline std::string DataDir() {
    return BuildDir() + "/data";
}

} // namespace quarneltest
