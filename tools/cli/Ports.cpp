/*
 * Gathers what is known of each serial port and of the PC Card slot, and turns the list into text
 * or JSON lines. DescribeComPorts() fills one PortInfo a port and puts the slot last; PortsText()
 * and PortsJson() only format such a list. Both take the state word from StateOf(), so the two
 * outputs agree on it.
 */
#include "Ports.h"

#include "Json.h"

#include "platform/Settings.h"
#include "rpzdrv32/PcCardChannel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr char kPcCardName[] = "PC-Card";

} // namespace

platform::PortInfo DescribePcCardSlot() {
    platform::PortInfo p;
    p.name = kPcCardName;
    p.device = rpzdrv32::SocketPath();
    // The label is worked out apart from SocketPath(), so both must keep to the same order of
    // sources. An empty variable counts as unset.
    if (const char* env = std::getenv("QUARNEL_PCCARD"); env && *env) {
        p.mappedBy = "QUARNEL_PCCARD";
    } else {
        platform::SettingsStore store;
        const bool set = store.OpenKey("Software\\Hadrel\\Quarnel\\2.0\\Ports", false) &&
                         !store.ReadString(kPcCardName).empty();
        p.mappedBy = set ? "settings" : "default";
    }
    // The slot is there when its driver's socket is; whether a card sits in it, and
    // whether another program uses it, only opening it tells.
    struct stat st {};
    int error = 0;
    // An empty path gets its own error, as stat() is not called and errno would be stale.
    if (p.device.empty())
        error = ENOENT;
    else if (::stat(p.device.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISSOCK(st.st_mode))
        error = ENOTSOCK;
    // Something other than a socket at the path also counts as not there: StateOf() says
    // "missing", and ENOTSOCK shows only in the cause.
    p.exists = error == 0;
    p.free = p.exists;
    if (error != 0) {
        p.error.stage = platform::PortError::Open;
        p.error.name = p.name;
        p.error.device = p.device.empty() ? std::string("-") : p.device;
        p.error.error = error;
    }
    return p;
}

std::vector<platform::PortInfo> DescribeComPorts() {
    std::vector<platform::PortInfo> out;
    for (const std::string& name : platform::SystemPortNames())
        out.push_back(platform::DescribePort(name));
    out.push_back(DescribePcCardSlot());
    return out;
}

namespace {

std::string StateOf(const platform::PortInfo& p) {
    // The order matters: a missing port also carries an error number, so `exists` is tested before
    // it.
    if (p.free) return p.name == kPcCardName ? "present" : "free";
    if (!p.exists) return "missing";
    if (p.error.error == EWOULDBLOCK || p.error.error == EBUSY) return "busy";
    return "unusable";
}

// What the system said, without the name and device the line shows already.
std::string CauseOf(const platform::PortInfo& p) {
    if (p.free) return {};
    std::string text = p.error.Text();
    // Cuts after the first ": " only, so "a: b: c" gives "b: c"; text without one stays whole.
    const std::string::size_type colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

} // namespace

std::string PortsText(const std::vector<platform::PortInfo>& ports) {
    std::string out;
    for (const platform::PortInfo& p : ports) {
        std::string line = p.name + "  " + p.device + "  (" + p.mappedBy + ")  " + StateOf(p);
        if (!p.free) line += ": " + CauseOf(p);
        out += line + "\n";
    }
    return out;
}

std::string PortsJson(const std::vector<platform::PortInfo>& ports) {
    std::string out;
    for (const platform::PortInfo& p : ports) {
        JsonObject o;
        o.Add("step", "ports").Add("port", p.name).Add("device", p.device).Add("mapped_by", p.mappedBy);
        o.Add("exists", p.exists).Add("free", p.free).Add("state", StateOf(p));
        // The key is written either way, null for a free port, and carries the full text that
        // CauseOf() would shorten.
        if (p.free)
            o.AddNull("os_error");
        else
            o.Add("os_error", p.error.Text());
        out += o.Text() + "\n";
    }
    return out;
}
