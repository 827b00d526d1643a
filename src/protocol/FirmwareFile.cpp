/*
 * Turns a firmware file into write frames, one FillFromFile call per frame. Each record is parsed
 * from line_ and appended to the frame until one no longer fits; that line stays pending, with
 * needLine_ false, and opens the next frame. The reasons for stopping are kept in malformed_,
 * endedOnLine_ and eof_, from which ReadToEnd judges afterwards whether the file was read
 * properly.
 */
#include "protocol/FirmwareFile.h"

#include <cctype>

namespace {

constexpr int kDosEof = 0x1A;

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value of n hexadecimal digits at pos; -1 when one is missing or not a digit.
long HexField(const std::string& s, std::size_t pos, int n) {
    long v = 0;
    for (int i = 0; i < n; ++i) {
        if (pos + static_cast<std::size_t>(i) >= s.size()) return -1;
        const int d = Hex(s[pos + static_cast<std::size_t>(i)]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

FirmwareReader::~FirmwareReader() {
    Close();
}

bool FirmwareReader::Open(const std::string& path) {
    Close();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    Use(f);
    // Use has just marked the file as borrowed, so ownership must be set after it, or Close would
    // leave the file open.
    ownsFile_ = true;
    return true;
}

void FirmwareReader::Use(std::FILE* file) {
    Close();
    file_ = file;
    ownsFile_ = false;
    line_.clear();
    needLine_ = true;
    eof_ = false;
    malformed_ = false;
    endedOnLine_ = false;
    restBlank_ = false;
    position_ = 0;
    size_ = 0;
    // The size is found by seeking to the end, and reading then starts at the beginning, wherever
    // a borrowed file stood. When the seek fails the size stays 0.
    if (file_ && std::fseek(file_, 0, SEEK_END) == 0) {
        size_ = std::ftell(file_);
        if (size_ < 0) size_ = 0;
        std::fseek(file_, 0, SEEK_SET);
    }
}

void FirmwareReader::Close() {
    if (file_ && ownsFile_) std::fclose(file_);
    file_ = nullptr;
    ownsFile_ = false;
}

// Returns true if at least one character was read, the newline included, so a last line without a
// newline still counts and only the call after it fails.
bool FirmwareReader::ReadLine() {
    line_.clear();
    if (!file_ || eof_) return false;
    int c;
    bool any = false;
    while ((c = std::fgetc(file_)) != EOF) {
        ++position_;
        any = true;
        if (c == '\n') break;
        if (static_cast<int>(line_.size()) >= kLineLimit - 1) {
            malformed_ = true; // longer than any record can be
            // The rest of the line is still read and dropped, so that the next read starts on a
            // fresh line.
            continue;
        }
        line_.push_back(static_cast<char>(c));
    }
    if (c == EOF) eof_ = true;
    while (!line_.empty() && (line_.back() == '\r' || line_.back() == ' ' || line_.back() == '\t'))
        line_.pop_back();
    return any;
}

bool FirmwareReader::NextLine() {
    // A blank line inside the file counts as a line, and FillFromFile then ends the data there;
    // only an empty one at the end of the file does not.
    needLine_ = !ReadLine() || (line_.empty() && eof_);
    return !needLine_;
}

bool FirmwareReader::RestIsBlank() {
    // After the data has ended: the file is well formed when nothing but blank lines
    // follow the line that ended it. Files from DOS tools may end in the end-of-file
    // character 0x1A.
    int c;
    while (file_ && (c = std::fgetc(file_)) != EOF) {
        ++position_;
        if (!std::isspace(c) && c != kDosEof) return false;
    }
    eof_ = true;
    return true;
}

bool FirmwareReader::ReadToEnd() const {
    if (malformed_) return false;
    if (endedOnLine_) return restBlank_;
    return eof_;
}

// End can come back with data already in the frame, so the caller must look at the frame's length
// and not only at the result.
FirmwareReader::Fill FirmwareReader::FillFromFile(WM_Frame& frame) {
    frame.SetData(nullptr, 0);
    for (;;) {
        // After Full the pending line is used again without reading. Once the data has ended or a
        // line was bad, further calls return End at once.
        if (needLine_ && (endedOnLine_ || malformed_ || !NextLine())) return Fill::End;
        const std::string& s = line_;
        if (s.empty() || s[0] != ':') {
            needLine_ = true;
            endedOnLine_ = true;
            restBlank_ = (s.empty() && eof_) || RestIsBlank();
            return Fill::End;
        }
        // Count is at 1, offset at 3, type at 7 and data from 9. A line starting ":10010000" has
        // 16 bytes for offset 0x0100 and needs at least 9 + 32 = 41 characters.
        const long count = HexField(s, 1, 2);
        const long offset = HexField(s, 3, 4);
        if (count < 0 || offset < 0 || s.size() < 9) {
            malformed_ = true;
            needLine_ = true;
            return Fill::End;
        }
        const char type = s[8];
        if (type == '0') {
            if (s.size() < 9 + 2 * static_cast<std::size_t>(count)) {
                malformed_ = true;
                needLine_ = true;
                return Fill::End;
            }
            // Segment 0x1000 and offset 0x0100 give address 0x10100. A record may end exactly at
            // kAddressLimit but not beyond it.
            const std::uint32_t address =
                static_cast<std::uint32_t>(frame.Segment()) * 16u + static_cast<std::uint32_t>(offset);
            if (address + static_cast<std::uint32_t>(count) > kAddressLimit) {
                malformed_ = true;
                needLine_ = true;
                return Fill::End;
            }
            // Two hexadecimal digits give a count of at most 255, so the array holds any record.
            std::uint8_t bytes[256];
            for (long i = 0; i < count; ++i) {
                const long b = HexField(s, 9 + 2 * static_cast<std::size_t>(i), 2);
                if (b < 0) {
                    malformed_ = true;
                    needLine_ = true;
                    return Fill::End;
                }
                bytes[i] = static_cast<std::uint8_t>(b);
            }
            if (frame.DataLength() > 0) {
                // The record is left unconsumed here, as in the capacity check below; the next
                // call parses it again into an emptied frame.
                if (address != frame.EndAddress()) return Fill::Full;
            } else {
                frame.SetAddress(address);
            }
            if (count + frame.Length() > frame.Capacity()) return Fill::Full;
            frame.AppendData(bytes, static_cast<int>(count));
        } else if (type == '2') {
            const long segment = HexField(s, 9, 4);
            if (segment < 0) {
                malformed_ = true;
                needLine_ = true;
                return Fill::End;
            }
            // A segment record repeating the current segment does not split the frame; a different
            // one takes effect only while the frame has no data.
            if (frame.DataLength() > 0 && segment != frame.Segment()) return Fill::Full;
            frame.SetSegment(static_cast<std::int32_t>(segment));
        } else {
            // An end record (or any other type) ends the data.
            needLine_ = true;
            endedOnLine_ = true;
            restBlank_ = RestIsBlank();
            return Fill::End;
        }
        if (!NextLine()) return Fill::End;
    }
}
