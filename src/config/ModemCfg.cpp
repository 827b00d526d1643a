#include "config/ModemCfg.h"

#include "config/CfgFileStream.h"
#include "config/ConfigRecord.h"
#include "config/NetIDListParam.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <new>
#include <string>
#include <typeinfo>

namespace {
constexpr int kReadError = 3;
constexpr int kWriteError = 5;
constexpr int kFormatError = 6;
constexpr int kNotInFile = 24;
constexpr int kNoMemory = 25;


// A null result is possible, so a configuration can exist without files; LoadParam and StoreParam
// then do nothing.
std::unique_ptr<MemFileSys> NewFiles() {
    std::unique_ptr<MemFileSys> fs(new (std::nothrow) MemFileSys());
    if (!fs) ReportError(kNoMemory);
    return fs;
}

// A source without files gives null and no error.
std::unique_ptr<MemFileSys> CopyFiles(MemFileSys* from) {
    if (!from) return nullptr;
    std::unique_ptr<MemFileSys> fs(new (std::nothrow) MemFileSys(*from));
    if (!fs) ReportError(kNoMemory);
    return fs;
}

bool IsESerialNum(const ModemParam& p) {
    // Compares the exact class, which the casts in LoadParam and StoreParam rely on; a class
    // derived from ESerialNumParam would take the path through the files.
    return typeid(p) == typeid(ESerialNumParam);
}
} // namespace

// --- ModemCfg ---

ModemCfg::ModemCfg() : files_(NewFiles()) {}

ModemCfg::ModemCfg(FileSys& fs) {
    files_.reset(new (std::nothrow) MemFileSys(fs));
    if (!files_) ReportError(kNoMemory);
}

ModemCfg::ModemCfg(const ModemCfg& other)
    : files_(CopyFiles(other.files_.get())), model_(other.model_), family_(other.family_) {}

ModemCfg& ModemCfg::operator=(const ModemCfg& other) {
    if (this == &other) return *this;
    // A source without files leaves the files here in place and passes on only its model and
    // family.
    if (other.files_) {
        // Freed before copying, so the old and new sets are not held together. If the copy cannot
        // be allocated, this configuration is left without files.
        files_.reset();
        files_ = CopyFiles(other.files_.get());
    }
    model_ = other.model_;
    family_ = other.family_;
    return *this;
}

ModemCfg::~ModemCfg() = default;

// The base class has no record format: these do nothing, and the two stream methods below return
// 1, the value that means failure in ModemRPxCfg.
void ModemCfg::MergeFromDataFile(CfgFileStream&) {}
void ModemCfg::ReplaceFromDataFile(CfgFileStream&) {}
void ModemCfg::LoadParam(ModemParam&) {}
void ModemCfg::StoreParam(ModemParam&) {}
int ModemCfg::ReadFrom(CfgFileStream&) {
    return 1;
}
int ModemCfg::WriteTo(CfgFileStream&) {
    return 1;
}

// --- ModemRPxCfg ---

ModemRPxCfg::ModemRPxCfg(const ModemRPxCfg& other) : ModemCfg(other), fileFamily_(other.fileFamily_) {
    // The serial number is a member and not part of the files, so the base copy does not bring it
    // along.
    serialNumber_.Set(other.serialNumber_.Text());
}

ModemRPxCfg& ModemRPxCfg::operator=(const ModemRPxCfg& other) {
    if (this == &other) return *this;
    ModemCfg::operator=(other);
    fileFamily_ = other.fileFamily_;
    serialNumber_.Set(other.serialNumber_.Text());
    return *this;
}

ModemRPxCfg::~ModemRPxCfg() = default;

void ModemRPxCfg::LoadParam(ModemParam& p) {
    if (!Files()) return;
    // The serial number is exchanged with the member, here and in StoreParam; other parameters
    // know their own place in the files.
    if (IsESerialNum(p))
        static_cast<ESerialNumParam&>(p).Set(serialNumber_.Text());
    else
        p.LoadFromFiles(*Files());
}

