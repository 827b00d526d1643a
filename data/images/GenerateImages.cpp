// Writes the sample boot images and firmware file of the installation folder, from
// synthetic content of our own:
//   BOOTSER.RAM, DSYSTSER.RAM   loader and service image for serial modems
//   BOOTPCM.RAM, DSYSTPCM.RAM   the same for the PC-card modem
//   FIRMWARE.FLA                firmware for the flash region 0x22000-0x3FFFF
// Boot images are hexadecimal records with 16-bit load addresses (type 00, then the
// end record); the firmware file uses extended segment records (type 02).
//
// usage: quarnel_gen_images OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Synthetic "code": a text banner followed by bytes from a fixed generator.
Bytes Content(std::size_t size, const std::string& banner, std::uint32_t seed) {
    Bytes b(size);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t i = 0; i < banner.size() && i < size; ++i)
        b[i] = static_cast<std::uint8_t>(banner[i]);
    return b;
}

std::string Record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t n) {
    static const char* hex = "0123456789ABCDEF";
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](std::uint8_t v) {
        line += hex[v >> 4];
        line += hex[v & 15];
        sum += v;
    };
    put(static_cast<std::uint8_t>(n));
    put(static_cast<std::uint8_t>(offset >> 8));
    put(static_cast<std::uint8_t>(offset));
    put(type);
    for (std::size_t i = 0; i < n; ++i)
        put(data[i]);
    put(static_cast<std::uint8_t>(-sum & 0xFF));
    return line + "\r\n";
}

// Data records for [address, address + bytes.size()), records of `width` bytes that
// never cross a 64 KB boundary.
void DataRecords(std::string& out, std::uint32_t address, const Bytes& bytes, std::size_t width) {
    for (std::size_t i = 0; i < bytes.size(); i += width) {
        const std::size_t n = std::min(width, bytes.size() - i);
        out += Record(0, static_cast<std::uint16_t>((address + i) & 0xFFFF), bytes.data() + i, n);
    }
}

std::string SegmentRecord(std::uint16_t segment) {
    const std::uint8_t d[2] = {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)};
    return Record(2, 0, d, 2);
}

struct Area {
    std::uint32_t address;
    std::size_t size;
};

std::string BootImage(const std::string& banner, std::uint32_t seed, const std::vector<Area>& areas) {
    std::string out;
    std::uint32_t s = seed;
    for (const Area& a : areas)
        DataRecords(out, a.address, Content(a.size, banner, s++), 16);
    out += Record(1, 0, nullptr, 0);
    return out;
}

std::string Firmware() {
    std::string out;
    // Segment 0x2000 covers 0x20000-0x2FFFF; the firmware starts after the parameter
    // sector (0x20000-0x21FFF), which the modem keeps across a download.
    const Bytes main = Content(0xA000, "QUARNEL SAMPLE FIRMWARE 2.0.1", 0x4D41);
    out += SegmentRecord(0x2000);
    DataRecords(out, 0x22000, Bytes(main.begin(), main.begin() + 0x5000), 32);
    out += SegmentRecord(0x2000); // the same segment again: the data stays contiguous
    DataRecords(out, 0x27000, Bytes(main.begin() + 0x5000, main.end()), 32);
    // A second part in the next segment, after a gap.
    out += SegmentRecord(0x3000);
    DataRecords(out, 0x30000, Content(0x0800, "QUARNEL FIRMWARE TABLES", 0x5441), 32);
    out += Record(1, 0, nullptr, 0);
    return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        std::fprintf(stderr, "quarnel_gen_images: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quarnel_gen_images OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    // Loader images: a few pages with a gap; service images: over 32 KB, so that
    // they need the second bank, with a gap before a last area.
    const std::map<std::string, std::string> files = {
        {"BOOTSER.RAM", BootImage("QUARNEL SERIAL LOADER 2.0", 0x1001, {{0x0000, 0x0C00}, {0x1000, 0x0100}})},
        {"DSYSTSER.RAM",
         BootImage("QUARNEL SERIAL SERVICE IMAGE 2.0", 0x2001, {{0x0000, 0x9000}, {0xA000, 0x0400}})},
        {"BOOTPCM.RAM",
         BootImage("QUARNEL PC CARD LOADER 2.0", 0x3001, {{0x0000, 0x0A00}, {0x1000, 0x0100}})},
        {"DSYSTPCM.RAM",
         BootImage("QUARNEL PC CARD SERVICE IMAGE 2.0", 0x4001, {{0x0000, 0x8800}, {0x9000, 0x0300}})},
        {"FIRMWARE.FLA", Firmware()},
    };
    for (const auto& [name, text] : files) {
        if (!WriteFile(dir + name, text)) return 1;
    }
    return 0;
}
