#include "config/ConfigRecord.h"

#include "config/CfgFileStream.h"
#include "errors/ErrorMgr.h"

namespace {
constexpr int kReadError = 3;
constexpr int kWriteError = 5;
constexpr int kFormatError = 6;
constexpr int kNoMemory = 25;

const char* const kFamilyNames[] = {"RPx", "RKx", "RLx", "RSx", "RWx"};
constexpr int kFamilyCount = 5;
} // namespace

const char* FamilyString(int code) {
    return code >= 0 && code < kFamilyCount ? kFamilyNames[code] : "";
}

int FamilyCode(const std::string& text) {
    for (int i = 0; i < kFamilyCount; ++i)
        if (text == kFamilyNames[i]) return i;
    return -1;
}

std::vector<ConfigRecord::Item> ConfigRecord::Items() {
    return {{"NetRADParam", &netRad},
            {"PriorityParam", &priority},
            {"ActDelayPowOnParam", &actDelayPowOn},
            {"ActDelayReEstablishParam", &actDelayReEstablish},
            {"PrevBaseChkParam", &prevBaseChk},
            {"ScanTimeParam", &scanTime},
            {"ChannelClassParam", &channelClass},
            {"FreqBandParam", &freqBand},
            {"OutPowerExprParam", &outPowerExpr},
            {"OutPowerPwsParam", &outPowerPws},
            {"RxTxSwTimeParam", &rxTxSwTime},
            {"TerminalTypeParam", &terminalType},
            {"TxAdjParam", &txAdj},
            {"TxDelayParam", &txDelay},
            {"TxPowParam", &txPow},
            {"AreaIDListParam", &areaList},
            {"WorkMethodParam", &workMethod},
            {"DefOpModeParam", &defOpMode},
            {"PaEnableParam", &paEnable},
            {"TxBlockParam", &txBlock},
            {"AllRADParam", &allRad}};
}

std::vector<std::pair<const char*, IntParam*>> ConfigRecord::IntItems() {
    std::vector<std::pair<const char*, IntParam*>> out;
    for (const Item& i : Items())
        if (auto* p = dynamic_cast<IntParam*>(i.param)) out.emplace_back(i.name, p);
    return out;
}

int ConfigRecord::ReadFrom(CfgFileStream& s) {
    confName.ReadFrom(s);
    netList.ReadFrom(s);
    family.clear();
    ReadString(s, family);
    if (FamilyCode(family) < 0) {
        ReportError(kFormatError);
        return 1;
    }
    for (const Item& i : Items())
        i.param->ReadFrom(s);
    return 0;
}

void ConfigRecord::WriteTo(CfgFileStream& s) {
    confName.WriteTo(s);
    netList.WriteTo(s);
    WriteString(s, family);
    for (const Item& i : Items())
        i.param->WriteTo(s);
}

void ConfigRecord::LoadFrom(ModemRPxCfg& cfg) {
    cfg.LoadParam(confName);
    cfg.LoadParam(netList);
    for (const Item& i : Items())
        cfg.LoadParam(*i.param);
    family = FamilyString(cfg.FileFamily());
}

bool DataFileRecords::ReadFrom(CfgFileStream& s) {
    TransparentErrorMgr scope;
    entries.clear();
    short version = 0;
    s >> version;
    if (version != 3) {
        ReportError(kFormatError);
        return false;
    }
    unsigned long count = 0;
    s >> count;
    if (count > CompoundCfg::kMaxEntries) {
        ReportError(kFormatError);
        return false;
    }
    for (unsigned long i = 0; i < count; ++i) {
        Entry e;
        unsigned char model = 0;
        s >> model;
        e.model = model;
        e.record.reset(new (std::nothrow) ConfigRecord());
        if (!e.record) {
            ReportError(kNoMemory);
            return false;
        }
        const int failed = e.record->ReadFrom(s);
        entries.push_back(std::move(e));
        if (failed) break;
    }
    if (!s.good()) ReportError(kReadError);
    return scope.Error() == 0;
}

bool DataFileRecords::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(3);
    s << static_cast<unsigned long>(entries.size());
    for (Entry& e : entries) {
        s << static_cast<unsigned char>(e.model);
        e.record->WriteTo(s);
    }
    if (!s.good()) {
        ReportError(kWriteError);
        return false;
    }
    return true;
}
