#include "DataFileJson.h"

#include <cstdint>
#include <set>
#include <utility>

using nlohmann::ordered_json;

namespace datafilejson {
namespace {

// --- Export ---

ordered_json NetworkJson(const NetID& n) {
    ordered_json o = ordered_json::object();
    o["number"] = n.Number();
    o["name"] = n.Name();
    o["extra"] = n.Extra();
    o["levels"] = {n.Level1(), n.Level2(), n.Level3()};
    for (const bool listA : {true, false}) {
        ordered_json pairs = ordered_json::array();
        const int count = listA ? n.CountA() : n.CountB();
        for (int i = 0; i < count; ++i) {
            const NetPair& p = listA ? n.PairA(i) : n.PairB(i);
            pairs.push_back({p.a, p.b});
        }
        o[listA ? "pairs_a" : "pairs_b"] = std::move(pairs);
    }
    ordered_json order = ordered_json::array();
    for (std::int16_t v : n.Order())
        order.push_back(v);
    o["order"] = std::move(order);
    return o;
}

std::string Dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Follows a JSON text character by character: true for a character that stands
// outside the text's strings (their quotes count as inside).
class OutsideStrings {
public:
    bool operator()(char c) {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            return false;
        }
        if (c == '"') {
            inString_ = true;
            return false;
        }
        return true;
    }

private:
    bool inString_ = false;
    bool escaped_ = false;
};

// A list that holds no object stands on one line.
bool Flat(const ordered_json& j) {
    if (j.is_object()) return false;
    if (j.is_array())
        for (const ordered_json& e : j)
            if (!Flat(e)) return false;
    return true;
}

void Pretty(const ordered_json& j, int indent, std::string& out) {
    if (Flat(j) || j.empty()) {
        std::string text = Dump(j);
        // Lists of numbers read better with a blank after each comma.
        if (j.is_array()) {
            std::string spaced;
            OutsideStrings outside;
            for (char c : text) {
                spaced += c;
                if (outside(c) && c == ',') spaced += ' ';
            }
            text = std::move(spaced);
        }
        out += text;
        return;
    }
    const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    out += j.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        if (j.is_object()) out += Dump(ordered_json(it.key())) + ": ";
        Pretty(*it, indent + 2, out);
    }
    out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + (j.is_object() ? "}" : "]");
}

// --- Build ---

// The nesting depth of a JSON text, strings skipped: checked before the text is
// parsed, so that no text makes the parser or the value's destruction go deep.
int Depth(const std::string& text) {
    int depth = 0, deepest = 0;
    OutsideStrings outside;
    for (char c : text) {
        if (!outside(c)) continue;
        if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

class Builder {
public:
    explicit Builder(std::vector<std::string>& errors) : errors_(errors) {}

    bool Failed() const { return !errors_.empty(); }

    void Error(const std::string& where, const std::string& what) {
        if (errors_.size() < kMaxErrors)
            errors_.push_back(place_ + (place_.empty() || where.empty() ? "" : ": ") + where + ": " + what);
        else if (errors_.size() == kMaxErrors)
            errors_.push_back("more errors left out");
    }
    void SetPlace(std::string place) { place_ = std::move(place); }

    // A whole number in [lo, hi]; false (and the error) otherwise.
    bool Int(const ordered_json& v, const std::string& where, long long lo, long long hi, long long& out) {
        if (!v.is_number_integer()) {
            Error(where, "wrong type: a whole number is needed, not " + Kind(v));
            return false;
        }
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(hi)) return OutOfRange(where, Dump(v), lo, hi);
            out = static_cast<long long>(u);
        } else {
            out = v.get<std::int64_t>();
        }
        if (out < lo || out > hi) return OutOfRange(where, Dump(v), lo, hi);
        return true;
    }
    bool Bool(const ordered_json& v, const std::string& where, bool& out) {
        if (!v.is_boolean()) {
            Error(where, "wrong type: true or false is needed, not " + Kind(v));
            return false;
        }
        out = v.get<bool>();
        return true;
    }
    bool Text(const ordered_json& v, const std::string& where, std::size_t max, std::string& out) {
        if (!v.is_string()) {
            Error(where, "wrong type: a text is needed, not " + Kind(v));
            return false;
        }
        out = v.get<std::string>();
        if (out.size() > max) {
            Error(where, "list too long: " + std::to_string(out.size()) + " characters, at most " +
                             std::to_string(max));
            return false;
        }
        return true;
    }
    // An array of at most `max` (exactly `max` when `exact`) elements.
    bool Array(const ordered_json& v, const std::string& where, std::size_t max, bool exact) {
        if (!v.is_array()) {
            Error(where, "wrong type: a list is needed, not " + Kind(v));
            return false;
        }
        if (exact && v.size() != max) {
            Error(where, "wrong list length: " + std::to_string(v.size()) + " elements, exactly " +
                             std::to_string(max) + " needed");
            return false;
        }
        if (v.size() > max) {
            Error(where, "list too long: " + std::to_string(v.size()) + " elements, at most " + std::to_string(max));
            return false;
        }
        return true;
    }
    // An object holding exactly the members named (and no other).
    bool Object(const ordered_json& v, const std::string& where, std::initializer_list<const char*> members,
                std::initializer_list<const char*> optional = {}) {
        if (!v.is_object()) {
            Error(where, "wrong type: an object is needed, not " + Kind(v));
            return false;
        }
        bool ok = true;
        for (const char* m : members)
            if (!v.contains(m)) {
                Error(where.empty() ? m : where + "." + m, "missing");
                ok = false;
            }
        for (const auto& [key, value] : v.items()) {
            bool known = false;
            for (const char* m : members)
                known = known || key == m;
            for (const char* m : optional)
                known = known || key == m;
            if (!known) {
                Error(where.empty() ? key : where + "." + key, "unknown parameter");
                ok = false;
            }
        }
        return ok;
    }

    static std::string Kind(const ordered_json& v) { return v.type_name(); }

private:
    bool OutOfRange(const std::string& where, const std::string& value, long long lo, long long hi) {
        Error(where, "out of range: " + value + " is not in " + std::to_string(lo) + ".." + std::to_string(hi));
        return false;
    }

    std::vector<std::string>& errors_;
    std::string place_;
};

