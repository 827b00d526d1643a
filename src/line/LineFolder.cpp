/*
 * Keeps configuration backups from being lost or overwritten, and supplies the port folder names,
 * serial number checks and file hashes that go with them. RecordBackupOwner notes whose
 * configuration a port folder's backup.rcf holds. When a download broke off, FileLeftoverBackup
 * reads that note, picks a free name among the old configurations and moves the backup there
 * through KeepFile, which never replaces a file. The remaining functions keep no state between
 * calls.
 */
#include "line/LineFolder.h"

#include "line/LineReport.h"

#include "platform/AtomicFile.h"
#include "platform/LineFiles.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

// On success both names exist; removing `from` is left to the caller, which does so after the new
// name is synced.
bool KeepFile(const std::string& from, const std::string& to, std::string& error) {
    std::error_code ec;
    if (fs::exists(to, ec)) {
        error = to + " exists already";
        return false;
    }
    // The contents are synced before a second name points to them, so a kept file does not turn
    // out incomplete after a power loss.
    if (!platform::SyncFile(from, error)) return false;
    fs::create_hard_link(from, to, ec); // never replaces a file of that name
    if (ec) {
        // The name may have appeared since the first test, so it is tested again before the link
        // failure is put down to the file system.
        if (fs::exists(to)) {
            error = to + " exists already";
            return false;
        }
        // A folder that cannot hard-link (FAT, exFAT, some network shares): a copy.
        std::error_code copyError;
        // With copy_options::none an existing target is an error, so the copy does not overwrite
        // either.
        if (!fs::copy_file(from, to, fs::copy_options::none, copyError)) {
            error = to + ": " + copyError.message();
            return false;
        }
    }
    return platform::SyncFile(to, error);
}

// `index` keeps two ports apart whose shortened names are equal: 3 gives the prefix "03-", 12
// gives "12-".
std::string PortFolderName(std::size_t index, const std::string& port) {
    std::string name = SerialFileName(port);
    while (!name.empty() && name[0] == '-')
        name.erase(0, 1);
    // The last part of a device path tells it best (/dev/serial/by-id/usb-...-port0).
    if (name.size() > 40) name = name.substr(name.size() - 40);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02zu-", index);
    return prefix + (name.empty() ? std::string("port") : name);
}

// FileLeftoverBackup reads back one line of at most 64 characters; a longer serial number would
// count as unknown there.
bool RecordBackupOwner(const std::string& portFolder, const std::string& serial, std::string& error) {
    return platform::WriteFileAtomically((fs::path(portFolder) / kBackupOwnerName).string(), serial + "\n",
                                         &error);
}

// Having no backup is success. The serial number's plain name is used when the owner is known,
// `mayBeOwn` is set and the name is free; otherwise a numbered name is taken. If S.rcf and
// S-backup-1.rcf exist, modem S's backup becomes S-backup-2.rcf.
bool FileLeftoverBackup(const std::string& portFolder, const std::string& oldConfigs,
                        std::vector<std::string>& notes, std::string& error, bool mayBeOwn) {
    const fs::path backup = fs::path(portFolder) / "backup.rcf";
    std::error_code ec;
    if (!fs::exists(backup, ec)) return true;
    std::string owner;
    {
        std::ifstream in(fs::path(portFolder) / kBackupOwnerName);
        std::getline(in, owner);
        // An overlong line is not taken for a serial number; the backup is then filed as
        // "unknown".
        if (owner.size() > 64) owner.clear();
    }
    fs::create_directories(oldConfigs, ec);
    const std::string stem = owner.empty() ? "unknown" : SerialFileName(owner);
    fs::path target = fs::path(oldConfigs) / (stem + ".rcf");
    if (owner.empty() || !mayBeOwn || fs::exists(target, ec)) {
        for (int n = 1;; ++n) {
            target = fs::path(oldConfigs) / (stem + "-backup-" + std::to_string(n) + ".rcf");
            if (!fs::exists(target, ec)) break;
            if (n > 100000) {
                error = "no free name for " + backup.string() + " in " + oldConfigs;
                return false;
            }
        }
    }
    // The originals are removed only after the kept file is in place, so a failure here leaves the
    // backup and its owner note for another try.
    if (!KeepFile(backup.string(), target.string(), error)) return false;
    // The backup goes before its note. Stopping in between leaves a note without a backup, which
    // the next call ignores; the other order could leave a backup whose modem is not known.
    fs::remove(backup, ec);
    fs::remove(fs::path(portFolder) / kBackupOwnerName, ec);
    notes.push_back(backup.string() + " was left by a download that broke off; it is kept as " + target.string() +
                    (owner.empty() ? " (its modem is not known)" : " (the configuration of modem " + owner + ")"));
    return true;
}

