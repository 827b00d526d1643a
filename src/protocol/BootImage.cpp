/*
 * Reads lines of hexadecimal records into the shared page store, marks the pages they touch, and
 * then cuts the marked pages into blocks. Init has to precede loading, since records are ignored
 * while the store is not allocated. Each successful NextBlock call leaves one block in the
 * object's own buffer, overwriting the last. The block cursor lives in the store, so another
 * reader object carries on where the previous one stopped.
 */
#include "protocol/BootImage.h"

#include "protocol/ProtocolState.h"

#include <cstring>
#include <new>

namespace {

PageStore& Store() {
    return ProtocolState().pages;
}

// Hexadecimal digit, upper or lower case; any other character counts as 0.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// A bank is 128 pages of 256 bytes, 32 KB: page 130 lies in bank 1.
int BankOf(int page) {
    return page / 128;
}

} // namespace

boot::boot() = default;

boot::~boot() {
    CloseImage();
}

bool boot::Init() {
    PageStore& s = Store();
    std::memset(s.used, 0, sizeof s.used);
    if (!s.buffer) {
        s.buffer.reset(new (std::nothrow) std::uint8_t[PageStore::kBytes]);
        if (!s.buffer) return false;
    }
    std::memset(s.buffer.get(), 0, PageStore::kBytes);
    s.allocated = true;
    s.nextPage = 0;
    s.currentBank = 0;
    return true;
}

bool boot::OpenImage(const std::string& path) {
    CloseImage();
    file_ = std::fopen(path.c_str(), "rb");
    ownsFile_ = file_ != nullptr;
    stop_ = file_ == nullptr;
    return file_ != nullptr;
}

void boot::UseImage(std::FILE* file) {
    CloseImage();
    file_ = file;
    ownsFile_ = false;
    stop_ = file_ == nullptr;
}

// A line that is no usable record is skipped, not reported: the result only says whether the end
// was reached. A last line without a newline is still parsed, although stop_ is already set.
bool boot::LoadRecord() {
    if (!file_) return stop_ = true;
    // One line, at most kLineLimit characters; the rest of a longer line is dropped.
    char line[kLineLimit + 1];
    int n = 0;
    int c;
    bool any = false;
    while ((c = std::fgetc(file_)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < kLineLimit) line[n++] = static_cast<char>(c);
    }
    if (c == EOF) stop_ = true;
    if (!any) return stop_;
    line[n] = 0;
    PageStore& s = Store();
    if (n < 1 || line[0] != ':' || !s.allocated) return stop_;
    // Characters past the end of the line count as 0, like any non-digit.
    auto at = [&](int i) { return i < n ? line[i] : '0'; };
    // For ":020100001234" count is 2 and address_ 0x0100; 0x12 goes to 0x0100 and 0x34 to 0x0101,
    // marking page 1 as used.
    const int count = HexDigit(at(1)) * 16 + HexDigit(at(2));
    address_ = static_cast<std::uint32_t>((HexDigit(at(3)) << 12) | (HexDigit(at(4)) << 8) |
                                          (HexDigit(at(5)) << 4) | HexDigit(at(6)));
    if (at(8) != '0') return stop_;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t a = address_ + static_cast<std::uint32_t>(i);
        if (a >= static_cast<std::uint32_t>(PageStore::kBytes)) break;
        s.buffer[a] = static_cast<std::uint8_t>(HexDigit(at(9 + 2 * i)) * 16 + HexDigit(at(10 + 2 * i)));
        s.used[a / PageStore::kPageSize] = true;
    }
    return stop_;
}

void boot::CloseImage() {
    // A file passed to UseImage stays open for its owner. Clearing file_ afterwards makes repeated
    // calls harmless.
    if (file_ && ownsFile_) std::fclose(file_);
    file_ = nullptr;
    ownsFile_ = false;
}

int boot::UsedPages() const {
    const PageStore& s = Store();
    int n = 0;
    for (bool u : s.used)
        n += u ? 1 : 0;
    return n;
}

bool boot::LoadImage(const std::string& path) {
    if (!Init()) return false;
    if (!OpenImage(path)) return false;
    while (!LoadRecord()) {
    }
    CloseImage();
    return true;
}

bool boot::NextBlock() {
    PageStore& s = Store();
    if (!s.allocated || !s.buffer) return false;
    if (s.nextPage >= PageStore::kPages) return false;
    // A bank select does not move the cursor, so the page itself follows on a later call. With
    // pages 127 and 130 used, page 127 is followed by the select for bank 1, then page 130.
    if (BankOf(s.nextPage) != s.currentBank) {
        s.currentBank = BankOf(s.nextPage);
        SetBankSelect(s.currentBank);
        return true;
    }
    while (s.nextPage < PageStore::kPages && !s.used[s.nextPage])
        ++s.nextPage;
    if (s.nextPage >= PageStore::kPages) return false;
    if (BankOf(s.nextPage) != s.currentBank) {
        s.currentBank = BankOf(s.nextPage);
        SetBankSelect(s.currentBank);
        return true;
    }
    SetPage(s.nextPage);
    ++s.nextPage;
    return true;
}

// The used flags stay, so UsedPages still counts them, but NextBlock returns false until Init
// allocates again.
void boot::Release() {
    PageStore& s = Store();
    s.buffer.reset();
    s.allocated = false;
}

void boot::SetSync() {
    block_[0] = 0xFE;
    block_[1] = 0xFB;
    blockLength_ = 2;
}

void boot::SetRun() {
    block_[0] = 0xFE;
    block_[1] = 0xFF;
    blockLength_ = 2;
}

void boot::SetBankSelect(int bank) {
    block_[0] = 0xFE;
    block_[1] = 0xFC;
    block_[2] = static_cast<std::uint8_t>(bank * 8);
    blockLength_ = 3;
}

void boot::SetPage(int page) {
    const PageStore& s = Store();
    block_[0] = 0xFE;
    // The page number is relative to the selected bank: page 130 is sent as 2.
    block_[1] = static_cast<std::uint8_t>(page % 128);
    std::memcpy(block_ + 2, s.buffer.get() + page * PageStore::kPageSize, PageStore::kPageSize);
    std::uint8_t x = 0;
    // The XOR covers the two header bytes and 256 data bytes, so all 259 bytes together XOR to 0.
    for (int i = 0; i < 258; ++i)
        x ^= block_[i];
    block_[258] = x;
    blockLength_ = 259;
}
