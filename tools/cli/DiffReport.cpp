#include "DiffReport.h"

using nlohmann::ordered_json;

namespace {

std::string Shown(const std::string& v) {
    return v.empty() ? "(none)" : v;
}

std::string NetworkHead(const ConfigDiff::Network& n) {
    std::string s = "network " + std::to_string(n.number);
    if (!n.name.empty()) s += " (" + n.name + ")";
    return s + " " + NetworkKindText(n.kind);
}

} // namespace

std::string DiffText(const ConfigDiff& d, bool strict, const std::string& indent) {
    std::string out;
    for (const ConfigDiff::Value& v : d.params)
        out += indent + v.name + ": " + Shown(v.a) + " -> " + Shown(v.b) + "\n";
    for (const ConfigDiff::Network& n : d.networks) {
        out += indent + NetworkHead(n) + "\n";
        for (const ConfigDiff::Value& f : n.fields)
            out += indent + "  " + f.name + ": " + Shown(f.a) + " -> " + Shown(f.b) + "\n";
    }
    for (const ConfigDiff::Value& v : d.perModem) {
        const bool differs = v.a != v.b;
        out += indent + v.name + ": " + Shown(v.a) + (differs ? " -> " + Shown(v.b) : " (same)");
        out += differs && !strict ? " (per modem, not counted)\n" : "\n";
    }
    for (const ConfigDiff::FileEntry& f : d.files)
        out += indent + "file " + f.name + ": " + FileKindText(f.kind) + (strict ? "\n" : " (not counted)\n");
    return out;
}

ordered_json DiffJson(const ConfigDiff& d, bool strict) {
    ordered_json o = ordered_json::object();
    o["differences"] = d.Count(strict);
    auto values = [](const std::vector<ConfigDiff::Value>& list) {
        ordered_json a = ordered_json::array();
        for (const ConfigDiff::Value& v : list)
            a.push_back({{"name", v.name}, {"old", v.a}, {"new", v.b}});
        return a;
    };
    o["parameters"] = values(d.params);
    ordered_json nets = ordered_json::array();
    for (const ConfigDiff::Network& n : d.networks)
        nets.push_back({{"number", n.number}, {"name", n.name}, {"change", NetworkKindText(n.kind)},
                        {"fields", values(n.fields)}});
    o["networks"] = std::move(nets);
    ordered_json per = values(d.perModem);
    for (auto& v : per)
        v["differs"] = v["old"] != v["new"];
    o["per_modem"] = std::move(per);
    ordered_json files = ordered_json::array();
    for (const ConfigDiff::FileEntry& f : d.files)
        files.push_back({{"name", f.name}, {"change", FileKindText(f.kind)}});
    o["files"] = std::move(files);
    return o;
}

std::string DiffSummary(const ConfigDiff& d, bool strict) {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    for (const ConfigDiff::Value& v : d.params)
        add(v.name + " " + Shown(v.a) + " -> " + Shown(v.b));
    for (const ConfigDiff::Network& n : d.networks)
        add(NetworkHead(n));
    if (strict) {
        for (const ConfigDiff::Value& v : d.perModem)
            if (v.a != v.b) add(v.name + " " + Shown(v.a) + " -> " + Shown(v.b));
        for (const ConfigDiff::FileEntry& f : d.files)
            add("file " + f.name + " " + FileKindText(f.kind));
    }
    return out;
}
