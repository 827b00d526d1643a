#include "config/ConfigDiff.h"

#include "config/ConfigRecord.h"
#include "diskfs/File.h"
#include "diskfs/MemFileSys.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

std::string Num(long v) {
    return std::to_string(v);
}

std::string Hex(unsigned long v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", v);
    return text;
}

std::string Pairs(const NetID& n, bool listA) {
    std::string out;
    const int count = listA ? n.CountA() : n.CountB();
    for (int i = 0; i < count; ++i) {
        const NetPair& p = listA ? n.PairA(i) : n.PairB(i);
        if (!out.empty()) out += ' ';
        out += Num(p.a) + "," + Num(p.b);
    }
    return out;
}

std::string Order(const NetID& n) {
    std::string out;
    for (std::int16_t v : n.Order()) {
        if (!out.empty()) out += ',';
        out += Num(v);
    }
    return out;
}

// The values of a record that can be compared as text, under their names.
std::vector<ConfigDiff::Value> RecordValues(ConfigRecord& r) {
    std::vector<ConfigDiff::Value> out;
    auto add = [&](std::string name, std::string v) { out.push_back({std::move(name), std::move(v), {}}); };
    add("ConfNameParam.name", r.confName.Text());
    add("ConfNameParam.revision", Num(r.confName.Revision()));
    add("ConfNameParam.identifier", Hex(r.confName.Identifier()));
    for (const ConfigRecord::Item& i : r.Items()) {
        if (auto* p = dynamic_cast<IntParam*>(i.param)) {
            add(i.name, Num(p->Value()));
        } else if (auto* p = dynamic_cast<BoolParam*>(i.param)) {
            add(i.name, p->Value() ? "true" : "false");
        } else if (auto* p = dynamic_cast<WorkMethodParam*>(i.param)) {
            add(i.name, Num(p->Method()));
        } else if (auto* p = dynamic_cast<DefOpModeParam*>(i.param)) {
            add(i.name, Num(p->Mode()));
        } else if (auto* p = dynamic_cast<AreaIDListParam*>(i.param)) {
            std::string areas;
            for (std::uint8_t a : p->Areas())
                areas += (areas.empty() ? "" : ",") + Num(a);
            add(std::string(i.name) + ".areas", areas);
            add(std::string(i.name) + ".flag", Num(p->Flag()));
            add(std::string(i.name) + ".present", p->Present() ? "true" : "false");
        }
    }
    return out;
}

bool PerModem(const std::string& name) {
    return name == "NetRADParam" || name == "AllRADParam";
}

std::vector<ConfigDiff::Value> NetFields(const NetID& a, const NetID& b) {
    std::vector<ConfigDiff::Value> out;
    auto cmp = [&](const char* name, const std::string& x, const std::string& y) {
        if (x != y) out.push_back({name, x, y});
    };
    cmp("name", a.Name(), b.Name());
    cmp("extra", a.Extra(), b.Extra());
    cmp("levels", Num(a.Level1()) + "," + Num(a.Level2()) + "," + Num(a.Level3()),
        Num(b.Level1()) + "," + Num(b.Level2()) + "," + Num(b.Level3()));
    cmp("pairs_a", Pairs(a, true), Pairs(b, true));
    cmp("pairs_b", Pairs(a, false), Pairs(b, false));
    cmp("order", Order(a), Order(b));
    return out;
}

std::string NumberList(const NetIDListParam& l) {
    std::string out;
    for (int i = 0; i < l.Count(); ++i)
        out += (out.empty() ? "" : ",") + Num(l.Item(i).Number());
    return out;
}

void DiffNetworks(const NetIDListParam& a, const NetIDListParam& b, ConfigDiff& d) {
    std::vector<bool> usedB(static_cast<std::size_t>(b.Count()), false);
    bool allMatched = true;
    for (int i = 0; i < a.Count(); ++i) {
        const NetID& x = a.Item(i);
        int match = -1;
        for (int j = 0; j < b.Count() && match < 0; ++j)
            if (!usedB[j] && b.Item(j).Number() == x.Number()) match = j;
        if (match < 0) {
            d.networks.push_back({ConfigDiff::Network::Removed, x.Number(), x.Name(), {}});
            allMatched = false;
            continue;
        }
        usedB[match] = true;
        auto fields = NetFields(x, b.Item(match));
        if (!fields.empty())
            d.networks.push_back({ConfigDiff::Network::Changed, x.Number(), x.Name(), std::move(fields)});
    }
    for (int j = 0; j < b.Count(); ++j)
        if (!usedB[j]) {
            d.networks.push_back({ConfigDiff::Network::Added, b.Item(j).Number(), b.Item(j).Name(), {}});
            allMatched = false;
        }
    // The same networks in another order (the first is the home network).
    if (allMatched && NumberList(a) != NumberList(b))
        d.params.push_back({"NetIDListParam.order", NumberList(a), NumberList(b)});
}

