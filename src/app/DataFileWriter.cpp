#include "app/DataFileWriter.h"

#include "config/CfgFileStream.h"
#include "errors/ErrorMgr.h"
#include "platform/AtomicFile.h"

bool WriteDataFile(const std::string& path, const ModemRPxCfg& cfg, std::string* error) {
    // The whole file is built in memory first, then put on disk in one go.
    CfgFileStream bytes;
    {
        ErrorMgr em;
        CompoundCfg c;
        c.Put(cfg, cfg.Model(), cfg.Family());
        c.WriteTo(bytes);
        if (em.Error()) {
            if (error) *error = "the configuration cannot be put into a data file";
            return false;
        }
    }
    return platform::WriteFileAtomically(path, bytes.Bytes(), error);
}
