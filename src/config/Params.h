#pragma once
// The catalogue of configuration parameters: where each value lives in the modem's
// configuration files, its range and its initial value.
#include "config/ModemParam.h"

#include <array>
#include <cstdint>

// An integer on one line of a shared file.
class LineIntParam : public IntParam {
public:
    int LoadFromFiles(FileSys& fs) override { return LoadLine(fs, file_, line_); }
    int StoreToFiles(FileSys& fs) override { return StoreLine(fs, file_, line_); }
    const char* FileName() const { return file_; }
    int Line() const { return line_; }

protected:
    LineIntParam(const char* file, int line, std::int32_t minimum, std::int32_t maximum, std::int32_t initial)
        : IntParam(initial, minimum, maximum), file_(file), line_(line) {}

private:
    const char* file_;
    int line_;
};

#define QUARNEL_LINE_PARAM(Name, File, Line, Min, Max, Initial)                                              \
    class Name : public LineIntParam {                                                                       \
    public:                                                                                                  \
        Name() : LineIntParam(File, Line, Min, Max, Initial) {}                                              \
        explicit Name(ModemCfg* owner) : Name() { Bind(owner); }                                             \
        ~Name() override { Release(); }                                                                      \
    }

QUARNEL_LINE_PARAM(NetRADParam, "MX2", 1, 1, 20, 1);
QUARNEL_LINE_PARAM(AllRADParam, "MX2", 2, 1, 20, 7);
QUARNEL_LINE_PARAM(TerminalTypeParam, "MX7", 6, 0, 255, 4);
QUARNEL_LINE_PARAM(TxPowParam, "MX7", 8, 1, 20, 2);
QUARNEL_LINE_PARAM(RxTxSwTimeParam, "MX7", 9, 0, 255, 20);
QUARNEL_LINE_PARAM(FreqBandParam, "MX7", 10, 4, 5, 0);
QUARNEL_LINE_PARAM(PriorityParam, "MX7", 11, 1, 4, 1);
QUARNEL_LINE_PARAM(ChannelClassParam, "MX7", 14, 4, 5, 4);
QUARNEL_LINE_PARAM(ActDelayPowOnParam, "MX8", 1, 0, 65535, 30);
QUARNEL_LINE_PARAM(ActDelayReEstablishParam, "MX8", 2, 0, 65535, 30);
QUARNEL_LINE_PARAM(ScanTimeParam, "MX8", 4, 1, 255, 14);
QUARNEL_LINE_PARAM(TxDelayParam, "MX12", 1, 0, 50, 22);
QUARNEL_LINE_PARAM(PrevBaseChkParam, "MX17", 1, 1, 100, 10);
QUARNEL_LINE_PARAM(TxAdjParam, "MX19", 1, 0, 50, 25);

#undef QUARNEL_LINE_PARAM

// Line 5 of MX8; only ever stored (always 0), never loaded. Free only.
class MX8Tim5Param : public IntParam {
public:
    MX8Tim5Param() : IntParam(0, 0, 0) {}
    ~MX8Tim5Param() override { Release(); }
    int StoreToFiles(FileSys& fs) override { return StoreLine(fs, "MX8", 5); }
};

// One of the two output-power entries of MX17 (lines 2 and 3): a flag character, a
// comma and the value. Which entry comes first is the default operating mode.
class OutPowerParam : public IntParam {
public:
    int LoadFromFiles(FileSys& fs) override;
    int StoreToFiles(FileSys& fs) override;

protected:
    OutPowerParam(char flag, std::int32_t initial) : IntParam(initial, 1, 2000), flag_(flag) {}

private:
    char flag_;
};

class OutPowerExprParam : public OutPowerParam {
public:
    OutPowerExprParam() : OutPowerParam('0', 1000) {}
    explicit OutPowerExprParam(ModemCfg* owner) : OutPowerExprParam() { Bind(owner); }
    ~OutPowerExprParam() override { Release(); }
};

