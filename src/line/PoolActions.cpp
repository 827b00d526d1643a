/*
 * Opens the shared pool, then carries out the first action that is set, in the order import,
 * release, retire; a failed Open skips them all and every failure comes back as Refused.
 */
#include "line/PoolActions.h"

#include "line/ServerRadPool.h"

#include <vector>

LineStatus ApplyPoolAction(ServerRadPool& pool, const PoolAction& a, std::string& note, std::string& error) {
    bool ok = pool.Open(error);
    if (ok && !a.import.empty()) {
        ok = pool.Import(a.import, note, error);
    } else if (ok && !a.release.empty()) {
        ok = pool.Release(a.release, a.modemCleared, error);
        note = "released: the RAD number of " + a.release + " in " + pool.Where();
    } else if (ok && !a.retire.empty()) {
        RadNumbers range;
        long retired = 0;
        std::vector<std::string> notes;
        // The order matters: Ranges()[0] exists because AddRange succeeded, and the pool is
        // started before anything is retired.
        ok = range.AddRange(a.retire, error) && pool.Start("", false, notes, error) &&
             pool.Retire(range.Ranges()[0].first, range.Ranges()[0].second, retired, error);
        note = std::to_string(retired) + " range(s) of batch " + pool.Batch() + " within " + a.retire +
               " retired: no further number is given from them";
    }
    return ok ? LineStatus::Ok : LineStatus::Refused;
}
