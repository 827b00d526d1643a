#pragma once
// The batches of this computer's line folders, so that a second folder (another
// working folder, a mistyped --folder) does not give out the numbers of a batch
// that a first one gives out. One JSON object a line, in the user's data folder:
//
//   {"batch":"B-2027-01","folder":"/srv/line/b1","ranges":[[100000,100999]]}
//   {"batch":"B-2027-02","pool":"database line on db1 port 5432","ranges":[[200000,200999]]}
//
// The second kind is a batch of a shared RAD pool that a line of this computer
// added numbers to: every range that batch has (retired ones too, as modems hold
// their numbers), so that no folder of this computer gives them out as well. An
// entry whose folder holds no journal any more is dropped when the register is
// next written; a pool's entry stays (the pool keeps its batches).
#include "line/RadPool.h"

#include <string>

namespace batch_register {

// $QUARNEL_LINE_BATCHES when set, else line-batches in $XDG_DATA_HOME/Hadrel/Quarnel
// (~/.local/share/Hadrel/Quarnel).
std::string DefaultPath();

// Refuses numbers that overlap another folder's batch; else records the folder's
// batch with its numbers. `folder` is absolute. False with the reason.
bool Claim(const std::string& registerPath, const std::string& folder, const std::string& batch,
           const RadNumbers& numbers, std::string& error);

// Refuses numbers that overlap a folder's batch; else records the pool's batch with
// its numbers (in place of what was recorded of it). `pool` says where the pool is,
// without a password. The entry of `movedFolder` (a journal moved into the pool,
// absolute; "" for none) gives way to the pool's.
bool ClaimForPool(const std::string& registerPath, const std::string& pool, const std::string& batch,
                  const RadNumbers& numbers, const std::string& movedFolder, std::string& error);

} // namespace batch_register
