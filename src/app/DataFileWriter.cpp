#include "app/DataFileWriter.h"

#include "config/CfgFileStream.h"
#include "errors/ErrorMgr.h"
#include "platform/AtomicFile.h"

bool WriteDataFile(const std::string& path, const ModemRPxCfg& cfg) {
    // The whole file is built in memory first, then put on disk in one go.
    CfgFileStream bytes;
    {
        ErrorMgr em;
        CompoundCfg c;
        c.Put(cfg, cfg.Model(), cfg.Family());
        c.WriteTo(bytes);
        if (em.Error()) return false;
    }
    return platform::WriteFileAtomically(path, bytes.Bytes());
}