// Returns the reason as the end of a sentence, or "" for a plausible number. Text that is
// printable but not made of numbers between slashes is accepted.
std::string ImplausibleSerial(const std::string& serial) {
    if (serial.empty()) return "is empty";
    for (char c : serial)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return "holds characters that are not printable";
    // The modems' serial numbers are three numbers ("012/34/567890"): all of them
    // zero, or all bits set, are what a board whose number was never programmed reads.
    std::vector<unsigned long long> parts;
    std::string digits;
    bool numeric = true;
    // Runs one step past the end so that the last part is closed like those before a slash:
    // "012/34/567890" gives 12, 34 and 567890.
    for (std::size_t i = 0; i <= serial.size(); ++i) {
        if (i == serial.size() || serial[i] == '/') {
            // Twelve digits always fit, so stoull cannot overflow. An empty part, as in "12//3",
            // makes the whole text non-numeric.
            if (digits.empty() || digits.size() > 12) numeric = false;
            if (numeric) parts.push_back(std::stoull(digits));
            digits.clear();
        } else if (serial[i] >= '0' && serial[i] <= '9') {
            digits += serial[i];
        } else {
            numeric = false;
        }
    }
    if (!numeric) return {};
    bool zero = true;
    for (unsigned long long v : parts)
        zero = zero && v == 0;
    if (zero) return "is all zero";
    // In decimal this is "255/255/16777215".
    if (parts.size() == 3 && parts[0] == 0xFF && parts[1] == 0xFF && parts[2] == 0xFFFFFF)
        return "is all 0xFF";
    return {};
}

namespace {

// SHA-256 (FIPS 180-4).
class Sha256 {
public:
    // Bytes collect in block_ until 64 are there. Adding 100 bytes to a fresh object compresses
    // once, leaves 36 waiting and sets bits_ to 800.
    void Add(const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                Compress();
                used_ = 0;
            }
        }
        bits_ += static_cast<std::uint64_t>(n) * 8;
    }
    // Pads and finishes the hash in place, so call it once, after the last Add.
    std::string Hex() {
        // Taken before the padding, because Add counts the padding bytes too and the length must
        // cover the message alone.
        const std::uint64_t bits = bits_;
        const std::uint8_t one = 0x80, zero = 0;
        Add(&one, 1);
        // Zeros run to byte 56 so that the 8 length bytes end a block exactly. After 60 message
        // bytes the marker makes 61, so the zeros fill that block and go on to byte 56 of another.
        while (used_ != 56)
            Add(&zero, 1);
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        Add(length, 8);
        std::string out;
        char hex[9];
        for (std::uint32_t v : h_) {
            std::snprintf(hex, sizeof hex, "%08x", v);
            out += hex;
        }
        return out;
    }

private:
    // `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined for this type.
    static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void Compress() {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        // Bytes are joined high byte first whatever the machine's own order: 61 62 63 80 in hex
        // becomes 0x61626380.
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(block_[4 * i]) << 24) | (std::uint32_t(block_[4 * i + 1]) << 16) |
                   (std::uint32_t(block_[4 * i + 2]) << 8) | std::uint32_t(block_[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // Shifts from h back to a, so each value is copied before it is overwritten; t1 and t2
            // must be worked out first from the old values.
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
    }

    std::array<std::uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block_[64] = {};
    // Stays within 0 to 63 between calls, as a full block is compressed at once.
    std::size_t used_ = 0;
    std::uint64_t bits_ = 0;
};

} // namespace

// An empty result means that the file could not be opened or read; an empty file still gives 64
// hex digits.
std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Sha256 sha;
    char buf[65536];
    // The last read usually comes up short and fails, yet its bytes count: a file of 70000 bytes
    // arrives as 65536 and then 4464, which gcount reports.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        sha.Add(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    if (in.bad()) return {};
    return sha.Hex();
}
