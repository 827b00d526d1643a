/*
 * Looks up the program's texts by identifier and error texts by error number. FindString asks the
 * program's own resources first and then searches the compiled table; both forms of LoadString go
 * through it and cut the text to the buffer.
 */
#include "platform/StringTable.h"

#include "platform/StringResources.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

struct Entry {
    unsigned id;
    const char* text;
};

// The program's texts by identifier, in ascending order. Identifiers not listed
// are absent and load as empty.
constexpr Entry kStrings[] = {
#define QUARNEL_TEXT(id, text) {id, text},
#include "platform/StringTexts.inc"
#undef QUARNEL_TEXT
};

struct Description {
    int code;
    unsigned id;
};

// Error numbers of the error manager and the texts that describe them.
constexpr Description kDescriptions[] = {
    {2, 51},  {3, 52},  {4, 89},  {5, 66},  {6, 53},  {9, 54},  {10, 55}, {11, 56},
    {12, 62}, {13, 63}, {14, 64}, {15, 69}, {16, 70}, {19, 57}, {20, 58}, {21, 59},
    {24, 60}, {25, 61}, {26, 66}, {28, 77}, {29, 79}, {30, 78}, {31, 84}, {32, 88},
};

} // namespace

const char* FindString(unsigned id) {
    if (const char* own = detail::ResourceText(id)) return own;
    // A binary search, which finds an entry only while the table stays in ascending order of id.
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, unsigned v) { return e.id < v; });
    return (it != std::end(kStrings) && it->id == id) ? it->text : nullptr;
}

int LoadString(unsigned id, char* buffer, int bufferSize) {
    if (!buffer || bufferSize <= 0) return 0;
    const char* text = FindString(id);
    std::size_t n = text ? std::strlen(text) : 0;
    // Leaves room for the terminating zero: a text of 10 characters in a buffer of 5 is cut to 4,
    // and 4 is returned.
    if (n > static_cast<std::size_t>(bufferSize - 1)) n = static_cast<std::size_t>(bufferSize - 1);
    if (n > 0) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::string LoadString(unsigned id) {
    char buffer[kStringBufferSize];
    int n = LoadString(id, buffer, kStringBufferSize);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Code 2 gives text 51; code 7 is not listed and gives kUnknownErrorId, the same text that codes 5
// and 26 name outright.
unsigned ErrorDescriptionId(int code) {
    for (const Description& d : kDescriptions)
        if (d.code == code) return d.id;
    return kUnknownErrorId;
}

} // namespace platform
