// Where the card's simulator puts its socket when none is named: the very place the program looks
// for it, with the same checks of the user's runtime folder.
#include "PcCardHost.h"
#include "rpzdrv32/PcCardChannel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Sets one environment variable for a scope, or unsets it when the value is null, and puts the
// former state back at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
    // Kept as a pointer, not copied, so the name must outlive the object, as the string literals
    // below do.
    const char* name_;
    std::string old_;
    // Tells a variable that was unset from one that was set but empty: the destructor unsets the
    // first and restores the second.
    bool had_ = false;
};

TEST(CardSocket, TheSimulatorAndTheProgramAgreeOnTheDefault) {
    char tmpl[] = "/tmp/quarnel-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string runtime = tmpl;
    ScopedEnv card("QUARNEL_PCCARD", nullptr);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
    ScopedEnv registry("QUARNEL_REGISTRY", (runtime + "/registry.ini").c_str());
    struct Case {
        const char* what;
        mode_t mode;
        bool inRuntime;
    };
    for (const Case& c : {Case{"a private runtime folder", 0700, true},
                          Case{"a runtime folder others can write to", 0777, false},
                          Case{"a runtime folder its group can write to", 0770, false}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
        const std::string sim = modemsim::DefaultCardSocket();
        EXPECT_EQ(sim, rpzdrv32::SocketPath());
        // Finding the prefix at position 0 means the path starts with it; the added slash keeps a
        // sibling folder whose name merely begins alike from matching.
        EXPECT_EQ(sim.rfind(runtime + "/", 0) == 0, c.inRuntime) << sim;
    }
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::remove_all(runtime);
}

} // namespace
