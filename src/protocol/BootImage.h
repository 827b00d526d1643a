#pragma once
// Boot images: hexadecimal record files loaded into the page store and cut into the
// blocks the modem's boot loader accepts (sync, run, bank select, 259-byte pages).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// The page store: 128 KB seen as 512 pages of 256 bytes, one for the whole program.
// It survives the per-step image readers.
struct PageStore {
    static constexpr int kPageSize = 256;
    static constexpr int kPages = 512;
    static constexpr int kBytes = kPageSize * kPages;

    std::unique_ptr<std::uint8_t[]> buffer;
    bool used[kPages] = {};
    bool allocated = false;
    int nextPage = 0; // block cursor: next page to examine
    int currentBank = 0;
};

class boot {
public:
    static constexpr int kLineLimit = 539;

    boot();
    ~boot();
    boot(const boot&) = delete;
    boot& operator=(const boot&) = delete;

    // Clears the used flags, allocates the store and resets the block cursor.
    bool Init();
    bool OpenImage(const std::string& path);
    // Takes an image that is already open (the reader does not close it).
    void UseImage(std::FILE* file);
    // Reads one line; returns the stop flag (end of file).
    bool LoadRecord();
    void CloseImage();
    int UsedPages() const;
    // Next block to send; false when the image is exhausted.
    bool NextBlock();
    void Release();
    void SetSync();
    void SetRun();

    const std::uint8_t* Block() const { return block_; }
    int BlockLength() const { return blockLength_; }

    // Loads a whole image: Init, open, records to the end, close. False when the
    // store cannot be allocated or the file cannot be opened.
    bool LoadImage(const std::string& path);

private:
    void SetBankSelect(int bank);
    void SetPage(int page);

    std::uint8_t block_[259] = {};
    int blockLength_ = 0;
    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    std::uint32_t address_ = 0;
    bool stop_ = false;
};
