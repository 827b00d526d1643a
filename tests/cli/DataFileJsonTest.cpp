// The readable form of a data file: every data file the program or the samples make
// goes through export and build byte for byte; a value changed in the form changes
// exactly that parameter; every rule of build has a case whose error names the
// place; text from outside never crashes it.
#include "BuildDir.h"
#include "DataFileJson.h"

#include "config/CfgFileStream.h"
#include "config/ConfigDiff.h"
#include "config/ConfigRecord.h"
#include "config/ModemCfg.h"
#include "errors/ErrorMgr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace {

using nlohmann::ordered_json;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Export, dump, build, write: the bytes of the data file that comes out.
std::string RoundTrip(const std::string& bytes, std::string* jsonText = nullptr) {
    ErrorMgr em;
    CfgFileStream in(bytes);
    DataFileRecords records;
    EXPECT_TRUE(records.ReadFrom(in)) << "error " << em.Error();
    const std::string text = datafilejson::ExportText(records);
    EXPECT_EQ(ordered_json::parse(text), datafilejson::Export(records)) << "the text for people is the form";
    if (jsonText) *jsonText = text;
    DataFileRecords built;
    std::vector<std::string> errors;
    EXPECT_TRUE(datafilejson::Build(text, built, errors)) << (errors.empty() ? "" : errors[0]);
    CfgFileStream out;
    EXPECT_TRUE(built.WriteTo(out));
    return out.Bytes();
}

// A data file of `entries` configurations written by the program, each with its own
// values in every parameter class and a network list of `networks(i)` entries.
std::string Generated(int entries, const std::function<int(int)>& networks, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
    CompoundCfg c;
    for (int i = 0; i < entries; ++i) {
        ModemRPxCfg cfg;
        cfg.SetModel(static_cast<std::uint8_t>(1 + i % 200));
        cfg.SetFamily(static_cast<std::uint8_t>(i / 200 + i % 5));
        ConfNameParam name;
        name.Set(("entry " + std::to_string(i)).c_str());
        name.SetRevision(static_cast<std::int32_t>(pick(0, 99)));
        name.SetIdentifier(static_cast<std::uint32_t>(pick(0, 0x7fffffff)));
        cfg.StoreParam(name);
        NetIDListParam list;
        for (int n = 0; n < networks(i); ++n) {
            NetID id;
            id.Set(n % 3 ? ("net" + std::to_string(n)).c_str() : "", pick(0, 65535), n % 2 ? "x,y" : "");
            id.SetLevels(pick(0, 255), pick(0, 255), pick(0, 50));
            for (int k = pick(0, 4); k > 0; --k)
                id.AddPairA(pick(0, 9999), pick(0, 9999));
            for (int k = pick(0, 2); k > 0; --k)
                id.AddPairB(pick(0, 9999), pick(0, 9999));
            NetID::OrderTable order{};
            for (int k = 0; k < 30; ++k)
                order[k] = static_cast<std::int16_t>((k + n) % 30);
            id.SetOrder(order);
            list.Add(id);
        }
        cfg.StoreParam(list);
        ConfigRecord r;
        for (auto& [label, p] : r.IntItems()) {
            p->Set(pick(p->Minimum(), p->Maximum()));
            cfg.StoreParam(*p);
        }
        r.paEnable.Set(static_cast<int>(pick(0, 1)));
        r.txBlock.Set(static_cast<int>(pick(0, 1)));
        r.workMethod.Set(static_cast<std::uint8_t>(pick(1, 2)));
        r.defOpMode.Set(static_cast<std::uint8_t>(pick(0, 1)));
        r.areaList.Set({1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(pick(0, 255))},
                       static_cast<std::uint8_t>(pick(0, 1)));
        for (ModemParam* p : {static_cast<ModemParam*>(&r.paEnable), static_cast<ModemParam*>(&r.txBlock),
                              static_cast<ModemParam*>(&r.workMethod), static_cast<ModemParam*>(&r.defOpMode),
                              static_cast<ModemParam*>(&r.areaList)})
            cfg.StoreParam(*p);
        c.Put(cfg, cfg.Model(), cfg.Family());
    }
    CfgFileStream out;
    c.WriteTo(out);
    return out.Bytes();
}

