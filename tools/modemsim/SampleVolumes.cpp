/*
 * Makes the pair of volume images a simulated modem keeps its configuration on, either from a
 * built-in sample or from an existing pair whose RAD number is replaced. Both ways gather plain
 * files in a MemFileSys, let C7FileSys lay them out as volumes A and B, and copy the images to the
 * caller's buffers once the error checks have passed. Both hold the engine lock throughout, and it
 * is not recursive, so a caller must not already hold it.
 */
#include "SampleVolumes.h"

#include <cstring>
#include <mutex>

#include "diskfs/C7FileSys.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

namespace modemsim {

namespace {

struct SampleFile {
    const char* name;
    std::string contents;
};

// A plausible configuration for a modem on two networks. Each file lands on the
// volume the modem keeps it on (volume A: the files the modem reads at start-up).
std::vector<SampleFile> SampleConfiguration() {
    // Gives "0,1,2" and so on up to 29, with no comma before the first number.
    std::string order;
    for (int i = 0; i < 30; ++i)
        order += (i ? "," : "") + std::to_string(i);
    // Listed character by character because the data holds zero bytes: built from a plain literal,
    // the string would end after the first four of its nine bytes.
    const std::string areas{'\x11', '\x12', '\x13', '\x14', '\x00', '\x00', '\x00', '\x00', '\x01'};
    return {
        {"CF01", "QUARNEL SAMPLE\n3\n1a2b\n"},
        {"KM0", "T 1\n"},
        {"MX2", "5\n7\n"},
        {"MX7", "0\n0\n1\n0\n0\n4\n1\n2\n20\n4\n1\n0\n0\n4\n"},
        {"MX8", "30\n30\n60\n14\n0\n"},
        {"MX12", "22\n"},
        {"MX13", "0101,0101,HOMENET,1000\n0202,0202,ROAMNET,1000\n"},
        {"MX14", areas},
        {"MX17", "10\n0,1000\n1,400\n"},
        {"MX19", "25\n"},
        {"MX31", "100,200\n300,400\n"},
        {"MX32", "110,210\n"},
        {"MX41", "500,600\n"},
        {"MX51", order + "\n"},
        {"MX52", order + "\n"},
        {"MX61", "3\n3\n0\n"},
        {"MX62", "3\n3\n0\n"},
        {"RD01", "0\n"},
        {"SN10", "F 123456\n"},
    };
}

} // namespace

// A function-local static is initialised once, on first use, even when several threads arrive
// together.
std::mutex& VolumeEngineMutex() {
    static std::mutex engine;
    return engine;
}

bool BuildSampleVolumes(Bytes& volumeA, Bytes& volumeB, std::string& error) {
    std::lock_guard<std::mutex> lock(VolumeEngineMutex());
    ErrorMgr errors;
    MemFileSys files;
    for (const SampleFile& s : SampleConfiguration()) {
        File* f = files.OpenWrite(s.name);
        if (!f) {
            error = std::string("cannot create the sample file ") + s.name;
            return false;
        }
        const int n = static_cast<int>(s.contents.size());
        // A short write counts as a failure, and the file is closed before the result is looked
        // at.
        const bool written = f->Write(s.contents.data(), n) == n;
        f->Close();
        if (!written) {
            error = std::string("cannot write the sample file ") + s.name;
            return false;
        }
    }
    C7FileSys volumes(files);
    const std::uint8_t* b = volumes.ImageB();
    const std::uint8_t* a = volumes.ImageA();
    if (!a || !b || errors.Error() != 0) {
        error =
            "cannot build the sample configuration volumes (error " + std::to_string(errors.Error()) + ")";
        return false;
    }
    volumeA.assign(a, a + C7FileSys::SizeA);
    volumeB.assign(b, b + C7FileSys::SizeB);
    return true;
}

bool StoreOwnRad(Bytes& volumeA, Bytes& volumeB, std::uint32_t rad, std::string& error) {
    // C7FileSys is given bare pointers without lengths, so the sizes must be right before it
    // mounts them.
    if (volumeA.size() != static_cast<std::size_t>(C7FileSys::SizeA) ||
        volumeB.size() != static_cast<std::size_t>(C7FileSys::SizeB)) {
        error = "the volumes have the wrong size";
        return false;
    }
    std::lock_guard<std::mutex> lock(VolumeEngineMutex());
    ErrorMgr errors;
    // Every file as it is, but the one the configuration keeps its own RAD number
    // in ("F <number>"); the volumes are then laid out anew from them, as a host
    // writing a configuration lays them out.
    MemFileSys files;
    {
        // This mount ends with the block, before a second C7FileSys is created below, since the
        // engine works on one current file system.
        C7FileSys volumes(volumeA.data(), volumeB.data());
        if (errors.Error() != 0) {
            error = "the volumes do not mount (error " + std::to_string(errors.Error()) + ")";
            return false;
        }
        for (File* f = volumes.FirstFile(); f; f = volumes.NextFile(f)) {
            const std::string name = f->Name();
            // Left out here and written afresh after the loop, so volumes that had no such file
            // gain one.
            if (name == "SN10") continue;
            std::string data;
            char buffer[256];
            for (int n; (n = f->Read(buffer, sizeof buffer)) > 0;)
                data.append(buffer, static_cast<std::size_t>(n));
            File* copy = files.OpenWrite(name.c_str());
            const int size = static_cast<int>(data.size());
            // A file that could not be opened gives false here without being written to; an empty
            // file passes when Write returns 0.
            const bool written = copy && copy->Write(data.data(), size) == size;
            if (copy) copy->Close();
            if (!written) {
                error = "cannot copy the file " + name;
                return false;
            }
        }
    }
    File* f = files.OpenWrite("SN10");
    // For 100123 the line is "F 100123". It is handed to PutLine without a line end, and 0 from
    // PutLine means success.
    const std::string line = "F " + std::to_string(rad);
    const bool written = f && f->PutLine(line.c_str()) == 0;
    if (f) f->Close();
    if (!written) {
        error = "cannot write the RAD number's file";
        return false;
    }
    C7FileSys volumes(files);
    const std::uint8_t* b = volumes.ImageB();
    const std::uint8_t* a = volumes.ImageA();
    if (!a || !b || errors.Error() != 0) {
        error = "cannot lay out the volumes (error " + std::to_string(errors.Error()) + ")";
        return false;
    }
    // The caller's buffers are replaced only here, while `volumes`, which supplied the image
    // pointers, still exists.
    volumeA.assign(a, a + C7FileSys::SizeA);
    volumeB.assign(b, b + C7FileSys::SizeB);
    return true;
}

} // namespace modemsim
