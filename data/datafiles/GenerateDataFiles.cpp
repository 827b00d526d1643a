// Writes the sample installation data of the configuration model:
//   sample.rcf       a Norvane Data File with one entry per model (50, 60, 70, 90) and
//                    family (RPx, RKx, RLx, RSx, RWx), each with a network list
//   sample_volA.bin  volume A (4096 bytes) of the RKx 50 sample configuration, packed flat
//   sample_volB.bin  volume B (3072 bytes) of the same configuration
// Usage: quarnel_gen_datafiles <output folder>
// The values are our own synthetic settings, chosen to look like a working set-up.
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/NetIDListParam.h"
#include "config/VolumeA.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Sample {
    std::uint8_t model;
    std::uint8_t family;
};

const char* FamilyName(std::uint8_t f) {
    static const char* names[] = {"RPx", "RKx", "RLx", "RSx", "RWx"};
    return f < 5 ? names[f] : "?";
}

// Fills a configuration's files with the settings of one model and family, through the
// parameter classes (so every file has exactly the shape the modem expects).
void FillSample(ModemRPxCfg& cfg, const Sample& s) {
    const int m = s.model;  // 50, 60, 70, 90
    const int f = s.family; // 0-4
    const int step = (m - 50) / 10;

    ConfNameParam name;
    name.Set(
        (std::string("Norvane ") + FamilyName(s.family) + " " + std::to_string(m) + " standard").c_str());
    name.SetRevision(3 + step);
    name.SetIdentifier(0x4E560000u + static_cast<std::uint32_t>(m * 16 + f));
    cfg.StoreParam(name);

    NetIDListParam nets;
    NetID home;
    home.Set("Norvane Home", 0x1A20 + f, "1000");
    home.SetLevels(200 - 10 * step, 3, 5 + f);
    for (int i = 0; i < 6; ++i)
        home.AddPairA(4100 + 25 * i + f, 4200 + 25 * i + f);
    for (int i = 0; i < 3; ++i)
        home.AddPairB(3000 + 40 * i, 3010 + 40 * i);
    NetID::OrderTable order{};
    for (int i = 0; i < NetID::kOrderSize; ++i)
        order[i] = static_cast<std::int16_t>((i * 7 + f) % 30);
    home.SetOrder(order);
    nets.Add(home);
    NetID roam;
    roam.Set("Norvane Roam", 0x2B40 + step, "");
    roam.SetLevels(180, 4, 10);
    roam.AddPairA(5100, 5150);
    roam.AddPairA(5200, 5250);
    nets.Add(roam);
    if (m >= 70) {
        NetID service;
        service.Set("", 0x0F0F, "svc");
        service.AddPairA(600, 601);
        nets.Add(service);
    }
    cfg.StoreParam(nets);

    auto storeInt = [&](IntParam&& p, long v) {
        p.Set(v);
        cfg.StoreParam(p);
    };
    storeInt(NetRADParam(), 1 + f);
    storeInt(AllRADParam(), 7 + step);
    storeInt(TerminalTypeParam(), 4 + f);
    storeInt(TxPowParam(), 2 + step * 3);
    storeInt(RxTxSwTimeParam(), 20 + step);
    storeInt(FreqBandParam(), m >= 70 ? 5 : 4);
    storeInt(PriorityParam(), 1 + (f % 4));
    storeInt(ChannelClassParam(), m == 90 ? 5 : 4);
    storeInt(ActDelayPowOnParam(), 30 + 5 * step);
    storeInt(ActDelayReEstablishParam(), 30 + 10 * step);
    storeInt(ScanTimeParam(), 14 + step);
    storeInt(TxDelayParam(), 22 + f);
    storeInt(PrevBaseChkParam(), 10 + 5 * step);
    storeInt(TxAdjParam(), 25 - f);

    DefOpModeParam mode;
    mode.Set(f == 3 ? 1 : 0);
    cfg.StoreParam(mode);
    storeInt(OutPowerExprParam(), 1000 + 100 * step);
    storeInt(OutPowerPwsParam(), 400 + 50 * f);

    WorkMethodParam method;
    method.Set(m == 90 ? 2 : 1);
    cfg.StoreParam(method);

    PaEnableParam pa;
    pa.Set(f != 2);
    cfg.StoreParam(pa);
    TxBlockParam block;
    block.Set(0);
    cfg.StoreParam(block);

    AreaIDListParam areas;
    areas.Set({static_cast<std::uint8_t>(m), 11, 12, static_cast<std::uint8_t>(20 + f), 0, 0, 0, 0},
              f == 4 ? 0 : 1);
    cfg.StoreParam(areas);
}

bool WriteBytes(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    ErrorMgr mgr;

    // The data file: several families may share a model number, so the entries are
    // written one by one with their (family, model) keys.
    std::vector<Sample> samples;
    for (std::uint8_t family : {1, 2, 4, 3, 0})
        for (std::uint8_t model : {50, 60, 70, 90})
            samples.push_back({model, family});
    const std::string rcf = dir + "/sample.rcf";
    {
        CfgFileStream out(rcf.c_str(), CfgFileStream::ForWriting);
        if (!out.good()) {
            std::fprintf(stderr, "cannot write %s\n", rcf.c_str());
            return 1;
        }
        out << static_cast<short>(3);
        out << static_cast<unsigned long>(samples.size());
        for (const Sample& s : samples) {
            ModemRPxCfg cfg;
            cfg.SetModel(s.model);
            cfg.SetFamily(s.family);
            FillSample(cfg, s);
            cfg.SetFileFamily(s.family);
            out << s.model;
            cfg.WriteTo(out);
        }
        if (!out.good() || mgr.Error() != 0) {
            std::fprintf(stderr, "writing %s failed (error %d)\n", rcf.c_str(), mgr.Error());
            return 1;
        }
    }

    // One modem's configuration as it sits in the modem: the RKx 50 entry taken from the
    // data file, with the modem's own RAD number and MX8 line 5.
    ModemRPxCfg modem;
    modem.SetModel(50);
    modem.SetFamily(kFamilyRKx);
    {
        CfgFileStream in(rcf.c_str(), CfgFileStream::ForReading);
        modem.ReplaceFromDataFile(in);
    }
    {
        NetRADParam net;
        net.Set(2);
        modem.StoreParam(net);
        AllRADParam all;
        all.Set(7);
        modem.StoreParam(all);
        OwnRADParam own;
        own.Set(1234567);
        modem.StoreParam(own);
        MX8Tim5Param tim5;
        modem.StoreParam(tim5);
    }
    if (mgr.Error() != 0) {
        std::fprintf(stderr, "building the sample configuration failed (error %d)\n", mgr.Error());
        return 1;
    }
    const std::uint8_t* a = BuildVolumeA(*modem.Files());
    if (!a || !WriteBytes(dir + "/sample_volA.bin", a, kVolumeASize)) {
        std::fprintf(stderr, "volume A failed (error %d)\n", mgr.Error());
        return 1;
    }
    C7FileSys volumes(*modem.Files());
    const std::uint8_t* b = volumes.ImageB();
    if (!b || mgr.Error() != 0 || !WriteBytes(dir + "/sample_volB.bin", b, C7FileSys::SizeB)) {
        std::fprintf(stderr, "volume B failed (error %d)\n", mgr.Error());
        return 1;
    }
    return 0;
}
