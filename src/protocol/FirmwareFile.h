#pragma once
// Firmware files: lines of hexadecimal object records (data, extended segment
// address, end). The reader fills write frames from them; a frame never spans a gap
// in the addresses or a change of segment.
#include "protocol/PelkorFrame.h"

#include <cstdint>
#include <cstdio>
#include <string>

class FirmwareReader {
public:
    enum class Fill { End, Full };
    // A line holds at most this many characters (terminator included).
    static constexpr int kLineLimit = 540;
    // The modem's address space.
    static constexpr std::uint32_t kAddressLimit = 0x100000;

    FirmwareReader() = default;
    ~FirmwareReader();
    FirmwareReader(const FirmwareReader&) = delete;
    FirmwareReader& operator=(const FirmwareReader&) = delete;

    bool Open(const std::string& path);
    // Reads from a file that is already open (not closed by the reader).
    void Use(std::FILE* file);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Fills the frame with the records that follow, starting with the frame's segment.
    Fill FillFromFile(WM_Frame& frame);
    // True when the data ended with the end of the file, or with a last line that
    // carries no data (an end record); false after a bad line.
    bool ReadToEnd() const;
    // Bytes of the file consumed so far, and its size.
    long Position() const { return position_; }
    long Size() const { return size_; }

private:
    bool ReadLine();
    // The next line of data into line_: false at the end of the file (a blank last line
    // included), with a line still wanted.
    bool NextLine();
    bool RestIsBlank();

    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    std::string line_;
    bool needLine_ = true;
    bool eof_ = false;
    bool malformed_ = false;
    bool endedOnLine_ = false; // the data ended at a line that is not a record
    bool restBlank_ = false;
    long position_ = 0;
    long size_ = 0;
};
