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
    std::string order;
    for (int i = 0; i < 30; ++i)
        order += (i ? "," : "") + std::to_string(i);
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

bool BuildSampleVolumes(Bytes& volumeA, Bytes& volumeB, std::string& error) {
    // The volume engine works on one current file system for the whole process, as the
    // program it serves does; simulators started on several threads at once (the
    // soak's lanes, parallel tests) would build into one another's images. One build
    // at a time.
    static std::mutex building;
    std::lock_guard<std::mutex> lock(building);
    ErrorMgr errors;
    MemFileSys files;
    for (const SampleFile& s : SampleConfiguration()) {
        File* f = files.OpenWrite(s.name);
        if (!f) {
            error = std::string("cannot create the sample file ") + s.name;
            return false;
        }
        const int n = static_cast<int>(s.contents.size());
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

} // namespace modemsim
