#include "Ports.h"

#include "Json.h"

#include <cerrno>
#include <cstring>

std::vector<platform::PortInfo> DescribeComPorts() {
    std::vector<platform::PortInfo> out;
    for (int n = 1; n <= 4; ++n)
        out.push_back(platform::DescribePort("COM" + std::to_string(n)));
    return out;
}

namespace {

std::string StateOf(const platform::PortInfo& p) {
    if (p.free) return "free";
    if (!p.exists) return "missing";
    if (p.error.error == EWOULDBLOCK || p.error.error == EBUSY) return "busy";
    return "unusable";
}

// What the system said, without the name and device the line shows already.
std::string CauseOf(const platform::PortInfo& p) {
    if (p.free) return {};
    std::string text = p.error.Text();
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
        if (p.free)
            o.AddNull("os_error");
        else
            o.Add("os_error", p.error.Text());
        out += o.Text() + "\n";
    }
    return out;
}
