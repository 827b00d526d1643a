// Mounts an arbitrary pair of volume images and walks, reads and rewrites every file.
// Input: one control byte, then image A (4096 bytes) and image B (3072 bytes); missing
// bytes are zero. Control bit 0 stores valid letters and checksums first, so that the
// structure code behind verification is reached; bit 1 rewrites every file in
// place; bit 2 deletes every other file.
#include "diskfs/C7Engine.h"
#include "diskfs/C7FileSys.h"
#include "diskfs/C7State.h"
#include "diskfs/MemFileSys.h"
#include "errors/ErrorMgr.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Seal(std::vector<std::uint8_t>& img, char letter) {
    img[13] = static_cast<std::uint8_t>(letter);
    if (img[16] > 1) img[16] = 0;
    std::uint16_t sum = c7_checksum(img.data(), static_cast<int>(img.size()));
    img[8] = static_cast<std::uint8_t>(sum);
    img[9] = static_cast<std::uint8_t>(sum >> 8);
}

std::string ReadAll(File* f) {
    std::string out;
    char buf[80];
    for (int n; (n = f->Read(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    c7::ResetForTesting();
    std::uint8_t control = size > 0 ? data[0] : 0;
    std::vector<std::uint8_t> a(C7FileSys::SizeA), b(C7FileSys::SizeB);
    std::size_t rest = size > 0 ? size - 1 : 0;
    std::memcpy(a.data(), data + 1, std::min(rest, a.size()));
    if (rest > a.size()) std::memcpy(b.data(), data + 1 + a.size(), std::min(rest - a.size(), b.size()));
    if (control & 1) {
        Seal(a, 'A');
        Seal(b, 'B');
    }

    ErrorMgr errors;
    C7FileSys fs(a.data(), b.data());

    // Every file through the file-system interface, lines and bytes.
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f)) {
        char line[20];
        while (f->ReadLine(line, sizeof line)) {
        }
        f->Rewind();
        while (f->GetChar() >= 0) {
        }
        f->Rewind();
        ReadAll(f);
    }
    // Patterns and direct engine use.
    fs.Select();
    for (const char* pattern : {"C:*", "A:M*", "B:MX*", "C:KM0", "B:A"}) {
        std::int16_t h = c7_open(pattern, C7_READ);
        for (int i = 0; h >= 0 && i < 8 && c7_next(h) >= 0; ++i) {
            char buf[16];
            c7_gets(h, buf, 15);
            c7_rewind(h);
        }
        if (h >= 0) c7_close(h);
    }

    MemFileSys copy(fs);
    // Rewrite every file in place, and delete some.
    for (int i = 0; i < copy.Count(); ++i) {
        File* src = copy.At(i);
        src->Open();
        src->Rewind();
        std::string contents = ReadAll(src);
        src->Close();
        std::string name = src->Name();
        if ((control & 4) && i % 2 && fs.Delete(("B:" + name).c_str()) != 0) fs.Delete(name.c_str());
        if (control & 2) {
            File* w = fs.OpenWrite(name.c_str());
            if (w) {
                w->Write(contents.data(), static_cast<int>(contents.size()));
                w->Close();
            }
        }
    }
    fs.ImageB();
    for (File* f = fs.FirstFile(); f; f = fs.NextFile(f))
        ReadAll(f);

    C7FileSys rebuilt(copy);
    const std::uint8_t* imageB = rebuilt.ImageB();
    const std::uint8_t* imageA = rebuilt.ImageA();
    if (imageA && imageB) {
        C7FileSys again(imageA, imageB);
        MemFileSys last(again);
    }
    c7::ResetForTesting();
    return 0;
}