class OutPowerPwsParam : public OutPowerParam {
public:
    OutPowerPwsParam() : OutPowerParam('1', 400) {}
    explicit OutPowerPwsParam(ModemCfg* owner) : OutPowerPwsParam() { Bind(owner); }
    ~OutPowerPwsParam() override { Release(); }
};

// The modem's own RAD number, in SN10 as "F <number>". Free only.
class OwnRADParam : public IntParam {
public:
    OwnRADParam() : IntParam(100000, 100000, 16777215) {}
    ~OwnRADParam() override { Release(); }
    int LoadFromFiles(FileSys& fs) override;
    int StoreToFiles(FileSys& fs) override;
};

// Line 7 of MX7: method 1 or 2.
class WorkMethodParam : public ModemParam {
public:
    WorkMethodParam() = default;
    explicit WorkMethodParam(ModemCfg* owner) { Bind(owner); }
    ~WorkMethodParam() override { Release(); }

    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;
    virtual int Set(std::uint8_t method);
    virtual int IsInvalid(std::uint8_t method);
    std::uint8_t Method() const { return method_; }

private:
    std::uint8_t method_ = 1;
};

// The default operating mode: which output-power entry of MX17 comes first, and line 12
// of MX7.
class DefOpModeParam : public ModemParam {
public:
    DefOpModeParam() = default;
    explicit DefOpModeParam(ModemCfg* owner) { Bind(owner); }
    ~DefOpModeParam() override { Release(); }

    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;
    virtual int Set(std::uint8_t mode);
    virtual int IsInvalid(std::uint8_t mode);
    std::uint8_t Mode() const { return mode_; }

private:
    std::uint8_t mode_ = 0;
};

// KM0: "T 1" or "T 0".
class PaEnableParam : public BoolParam {
public:
    PaEnableParam() = default;
    explicit PaEnableParam(ModemCfg* owner) : BoolParam() {
        value_ = 1;
        Bind(owner);
    }
    ~PaEnableParam() override { Release(); }
    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
};

// RD01: "1" or "0".
class TxBlockParam : public BoolParam {
public:
    TxBlockParam() = default;
    explicit TxBlockParam(ModemCfg* owner) : BoolParam() {
        value_ = 1;
        Bind(owner);
    }
    ~TxBlockParam() override { Release(); }
    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
};

// MX14 as 9 raw bytes: 8 area bytes and a flag byte. `present` records whether the
// file existed when the value was loaded; a value without it deletes the file.
class AreaIDListParam : public ModemParam {
public:
    AreaIDListParam() = default;
    explicit AreaIDListParam(ModemCfg* owner) { Bind(owner); }
    ~AreaIDListParam() override { Release(); }

    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;

    std::array<std::uint8_t, 8> Areas() const { return areas_; }
    std::uint8_t Flag() const { return flag_; }
    bool Present() const { return present_ != 0; }
    void Set(const std::array<std::uint8_t, 8>& areas, std::uint8_t flag) {
        areas_ = areas;
        flag_ = flag;
        present_ = 1;
    }
    // Whether MX14 is there: a list that is not present deletes the file when stored.
    void SetPresent(bool present) { present_ = present ? 1 : 0; }

private:
    std::array<std::uint8_t, 8> areas_{};
    std::uint8_t flag_ = 1;
    std::uint8_t present_ = 0;
};

// CF01: the configuration's name, revision and identifier.
class ConfNameParam : public StringParam {
public:
    ConfNameParam() = default;
    explicit ConfNameParam(ModemCfg* owner) { Bind(owner); }
    ~ConfNameParam() override { Release(); }

    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;

    std::int32_t Revision() const { return revision_; }
    std::uint32_t Identifier() const { return identifier_; }
    void SetRevision(std::int32_t r) { revision_ = r; }
    void SetIdentifier(std::uint32_t id) { identifier_ = id; }

private:
    std::int32_t revision_ = 0;
    std::uint32_t identifier_ = 0;
};

// The modem's electronic serial number; no file and no data-file place. The
// configuration keeps it. Free only.
class ESerialNumParam : public StringParam {
public:
    ESerialNumParam() = default;
    ~ESerialNumParam() override { Release(); }
};
