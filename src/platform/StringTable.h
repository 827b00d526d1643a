#pragma once
// The program's string table: its texts by identifier (12 to 90), among them the
// descriptions of the error numbers. Texts are loaded into a buffer of 512
// characters, as the windows keep them; an identifier without a text loads as
// empty.
#include <string>

namespace platform {

constexpr int kStringBufferSize = 512;
// The description shown for error numbers without one of their own: "Unknown error."
constexpr unsigned kUnknownErrorId = 66;

// The text of `id`, or null when the table has none.
const char* FindString(unsigned id);
// Copies the text of `id` into `buffer` (at most bufferSize - 1 characters and a
// terminating zero) and returns the number of characters copied; 0 when absent.
int LoadString(unsigned id, char* buffer, int bufferSize);
// The text of `id` as loaded into a 512-character buffer; empty when absent.
std::string LoadString(unsigned id);
// The identifier of the text that describes an error number of the error manager.
unsigned ErrorDescriptionId(int code);

} // namespace platform
