#pragma once
// The batches of this computer's line folders, so that a second folder (another
// working folder, a mistyped --folder) does not give out the numbers of a batch
// that a first one gives out. One JSON object a line, in the user's data folder:
//
//   {"batch":"B-2027-01","folder":"/srv/line/b1","ranges":[[100000,100999]]}
//
// An entry whose folder holds no journal any more is dropped when the register is
// next written.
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

} // namespace batch_register