TEST(DataFileJson, SampleFilesGoThroughExportAndBuildByteForByte) {
    std::vector<std::string> files = {quarneltest::DataDir() + "/sample.rcf"};
    for (const char* f : {"empty.rcf", "one_entry_rkx50.rcf", "sample_all_models.rcf"})
        files.push_back(std::string(QUARNEL_SOURCE_DIR) + "/fuzz/corpus/fuzz_config_datafile/" + f);
    for (const std::string& f : files) {
        const std::string bytes = Slurp(f);
        ASSERT_FALSE(bytes.empty()) << f;
        EXPECT_EQ(RoundTrip(bytes), bytes) << f;
    }
}

TEST(DataFileJson, GeneratedFilesOfEveryShapeGoThroughByteForByte) {
    struct Case {
        const char* what;
        int entries;
        std::function<int(int)> networks;
    };
    const std::vector<Case> cases = {
        {"one entry, no network", 1, [](int) { return 0; }},
        {"one entry, a full list", 1, [](int) { return datafilejson::kMaxNetworks; }},
        {"100 entries, lists from empty to long", 100, [](int i) { return i % 12; }},
    };
    for (const Case& c : cases) {
        const std::uint32_t seed = std::random_device{}();
        const std::string bytes = Generated(c.entries, c.networks, seed);
        EXPECT_EQ(RoundTrip(bytes), bytes) << c.what << " (seed " << seed << ")";
    }
}

TEST(DataFileJson, AValueChangedInTheFormChangesThatParameterOnly) {
    const std::string bytes = Slurp(quarneltest::DataDir() + "/sample.rcf");
    std::string text;
    RoundTrip(bytes, &text);
    ordered_json form = ordered_json::parse(text);
    form["entries"][1]["ScanTimeParam"] = 99;
    DataFileRecords built;
    std::vector<std::string> errors;
    ASSERT_TRUE(datafilejson::Build(form.dump(), built, errors));
    CfgFileStream out;
    ASSERT_TRUE(built.WriteTo(out));

    ErrorMgr em;
    CompoundCfg before, after;
    CfgFileStream a(bytes), b(out.Bytes());
    before.ReadFrom(a);
    after.ReadFrom(b);
    ASSERT_EQ(em.Error(), 0);
    ASSERT_EQ(before.Count(), after.Count());
    for (std::uint32_t i = 0; i < before.Count(); ++i) {
        const ConfigDiff d = DiffConfigs(before.Entry(i), after.Entry(i));
        if (i != 1) {
            EXPECT_EQ(d.Count(true), 0u) << "entry " << i;
            continue;
        }
        ASSERT_EQ(d.Count(true), 1u);
        EXPECT_EQ(d.params[0].name, "ScanTimeParam");
        EXPECT_EQ(d.params[0].b, "99");
    }
}