void ModemRPxCfg::StoreParam(ModemParam& p) {
    if (!Files()) return;
    if (IsESerialNum(p))
        serialNumber_.Set(static_cast<ESerialNumParam&>(p).Text());
    else
        p.StoreToFiles(*Files());
}

int ModemRPxCfg::WriteTo(CfgFileStream& s) {
    ConfigRecord record;
    record.LoadFrom(*this);
    record.WriteTo(s);
    return 0;
}

int ModemRPxCfg::ReadFrom(CfgFileStream& s) {
    // Bound parameters give their values to this configuration's files when they go out
    // of scope, in the reverse order of their declaration. The network list is declared
    // last so that it is stored first: storing a list with a new home network clears
    // the volume-B files, and the area list (MX14) read here must survive that.
    NetRADParam netRad(this);
    PriorityParam priority(this);
    ActDelayPowOnParam actDelayPowOn(this);
    ActDelayReEstablishParam actDelayReEstablish(this);
    PrevBaseChkParam prevBaseChk(this);
    ScanTimeParam scanTime(this);
    ChannelClassParam channelClass(this);
    FreqBandParam freqBand(this);
    OutPowerExprParam outPowerExpr(this);
    OutPowerPwsParam outPowerPws(this);
    RxTxSwTimeParam rxTxSwTime(this);
    TerminalTypeParam terminalType(this);
    TxAdjParam txAdj(this);
    TxDelayParam txDelay(this);
    TxPowParam txPow(this);
    AreaIDListParam areaList(this);
    WorkMethodParam workMethod(this);
    DefOpModeParam defOpMode(this);
    PaEnableParam paEnable(this);
    TxBlockParam txBlock(this);
    ConfNameParam confName(this);
    AllRADParam allRad(this);
    NetIDListParam netList(this);

    confName.ReadFrom(s);
    netList.ReadFrom(s);
    std::string family;
    ReadString(s, family);
    const int code = FamilyCode(family);
    if (code < 0) {
        ReportError(kFormatError);
        return 1;
    }
    fileFamily_ = static_cast<std::uint8_t>(code);
    ModemParam* records[] = {&netRad,       &priority,    &actDelayPowOn, &actDelayReEstablish,
                             &prevBaseChk,  &scanTime,    &channelClass,  &freqBand,
                             &outPowerExpr, &outPowerPws, &rxTxSwTime,    &terminalType,
                             &txAdj,        &txDelay,     &txPow,         &areaList,
                             &workMethod,   &defOpMode,   &paEnable,      &txBlock,
                             &allRad};
    for (ModemParam* p : records)
        p->ReadFrom(s);
    return 0;
}

bool ModemRPxCfg::TakeEntry(CfgFileStream& s, ModemRPxCfg& d) {
    // ReadFrom and Select return no status, so success is judged by the error held here
    // afterwards. It must be constructed before both calls.
    TransparentErrorMgr scope;
    CompoundCfg c;
    c.ReadFrom(s);
    // The key comes from this configuration, because the scratch d is new and its own model and
    // family are still 0.
    c.Select(d, Model(), Family());
    return scope.Error() == 0;
}

