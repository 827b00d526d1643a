/*
 * Sorts file names into the two volumes by fixed rules, with B as the answer for whatever no rule
 * claims, a null name included. DeleteVolumeBFiles applies the same rules to a whole file set.
 */
#include "config/VolumeNames.h"

#include "config/ModemParam.h"
#include "diskfs/FileSys.h"

#include <cstring>
#include <string>

namespace cfgvol {

char DriveForName(const char* name) {
    if (!name) return 'B';
    // Only four characters are compared, so longer names with these beginnings match too. This has
    // to precede the test for a leading 'B'.
    if (std::strncmp(name, "BZ01", 4) == 0 || std::strncmp(name, "BZ02", 4) == 0) return 'A';
    if (name[0] == 'B') return 'B';
    for (const char* whole : {"CF01", "KM0"})
        if (std::strcmp(name, whole) == 0) return 'A';
    if (name[0] == 'M' && name[1] == 'X') {
        // Only the digits matter here: LeadingNumber reads blanks, a sign and digits.
        long n = cfgline::LeadingNumber(name + 2);
        if (n == 2 || n == 3 || n == 7 || n == 8 || n == 12 || n == 13 || n == 17 || n == 18 || n == 19 ||
            (n >= 31 && n <= 39) || (n >= 51 && n <= 69))
            return 'A';
        return 'B';
    }
    if (name[0] == 'M') return 'B';
    for (const char* whole : {"OP03", "PO01", "RD01", "SN10"})
        if (std::strcmp(name, whole) == 0) return 'A';
    return 'B';
}

void DeleteVolumeBFiles(FileSys& fs) {
    File* f = fs.FirstFile();
    while (f) {
        std::string name = f->Name();
        // Steps on before the delete, so that NextFile is not handed a file that is already gone.
        f = fs.NextFile(f);
        if (DriveForName(name.c_str()) == 'B') fs.Delete(name.c_str());
    }
}

} // namespace cfgvol