TEST(DataFileJson, EachRuleOfBuildNamesTheEntryAndTheParameter) {
    const std::string bytes = Slurp(quarneltest::DataDir() + "/sample.rcf");
    std::string text;
    RoundTrip(bytes, &text);
    const ordered_json good = ordered_json::parse(text);
    struct Case {
        const char* rule;
        std::function<void(ordered_json&)> change;
        const char* error; // the start of the first error
    };
    const std::vector<Case> cases = {
        {"out of range", [](ordered_json& f) { f["entries"][0]["ScanTimeParam"] = 256; },
         "entry 1 (model 50 RKx): ScanTimeParam: out of range: 256 is not in 1..255"},
        {"out of range below", [](ordered_json& f) { f["entries"][2]["PriorityParam"] = 0; },
         "entry 3 (model 70 RKx): PriorityParam: out of range"},
        {"wrong type", [](ordered_json& f) { f["entries"][0]["TxPowParam"] = "5"; },
         "entry 1 (model 50 RKx): TxPowParam: wrong type: a whole number is needed, not string"},
        {"wrong type of a flag", [](ordered_json& f) { f["entries"][0]["PaEnableParam"] = 1; },
         "entry 1 (model 50 RKx): PaEnableParam: wrong type"},
        {"unknown parameter", [](ordered_json& f) { f["entries"][3]["ScanTime"] = 14; },
         "entry 4 (model 90 RKx): ScanTime: unknown parameter"},
        {"missing parameter", [](ordered_json& f) { f["entries"][0].erase("TxDelayParam"); },
         "entry 1 (model 50 RKx): TxDelayParam: missing"},
        {"model given twice", [](ordered_json& f) { f["entries"][1]["model"] = 50; },
         "entry 2 (model 50 RKx): model: model 50 of family RKx given twice"},
        {"a list too long",
         [](ordered_json& f) {
             auto& pairs = f["entries"][0]["NetIDListParam"][0]["pairs_a"];
             while (pairs.size() <= 300)
                 pairs.push_back({1, 2});
         },
         "entry 1 (model 50 RKx): NetIDListParam[0].pairs_a: list too long: 301 elements, at most 300"},
        {"a list too short", [](ordered_json& f) { f["entries"][0]["NetIDListParam"][1]["order"].erase(0); },
         "entry 1 (model 50 RKx): NetIDListParam[1].order: wrong list length: 29 elements, exactly 30 needed"},
        {"order not a permutation", [](ordered_json& f) { f["entries"][0]["NetIDListParam"][0]["order"][0] = 8; },
         "entry 1 (model 50 RKx): NetIDListParam[0].order: not a permutation"},
        {"name too long", [](ordered_json& f) { f["entries"][0]["NetIDListParam"][0]["name"] = std::string(55, 'n'); },
         "entry 1 (model 50 RKx): NetIDListParam[0].name: list too long: 55 characters, at most 54"},
        {"pair of five digits", [](ordered_json& f) { f["entries"][0]["NetIDListParam"][0]["pairs_b"][0][1] = 12345; },
         "entry 1 (model 50 RKx): NetIDListParam[0].pairs_b[0][1]: out of range"},
        {"unknown family", [](ordered_json& f) { f["entries"][0]["family"] = "RZx"; },
         "entry 1 (model 50 RZx): family: not one of"},
        {"area flag", [](ordered_json& f) { f["entries"][0]["AreaIDListParam"]["flag"] = 2; },
         "entry 1 (model 50 RKx): AreaIDListParam.flag: out of range"},
        {"too many entries",
         [](ordered_json& f) {
             while (f["entries"].size() <= 100)
                 f["entries"].push_back(f["entries"][0]);
         },
         "entries: list too long: 101 elements, at most 100"},
    };
    for (const Case& c : cases) {
        ordered_json form = good;
        c.change(form);
        DataFileRecords built;
        std::vector<std::string> errors;
        EXPECT_FALSE(datafilejson::Build(form.dump(), built, errors)) << c.rule;
        ASSERT_FALSE(errors.empty()) << c.rule;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.rule << ": " << errors[0];
    }
}

TEST(DataFileJson, TextFromOutsideIsRefusedWithoutHarm) {
    const std::vector<std::string> texts = {
        "", "{", "[]", "null", "{\"entries\":{}}", std::string(100000, '['), "{\"entries\":[" + std::string(50, '[') + "]}",
        "{\"entries\":[{\"model\":1e300}]}", "{\"entries\":[{\"model\":18446744073709551615}]}",
        "{\"entries\":[],\"format\":\"other\"}",
    };
    for (const std::string& t : texts) {
        DataFileRecords built;
        std::vector<std::string> errors;
        EXPECT_FALSE(datafilejson::Build(t, built, errors)) << t.substr(0, 40);
        EXPECT_FALSE(errors.empty());
        EXPECT_LE(errors.size(), datafilejson::kMaxErrors + 1);
    }
    DataFileRecords empty;
    std::vector<std::string> errors;
    EXPECT_TRUE(datafilejson::Build("{\"entries\":[]}", empty, errors));
}

} // namespace