void ModemRPxCfg::CopyParamsFrom(ModemRPxCfg& d) {
    // Binding to d loads the value from d, and StoreParam then puts it into this configuration. On
    // release the value also goes back to d, which is a throwaway copy in both callers.
    PriorityParam priority(&d);
    StoreParam(priority);
    ActDelayPowOnParam actDelayPowOn(&d);
    StoreParam(actDelayPowOn);
    ActDelayReEstablishParam actDelayReEstablish(&d);
    StoreParam(actDelayReEstablish);
    PrevBaseChkParam prevBaseChk(&d);
    StoreParam(prevBaseChk);
    ScanTimeParam scanTime(&d);
    StoreParam(scanTime);
    ChannelClassParam channelClass(&d);
    StoreParam(channelClass);
    FreqBandParam freqBand(&d);
    StoreParam(freqBand);
    OutPowerExprParam outPowerExpr(&d);
    StoreParam(outPowerExpr);
    OutPowerPwsParam outPowerPws(&d);
    StoreParam(outPowerPws);
    RxTxSwTimeParam rxTxSwTime(&d);
    StoreParam(rxTxSwTime);
    TerminalTypeParam terminalType(&d);
    StoreParam(terminalType);
    TxAdjParam txAdj(&d);
    StoreParam(txAdj);
    TxDelayParam txDelay(&d);
    StoreParam(txDelay);
    TxPowParam txPow(&d);
    StoreParam(txPow);
    // The area list has to be stored after the network list, since a new home network clears the
    // volume-B files. Both callers therefore store the network list before calling this method.
    AreaIDListParam areaList(&d);
    StoreParam(areaList);
    WorkMethodParam workMethod(&d);
    StoreParam(workMethod);
    DefOpModeParam defOpMode(&d);
    StoreParam(defOpMode);
    PaEnableParam paEnable(&d);
    StoreParam(paEnable);
    TxBlockParam txBlock(&d);
    StoreParam(txBlock);
    ConfNameParam confName(&d);
    StoreParam(confName);
}

void ModemRPxCfg::ReplaceFromDataFile(CfgFileStream& s) {
    ModemRPxCfg d;
    // On failure this configuration is still unchanged, as the entry was read into d only.
    if (!TakeEntry(s, d)) return;
    {
        NetIDListParam list(&d);
        StoreParam(list);
    }
    CopyParamsFrom(d);
}

// Updates the networks this configuration already has, in their present order; networks found only
// in the data file are not added. With own numbers 5 and 7 and file numbers 7 and 9, the result
// still lists 5 and 7, and 7 is refreshed if the names allow it.
void ModemRPxCfg::MergeFromDataFile(CfgFileStream& s) {
    ModemRPxCfg d;
    if (!TakeEntry(s, d)) return;
    {
        NetIDListParam own(this);
        NetIDListParam theirs(&d);
        for (int i = 0; i < own.Count(); ++i) {
            // Refers into own, so the assignment below changes the list that is stored when own is
            // released.
            NetID& a = own.Item(i);
            for (int j = 0; j < theirs.Count(); ++j) {
                const NetID& b = theirs.Item(j);
                // Equal numbers are not enough: two different names keep the networks apart, while
                // a missing name on either side matches. The first match wins.
                if (b.Number() == a.Number() &&
                    (b.Name() == a.Name() || a.Name().empty() || b.Name().empty())) {
                    a = b;
                    break;
                }
            }
        }
    } // d's list is given back first, then this configuration's merged list
    CopyParamsFrom(d);
}

// --- CompoundCfg ---

CompoundCfg::~CompoundCfg() = default;

// keys_[i] describes entries_[i], so the two lists must change together.
void CompoundCfg::Clear() {
    entries_.clear();
    keys_.clear();
}

void CompoundCfg::Select(ModemCfg& out, std::uint8_t model, std::uint8_t family) const {
    if (model == 0) model = out.Model();
    if (family == kFamilyUnknown) family = out.Family();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Both parts of the key must match, and the first such entry is taken.
        if (keys_[i][0] != family || keys_[i][1] != model) continue;
        // Assigning as ModemRPxCfg also brings the serial number and file family; assigning
        // through the base brings only files, model and family.
        if (auto* rpx = dynamic_cast<ModemRPxCfg*>(&out))
            *rpx = *entries_[i];
        else
            out = *entries_[i];
        // Put may file a configuration under a key that differs from its own model and family, so
        // the key's values are set after the assignment.
        out.SetModel(model);
        out.SetFamily(family);
        return;
    }
    // out has not been changed when no entry matches.
    ReportError(kNotInFile);
}

