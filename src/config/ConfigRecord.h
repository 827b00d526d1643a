#pragma once
// One configuration record of a Norvane Data File held in free parameters: the
// configuration name, the network list, the family string and the 21 parameter
// records, in the order the file carries them. A record read from a stream and
// written again gives the same bytes (nothing passes through configuration files);
// a record loaded from a configuration holds what that configuration's files say.
// The data file's readable form, the comparison of configurations and the data-file
// record of ModemRPxCfg all go through here.
#include "config/ModemCfg.h"
#include "config/NetIDListParam.h"
#include "config/Params.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CfgFileStream;

// The family string of a family code ("RKx"); "" for a code without one.
const char* FamilyString(int code);
// The family code of a family string; -1 for a string that names none.
int FamilyCode(const std::string& text);

class ConfigRecord {
public:
    ConfigRecord() = default;
    ConfigRecord(const ConfigRecord&) = delete;
    ConfigRecord& operator=(const ConfigRecord&) = delete;

    // A parameter record after the family string, under its catalogue name.
    struct Item {
        const char* name;
        ModemParam* param;
    };
    // The 21 records after the family string, in file order.
    std::vector<Item> Items();
    // The integer records among them (every Item whose param is an IntParam).
    std::vector<std::pair<const char*, IntParam*>> IntItems();

    // Reads one record. 1 (error 6 reported) for a family string that is none of the
    // five; a parameter that fails reports its own error and the rest is read on.
    int ReadFrom(CfgFileStream& s);
    void WriteTo(CfgFileStream& s);
    // Every parameter as the configuration's files give it (missing files or lines:
    // the class's initial value); the family string from cfg's fileFamily.
    void LoadFrom(ModemRPxCfg& cfg);

    ConfNameParam confName;
    NetIDListParam netList;
    std::string family; // the family string, as the record holds it
    NetRADParam netRad;
    PriorityParam priority;
    ActDelayPowOnParam actDelayPowOn;
    ActDelayReEstablishParam actDelayReEstablish;
    PrevBaseChkParam prevBaseChk;
    ScanTimeParam scanTime;
    ChannelClassParam channelClass;
    FreqBandParam freqBand;
    OutPowerExprParam outPowerExpr;
    OutPowerPwsParam outPowerPws;
    RxTxSwTimeParam rxTxSwTime;
    TerminalTypeParam terminalType;
    TxAdjParam txAdj;
    TxDelayParam txDelay;
    TxPowParam txPow;
    AreaIDListParam areaList;
    WorkMethodParam workMethod;
    DefOpModeParam defOpMode;
    PaEnableParam paEnable;
    TxBlockParam txBlock;
    AllRADParam allRad;
};

// A whole data file as records: version 3, the entries with their model bytes.
struct DataFileRecords {
    struct Entry {
        std::uint8_t model = 0;
        std::unique_ptr<ConfigRecord> record;
    };
    std::vector<Entry> entries;

    // Reads a whole data file; errors are reported as CompoundCfg reports them (6 for
    // the version, the count or a record, 3 for a stream that failed). False when
    // anything was reported (the entries read so far stay).
    bool ReadFrom(CfgFileStream& s);
    // Writes version, count and entries; false (error 5) when the stream failed.
    bool WriteTo(CfgFileStream& s);
};