// Files that a parameter of the data-file record (or the own RAD number) lives in.
bool CatalogueFile(const char* name) {
    static const std::set<std::string> files = {"MX2",  "MX7", "MX8", "MX12", "MX13", "MX14", "MX17",
                                                "MX19", "KM0", "RD01", "CF01", "SN10", "TM01"};
    if (files.count(name)) return true;
    // The per-network files MX3n..MX6n.
    if (std::strncmp(name, "MX", 2) == 0 && name[2] >= '3' && name[2] <= '6' && name[3]) {
        for (const char* c = name + 3; *c; ++c)
            if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
        return true;
    }
    return false;
}

std::map<std::string, std::string> OtherFiles(ModemRPxCfg& cfg) {
    std::map<std::string, std::string> out;
    MemFileSys* fs = cfg.Files();
    if (!fs) return out;
    std::vector<std::string> names;
    for (File* f = fs->FirstFile(); f; f = fs->NextFile(f))
        if (!CatalogueFile(f->Name())) names.emplace_back(f->Name());
    for (const std::string& n : names) {
        std::string bytes;
        if (File* f = fs->OpenRead(n.c_str())) {
            char buf[256];
            for (int got; (got = f->Read(buf, sizeof buf)) > 0;)
                bytes.append(buf, static_cast<std::size_t>(got));
            f->Close();
        }
        out[n] = std::move(bytes);
    }
    return out;
}

} // namespace

std::size_t ConfigDiff::Count(bool strict) const {
    std::size_t n = params.size() + networks.size();
    if (strict) {
        for (const Value& v : perModem)
            if (v.a != v.b) ++n;
        n += files.size();
    }
    return n;
}

const char* NetworkKindText(ConfigDiff::Network::Kind kind) {
    switch (kind) {
    case ConfigDiff::Network::Added:
        return "added";
    case ConfigDiff::Network::Removed:
        return "removed";
    case ConfigDiff::Network::Changed:
        return "changed";
    }
    return "?";
}

const char* FileKindText(ConfigDiff::FileEntry::Kind kind) {
    switch (kind) {
    case ConfigDiff::FileEntry::OnlyA:
        return "only in the old";
    case ConfigDiff::FileEntry::OnlyB:
        return "only in the new";
    case ConfigDiff::FileEntry::Differs:
        return "contents differ";
    }
    return "?";
}

ConfigDiff DiffConfigs(ModemRPxCfg& a, ModemRPxCfg& b) {
    ConfigDiff d;
    ConfigRecord ra, rb;
    ra.LoadFrom(a);
    rb.LoadFrom(b);
    if (a.Model() != b.Model()) d.params.push_back({"model", Num(a.Model()), Num(b.Model())});
    if (a.Family() != b.Family()) d.params.push_back({"family", FamilyString(a.Family()), FamilyString(b.Family())});
    auto va = RecordValues(ra);
    auto vb = RecordValues(rb);
    for (std::size_t i = 0; i < va.size() && i < vb.size(); ++i) {
        ConfigDiff::Value v{va[i].name, va[i].a, vb[i].a};
        if (PerModem(v.name))
            d.perModem.push_back(v);
        else if (v.a != v.b)
            d.params.push_back(v);
    }
    DiffNetworks(ra.netList, rb.netList, d);

    auto own = [](ModemRPxCfg& c) {
        OwnRADParam rad;
        return c.Files() && rad.LoadFromFiles(*c.Files()) == 0 ? Num(rad.Value()) : std::string();
    };
    d.perModem.push_back({"OwnRADParam", own(a), own(b)});
    d.perModem.push_back({"ESerialNumParam", a.SerialNumber(), b.SerialNumber()});

    const auto fa = OtherFiles(a);
    const auto fb = OtherFiles(b);
    for (const auto& [name, bytes] : fa) {
        const auto it = fb.find(name);
        if (it == fb.end())
            d.files.push_back({ConfigDiff::FileEntry::OnlyA, name});
        else if (it->second != bytes)
            d.files.push_back({ConfigDiff::FileEntry::Differs, name});
    }
    for (const auto& [name, bytes] : fb)
        if (!fa.count(name)) d.files.push_back({ConfigDiff::FileEntry::OnlyB, name});
    return d;
}