void CompoundCfg::Put(const ModemCfg& cfg, std::uint8_t model, std::uint8_t family) {
    if (model == 0) model = cfg.Model();
    if (family == kFamilyUnknown) family = cfg.Family();
    const auto* rpx = dynamic_cast<const ModemRPxCfg*>(&cfg);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // The family plays no part here, unlike in Select: with a key of family 0 and model 5,
        // putting model 5 as family 1 replaces the content under family 0.
        if (keys_[i][1] != model) continue;
        // A plain ModemCfg carries no serial number or file family, so the base assignment leaves
        // the entry's own in place.
        if (rpx)
            *entries_[i] = *rpx;
        else
            static_cast<ModemCfg&>(*entries_[i]) = cfg;
        return;
    }
    try {
        std::unique_ptr<ModemRPxCfg> copy;
        if (rpx) {
            copy = std::make_unique<ModemRPxCfg>(*rpx);
        } else {
            copy = std::make_unique<ModemRPxCfg>();
            static_cast<ModemCfg&>(*copy) = cfg;
        }
        // Both reservations come before the first push_back, so running out of memory cannot leave
        // a key without its entry.
        keys_.reserve(keys_.size() + 1);
        entries_.reserve(entries_.size() + 1);
        keys_.push_back({family, model});
        entries_.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
    }
}

void CompoundCfg::ReadFrom(CfgFileStream& s) {
    Clear();
    // A file that could not be opened (or a stream already failed) is a read error.
    if (!s.good()) {
        ReportError(kReadError);
        return;
    }
    short version = 0;
    s >> version;
    // This is the version of the whole file; the parameter records inside have their own version,
    // 1. An empty file reads as version 0 and ends here.
    if (version != 3) {
        ReportError(kFormatError);
        return;
    }
    unsigned long count = 0;
    s >> count;
    // Checked before memory is reserved, so a damaged count cannot request a huge block. 100 is
    // accepted; 101 is reported and treated as no entries.
    if (count > kMaxEntries) {
        ReportError(kFormatError);
        count = 0;
    }
    try {
        keys_.reserve(count);
        entries_.reserve(count);
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
        return;
    }
    for (unsigned long i = 0; i < count; ++i) {
        std::uint8_t model = 0;
        s >> model;
        std::unique_ptr<ModemRPxCfg> entry(new (std::nothrow) ModemRPxCfg());
        // An entry can be allocated and still lack its files, in which case it could not keep what
        // it reads.
        if (!entry || !entry->Files()) {
            ReportError(kNoMemory);
            break;
        }
        entry->ReadFrom(s);
        // The family is known only once the record has been read, so the key is built after
        // ReadFrom.
        entry->SetModel(model);
        entry->SetFamily(entry->FileFamily());
        keys_.push_back({entry->FileFamily(), model});
        entries_.push_back(std::move(entry));
    }
    // Reads past the end give zeros without a report, so this catches truncation that no format
    // check noticed.
    if (!s.good()) ReportError(kReadError);
}

void CompoundCfg::WriteTo(CfgFileStream& s) {
    s << static_cast<short>(3);
    s << static_cast<unsigned long>(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        s << keys_[i][1];
        // The record takes its family name from the entry, so the key's family is copied there
        // first. Writing therefore changes the entries.
        entries_[i]->SetFileFamily(keys_[i][0]);
        entries_[i]->WriteTo(s);
    }
    // Buffered bytes must go out before the test, or a late write failure would be missed.
    s.Flush();
    if (!s.good()) ReportError(kWriteError);
}

CfgFileStream& operator<<(CfgFileStream& s, CompoundCfg& c) {
    c.WriteTo(s);
    return s;
}

CfgFileStream& operator>>(CfgFileStream& s, CompoundCfg& c) {
    c.ReadFrom(s);
    return s;
}
