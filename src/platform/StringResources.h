#pragma once
// The program's own string table where the OS keeps one in the program file (the
// resources of a Windows program). The compiled table answers where it has none.

namespace platform::detail {

// The text of `id` in the running program's string table; null when the program
// carries no table or no text for `id` (always null on Linux). The text lives as
// long as the program.
const char* ResourceText(unsigned id);

} // namespace platform::detail