void BuildNetwork(Builder& b, const ordered_json& j, const std::string& where, NetIDListParam& list) {
    if (!b.Object(j, where, {"number", "name", "extra", "levels", "pairs_a", "pairs_b", "order"})) return;
    NetID n;
    long long number = 0;
    std::string name, extra;
    bool ok = b.Int(j["number"], where + ".number", 0, 65535, number);
    if (b.Text(j["name"], where + ".name", NetID::kMaxName, name) && name.find(',') != std::string::npos) {
        b.Error(where + ".name", "a network's name holds no comma");
        ok = false;
    }
    ok = b.Text(j["extra"], where + ".extra", kMaxExtra, extra) && ok;
    if (ok) n.Set(name.c_str(), static_cast<long>(number), extra.c_str());
    if (b.Array(j["levels"], where + ".levels", 3, true)) {
        long long l[3] = {};
        const long long hi[3] = {255, 255, 50};
        bool levelsOk = true;
        for (int i = 0; i < 3; ++i)
            levelsOk = b.Int(j["levels"][i], where + ".levels[" + std::to_string(i) + "]", 0, hi[i], l[i]) && levelsOk;
        if (levelsOk) n.SetLevels(static_cast<long>(l[0]), static_cast<long>(l[1]), static_cast<long>(l[2]));
    }
    for (const char* key : {"pairs_a", "pairs_b"}) {
        const std::string at = where + "." + key;
        if (!b.Array(j[key], at, NetID::kMaxPairs, false)) continue;
        for (std::size_t i = 0; i < j[key].size(); ++i) {
            const std::string pat = at + "[" + std::to_string(i) + "]";
            if (!b.Array(j[key][i], pat, 2, true)) continue;
            long long x = 0, y = 0;
            // Pair numbers travel as four decimal digits.
            // Both numbers checked, so that each one out of range is named.
            const bool first = b.Int(j[key][i][0], pat + "[0]", 0, 9999, x);
            const bool second = b.Int(j[key][i][1], pat + "[1]", 0, 9999, y);
            if (first && second) {
                if (key[6] == 'a')
                    n.AddPairA(static_cast<long>(x), static_cast<long>(y));
                else
                    n.AddPairB(static_cast<long>(x), static_cast<long>(y));
            }
        }
    }
    if (b.Array(j["order"], where + ".order", NetID::kOrderSize, true)) {
        NetID::OrderTable order{};
        bool orderOk = true;
        for (int i = 0; i < NetID::kOrderSize; ++i) {
            long long v = 0;
            orderOk = b.Int(j["order"][i], where + ".order[" + std::to_string(i) + "]", 0, NetID::kOrderSize - 1, v) &&
                      orderOk;
            order[i] = static_cast<std::int16_t>(v);
        }
        if (orderOk && n.SetOrder(order) != 0) b.Error(where + ".order", "not a permutation of 0..29 (a number twice)");
    }
    list.Add(n);
}

