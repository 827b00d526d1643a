// Reads arbitrary bytes as a Norvane Data File; when they parse, the content is
// written back, read again, taken into a modem configuration and packed as volume A.
#include "config/CfgFileStream.h"
#include "config/ModemCfg.h"
#include "config/VolumeA.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ErrorMgr mgr;
    CompoundCfg first;
    {
        CfgFileStream in(bytes);
        first.ReadFrom(in);
    }
    if (mgr.Error() != 0) return 0;

    CfgFileStream out;
    first.WriteTo(out);
    const std::string written = out.Bytes();

    ErrorMgr again;
    CompoundCfg second;
    CfgFileStream in2(written);
    second.ReadFrom(in2);
    // What this model wrote itself must read back without complaint.
    if (again.Error() != 0 || second.Count() != first.Count()) __builtin_trap();

    for (std::uint32_t i = 0; i < second.Count() && i < 2; ++i) {
        ErrorMgr scope;
        ModemRPxCfg modem;
        modem.SetModel(second.KeyModel(i));
        modem.SetFamily(second.KeyFamily(i));
        CfgFileStream in3(written);
        modem.ReplaceFromDataFile(in3);
        if (modem.Files()) BuildVolumeA(*modem.Files());
    }
    return 0;
}
