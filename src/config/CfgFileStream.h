#pragma once
// The byte stream of a Norvane Data File. Every number is stored big-endian, most
// significant byte first. Write failures report error 5, read failures error 3; a read
// past the end (or from a failed stream) gives 0 without a report, so a truncated file
// shows up as a failed format check further on.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class CfgFileStream {
public:
    enum Mode { ForReading, ForWriting };

    // A file opened by name, untranslated; for writing it is truncated. Check good().
    CfgFileStream(const char* fileName, Mode mode);
    // An in-memory stream: empty for writing, or holding the given bytes for reading.
    CfgFileStream();
    explicit CfgFileStream(const std::string& bytes);
    virtual ~CfgFileStream();
    CfgFileStream(const CfgFileStream&) = delete;
    CfgFileStream& operator=(const CfgFileStream&) = delete;

    // 8-bit writers; the signed and unsigned ones forward to the plain character one.
    virtual CfgFileStream& operator<<(signed char v);
    virtual CfgFileStream& operator<<(unsigned char v);
    virtual CfgFileStream& operator<<(char v);
    // 16-bit writers; unsigned forwards to signed.
    virtual CfgFileStream& operator<<(unsigned short v);
    virtual CfgFileStream& operator<<(short v);
    // 32-bit writers; int, unsigned int and unsigned long forward to long. Only the low
    // 32 bits are written.
    virtual CfgFileStream& operator<<(int v);
    virtual CfgFileStream& operator<<(unsigned int v);
    virtual CfgFileStream& operator<<(unsigned long v);
    virtual CfgFileStream& operator<<(long v);

    virtual CfgFileStream& operator>>(signed char& v);
    virtual CfgFileStream& operator>>(unsigned char& v);
    virtual CfgFileStream& operator>>(char& v);
    virtual CfgFileStream& operator>>(unsigned short& v);
    virtual CfgFileStream& operator>>(short& v);
    // 32-bit readers; the value is sign-extended into long and zero-extended into the
    // unsigned types.
    virtual CfgFileStream& operator>>(int& v);
    virtual CfgFileStream& operator>>(unsigned int& v);
    virtual CfgFileStream& operator>>(unsigned long& v);
    virtual CfgFileStream& operator>>(long& v);

    // One block write of raw bytes (counted strings).
    void WriteBlock(const void* data, std::size_t count);

    // Pushes buffered bytes to the file; a failure reports error 5.
    void Flush();
    bool good() const;
    bool IsOpen() const;
    void Close();
    // The bytes of an in-memory stream (empty for a file stream).
    std::string Bytes() const;
    // The underlying stream, for tests that make it fail.
    std::iostream& Stream() { return *stream_; }

private:
    // Reads one byte: the value, or 0 after an exception (error 3) or at end of stream.
    char GetByte();
    // Reads n bytes big-endian; 0 on any exception (error 3) or when the stream is no
    // longer good afterwards.
    std::uint32_t ReadBigEndian(int n);

    std::unique_ptr<std::streambuf> buf_;
    std::unique_ptr<std::iostream> stream_;
    bool isFile_ = false;
};

// A counted string: a 32-bit length, then the bytes without a terminator.
void WriteString(CfgFileStream& s, const std::string& text);
// Reads a counted string into text. The text grows with the bytes actually present, so
// a length larger than the file costs no more memory than the file holds; a short read
// leaves the stream failed (the caller's end-of-read check reports it).
void ReadString(CfgFileStream& s, std::string& text);