void BuildRecord(Builder& b, const ordered_json& j, ConfigRecord& r) {
    std::vector<const char*> members = {"model", "family", "ConfNameParam", "NetIDListParam"};
    std::vector<ConfigRecord::Item> items = r.Items();
    for (const ConfigRecord::Item& i : items)
        members.push_back(i.name);
    // Every member, checked by hand here for the list of names.
    if (!j.is_object()) {
        b.Error("", "wrong type: an object is needed, not " + Builder::Kind(j));
        return;
    }
    for (const char* m : members)
        if (!j.contains(m)) b.Error(m, "missing");
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (const char* m : members)
            known = known || key == m;
        if (!known) b.Error(key, "unknown parameter");
    }
    if (j.contains("family")) {
        std::string family;
        if (b.Text(j["family"], "family", 3, family) && FamilyCode(family) < 0)
            b.Error("family", "not one of RPx, RKx, RLx, RSx, RWx");
        r.family = family;
    }
    if (j.contains("ConfNameParam") && b.Object(j["ConfNameParam"], "ConfNameParam", {"name", "revision", "identifier"})) {
        const ordered_json& c = j["ConfNameParam"];
        std::string name;
        long long revision = 0, identifier = 0;
        if (b.Text(c["name"], "ConfNameParam.name", kMaxConfName, name)) r.confName.Set(name.c_str());
        if (b.Int(c["revision"], "ConfNameParam.revision", INT32_MIN, INT32_MAX, revision))
            r.confName.SetRevision(static_cast<std::int32_t>(revision));
        if (b.Int(c["identifier"], "ConfNameParam.identifier", 0, UINT32_MAX, identifier))
            r.confName.SetIdentifier(static_cast<std::uint32_t>(identifier));
    }
    if (j.contains("NetIDListParam") && b.Array(j["NetIDListParam"], "NetIDListParam", kMaxNetworks, false))
        for (std::size_t i = 0; i < j["NetIDListParam"].size(); ++i)
            BuildNetwork(b, j["NetIDListParam"][i], "NetIDListParam[" + std::to_string(i) + "]", r.netList);
    for (const ConfigRecord::Item& i : items) {
        if (!j.contains(i.name)) continue;
        const ordered_json& v = j[i.name];
        if (auto* p = dynamic_cast<IntParam*>(i.param)) {
            // The catalogue's range; the class's initial value is what a configuration
            // without the file or line carries, and stands too.
            long long x = 0;
            const std::int32_t initial = p->Value();
            const bool initialOutside = initial < p->Minimum() || initial > p->Maximum();
            if (initialOutside && v.is_number_integer() && v == initial) continue;
            if (b.Int(v, i.name, p->Minimum(), p->Maximum(), x)) p->Set(static_cast<long>(x));
        } else if (auto* p = dynamic_cast<BoolParam*>(i.param)) {
            bool x = false;
            if (b.Bool(v, i.name, x)) p->Set(x);
        } else if (auto* p = dynamic_cast<WorkMethodParam*>(i.param)) {
            long long x = 0;
            if (b.Int(v, i.name, 1, 2, x)) p->Set(static_cast<std::uint8_t>(x));
        } else if (auto* p = dynamic_cast<DefOpModeParam*>(i.param)) {
            long long x = 0;
            if (b.Int(v, i.name, 0, 1, x)) p->Set(static_cast<std::uint8_t>(x));
        } else if (auto* p = dynamic_cast<AreaIDListParam*>(i.param)) {
            const std::string at = i.name;
            if (!b.Object(v, at, {"areas", "flag", "present"})) continue;
            std::array<std::uint8_t, 8> areas{};
            long long flag = 0;
            bool present = false, ok = true;
            if (b.Array(v["areas"], at + ".areas", 8, true))
                for (std::size_t k = 0; k < 8; ++k) {
                    long long a = 0;
                    ok = b.Int(v["areas"][k], at + ".areas[" + std::to_string(k) + "]", 0, 255, a) && ok;
                    areas[k] = static_cast<std::uint8_t>(a);
                }
            ok = b.Int(v["flag"], at + ".flag", 0, 1, flag) && ok;
            ok = b.Bool(v["present"], at + ".present", present) && ok;
            if (ok) {
                p->Set(areas, static_cast<std::uint8_t>(flag));
                p->SetPresent(present);
            }
        }
    }
}

} // namespace

