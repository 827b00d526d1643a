#pragma once
// What differs between two configurations, parameter by parameter under the
// catalogue's names: the values of the data-file record, the networks of the list
// matched by their numbers, and the files that no parameter covers. The values that
// belong to one modem (its RAD numbers and serial number, which a data file's entry
// never carries into a modem) are listed apart: they count as differences only when
// asked for, and so do the files no parameter covers (the modem's own).
#include <cstddef>
#include <string>
#include <vector>

class ModemRPxCfg;

struct ConfigDiff {
    struct Value {
        std::string name;
        std::string a; // "" with present false: the side has none
        std::string b;
        bool operator==(const Value&) const = default;
    };
    struct Network {
        enum Kind { Added, Removed, Changed } kind;
        long number = 0;
        std::string name;
        std::vector<Value> fields; // Changed: what differs
    };
    struct FileEntry {
        enum Kind { OnlyA, OnlyB, Differs } kind;
        std::string name;
    };

    std::vector<Value> params;   // differing values of the record
    std::vector<Value> perModem; // every per-modem value, equal or not
    std::vector<Network> networks;
    std::vector<FileEntry> files;

    // The differences that count: params and networks; with strict also the per-modem
    // values that differ and the files.
    std::size_t Count(bool strict) const;
};

// Compares a with b ("old" and "new"). Both are taken as their files hold them.
ConfigDiff DiffConfigs(ModemRPxCfg& a, ModemRPxCfg& b);
// "changed", "added", "removed" and the texts of the kinds.
const char* NetworkKindText(ConfigDiff::Network::Kind kind);
const char* FileKindText(ConfigDiff::FileEntry::Kind kind);
