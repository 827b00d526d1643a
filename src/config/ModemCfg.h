#pragma once
// A modem's configuration: its configuration files in memory, its model number and
// family code; and CompoundCfg, the content of a Norvane Data File (one configuration
// per modem model).
#include "config/Params.h"

#include <cstdint>
#include <memory>
#include <vector>

class CfgFileStream;
class FileSys;
class MemFileSys;

// Family codes.
enum : std::uint8_t {
    kFamilyRPx = 0,
    kFamilyRKx = 1,
    kFamilyRLx = 2,
    kFamilyRSx = 3,
    kFamilyRWx = 4,
    kFamilyUnknown = 11,
};

class ModemCfg {
public:
    ModemCfg();
    explicit ModemCfg(FileSys& fs);
    ModemCfg(const ModemCfg& other);
    ModemCfg& operator=(const ModemCfg& other);
    virtual ~ModemCfg();

    virtual void MergeFromDataFile(CfgFileStream& s);
    virtual void ReplaceFromDataFile(CfgFileStream& s);
    virtual void LoadParam(ModemParam& p);
    virtual void StoreParam(ModemParam& p);
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual int ReadFrom(CfgFileStream& s);
    virtual int WriteTo(CfgFileStream& s);

    MemFileSys* Files() const { return files_.get(); }
    std::uint8_t Model() const { return model_; }
    void SetModel(std::uint8_t m) { model_ = m; }
    std::uint8_t Family() const { return family_; }
    void SetFamily(std::uint8_t f) { family_ = f; }

private:
    std::unique_ptr<MemFileSys> files_;
    std::uint8_t model_ = 0;
    std::uint8_t family_ = 0;
};

class ModemRPxCfg : public ModemCfg {
public:
    ModemRPxCfg() = default;
    explicit ModemRPxCfg(FileSys& fs) : ModemCfg(fs) {}
    ModemRPxCfg(const ModemRPxCfg& other);
    ModemRPxCfg& operator=(const ModemRPxCfg& other);
    ~ModemRPxCfg() override;

    void MergeFromDataFile(CfgFileStream& s) override;
    void ReplaceFromDataFile(CfgFileStream& s) override;
    void LoadParam(ModemParam& p) override;
    void StoreParam(ModemParam& p) override;
    // The configuration record of the data file.
    int ReadFrom(CfgFileStream& s) override;
    int WriteTo(CfgFileStream& s) override;

    std::uint8_t FileFamily() const { return fileFamily_; }
    void SetFileFamily(std::uint8_t f) { fileFamily_ = f; }
    const char* SerialNumber() const { return serialNumber_.Text(); }

private:
    // Reads the data file's entry for this model and family into d; false (the error
    // reported) when it fails.
    bool TakeEntry(CfgFileStream& s, ModemRPxCfg& d);
    // Copies every class of the record except the network list and the RAD numbers from d.
    void CopyParamsFrom(ModemRPxCfg& d);

    std::uint8_t fileFamily_ = 0;
    ESerialNumParam serialNumber_;
};

class CompoundCfg {
public:
    static constexpr std::uint32_t kMaxEntries = 100;

    CompoundCfg() = default;
    ~CompoundCfg();
    CompoundCfg(const CompoundCfg&) = delete;
    CompoundCfg& operator=(const CompoundCfg&) = delete;

    // The entry for a model and family (0: out's model, 11: out's family) is assigned
    // to out; error 24 when there is none.
    void Select(ModemCfg& out, std::uint8_t model = 0, std::uint8_t family = kFamilyUnknown) const;
    // Replaces the entry of the same model (the key stays) or appends a copy.
    void Put(const ModemCfg& cfg, std::uint8_t model = 0, std::uint8_t family = kFamilyUnknown);
    void ReadFrom(CfgFileStream& s);
    void WriteTo(CfgFileStream& s);

    std::uint32_t Count() const { return static_cast<std::uint32_t>(entries_.size()); }
    // Key i: byte 0 the family code, byte 1 the model number.
    std::uint8_t KeyFamily(std::uint32_t i) const { return keys_.at(i)[0]; }
    std::uint8_t KeyModel(std::uint32_t i) const { return keys_.at(i)[1]; }
    ModemRPxCfg& Entry(std::uint32_t i) { return *entries_.at(i); }
    void Clear();

private:
    std::vector<std::array<std::uint8_t, 2>> keys_;
    std::vector<std::unique_ptr<ModemRPxCfg>> entries_;
};

CfgFileStream& operator<<(CfgFileStream& s, CompoundCfg& c);
CfgFileStream& operator>>(CfgFileStream& s, CompoundCfg& c);