ordered_json Export(DataFileRecords& file) {
    ordered_json root = ordered_json::object();
    root["format"] = kFormat;
    ordered_json entries = ordered_json::array();
    for (DataFileRecords::Entry& e : file.entries) {
        ConfigRecord& r = *e.record;
        ordered_json o = ordered_json::object();
        o["model"] = e.model;
        o["family"] = r.family;
        o["ConfNameParam"] = {{"name", r.confName.Text()},
                              {"revision", r.confName.Revision()},
                              {"identifier", r.confName.Identifier()}};
        ordered_json nets = ordered_json::array();
        for (int i = 0; i < r.netList.Count(); ++i)
            nets.push_back(NetworkJson(r.netList.Item(i)));
        o["NetIDListParam"] = std::move(nets);
        for (const ConfigRecord::Item& i : r.Items()) {
            if (auto* p = dynamic_cast<IntParam*>(i.param)) {
                o[i.name] = p->Value();
            } else if (auto* p = dynamic_cast<BoolParam*>(i.param)) {
                o[i.name] = p->Value() != 0;
            } else if (auto* p = dynamic_cast<WorkMethodParam*>(i.param)) {
                o[i.name] = p->Method() == 2 ? 2 : 1;
            } else if (auto* p = dynamic_cast<DefOpModeParam*>(i.param)) {
                o[i.name] = p->Mode() ? 1 : 0;
            } else if (auto* p = dynamic_cast<AreaIDListParam*>(i.param)) {
                ordered_json areas = ordered_json::array();
                for (std::uint8_t a : p->Areas())
                    areas.push_back(a);
                o[i.name] = {{"areas", std::move(areas)}, {"flag", p->Flag() == 1 ? 1 : 0}, {"present", p->Present()}};
            }
        }
        entries.push_back(std::move(o));
    }
    root["entries"] = std::move(entries);
    return root;
}

std::string ExportText(DataFileRecords& file) {
    std::string out;
    Pretty(Export(file), 0, out);
    return out + "\n";
}

bool Build(const std::string& text, DataFileRecords& out, std::vector<std::string>& errors) {
    out.entries.clear();
    errors.clear();
    Builder b(errors);
    if (text.size() > kMaxTextBytes) {
        b.Error("", "the text is too large (" + std::to_string(text.size()) + " bytes, at most " +
                        std::to_string(kMaxTextBytes) + ")");
        return false;
    }
    if (Depth(text) > kMaxDepth) {
        b.Error("", "the text nests deeper than the form does");
        return false;
    }
    const ordered_json root = ordered_json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        b.Error("", "not a JSON text");
        return false;
    }
    if (!b.Object(root, "", {"entries"}, {"format", "$schema"})) return false;
    if (root.contains("format") && !(root["format"].is_string() && root["format"] == kFormat)) {
        b.Error("format", std::string("not \"") + kFormat + "\"");
        return false;
    }
    if (!b.Array(root["entries"], "entries", CompoundCfg::kMaxEntries, false)) return false;
    std::set<std::pair<int, std::string>> seen;
    for (std::size_t i = 0; i < root["entries"].size(); ++i) {
        const ordered_json& j = root["entries"][i];
        std::string place = "entry " + std::to_string(i + 1);
        long long model = -1;
        if (j.is_object() && j.contains("model")) {
            b.SetPlace(place);
            b.Int(j["model"], "model", 0, 255, model);
        }
        const std::string family = j.is_object() && j.contains("family") && j["family"].is_string()
                                       ? j["family"].get<std::string>()
                                       : std::string("?");
        if (model >= 0) place += " (model " + std::to_string(model) + " " + family + ")";
        b.SetPlace(place);
        if (model >= 0 && !seen.insert({static_cast<int>(model), family}).second)
            b.Error("model", "model " + std::to_string(model) + " of family " + family + " given twice");
        DataFileRecords::Entry e;
        e.model = static_cast<std::uint8_t>(model < 0 ? 0 : model);
        e.record = std::make_unique<ConfigRecord>();
        BuildRecord(b, j, *e.record);
        out.entries.push_back(std::move(e));
    }
    return !b.Failed();
}

} // namespace datafilejson
