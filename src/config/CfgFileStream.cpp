/*
 * Encodes and decodes big-endian numbers and counted strings over a file buffer or a string
 * buffer, both driven through one std::iostream. Wider and unsigned writers funnel into the char,
 * short and long ones, and the multi-byte readers go through ReadBigEndian, so byte order is
 * settled in few places. Trouble shows in two ways: an exception from the stream becomes a
 * ReportError call, while end of data or a failed open only changes the stream state, which
 * callers test with good().
 */
#include "config/CfgFileStream.h"

#include "errors/ErrorMgr.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace {
constexpr int kWriteError = 5;
constexpr int kReadError = 3;
constexpr int kNoMemory = 25;
} // namespace

CfgFileStream::CfgFileStream(const char* fileName, Mode mode) : isFile_(true) {
    auto fb = std::make_unique<std::filebuf>();
    auto m = std::ios::binary | (mode == ForReading ? std::ios::in : (std::ios::out | std::ios::trunc));
    bool ok = fb->open(fileName, m) != nullptr;
    buf_ = std::move(fb);
    // The stream borrows the buffer. buf_ is declared before stream_ in the class, so the stream
    // is destroyed first and never outlives it.
    stream_ = std::make_unique<std::iostream>(buf_.get());
    // failbit is outside the exception mask set below, so a failed open does not throw; it is seen
    // through good().
    if (!ok) stream_->setstate(std::ios::failbit);
    // Only badbit throws. Reading past the end sets eofbit and failbit quietly, which is why the
    // readers also test good().
    stream_->exceptions(std::ios::badbit);
}

CfgFileStream::CfgFileStream() {
    buf_ = std::make_unique<std::stringbuf>(std::ios::in | std::ios::out | std::ios::binary);
    stream_ = std::make_unique<std::iostream>(buf_.get());
    stream_->exceptions(std::ios::badbit);
}

CfgFileStream::CfgFileStream(const std::string& bytes) {
    buf_ = std::make_unique<std::stringbuf>(bytes, std::ios::in | std::ios::binary);
    stream_ = std::make_unique<std::iostream>(buf_.get());
    stream_->exceptions(std::ios::badbit);
}

CfgFileStream::~CfgFileStream() {
    Close();
}

bool CfgFileStream::good() const {
    return stream_->good();
}

// isFile_ makes the downcasts here, in Close and in Bytes valid: the file constructor sets it and
// stores a filebuf, the other two leave it false and store a stringbuf.
bool CfgFileStream::IsOpen() const {
    if (!isFile_) return true;
    return static_cast<std::filebuf*>(buf_.get())->is_open();
}

// Closing also writes what is still buffered but drops the result, so Flush is the call that
// reports a failed write.
void CfgFileStream::Close() {
    if (isFile_) static_cast<std::filebuf*>(buf_.get())->close();
}

std::string CfgFileStream::Bytes() const {
    if (isFile_) return {};
    // Gives the whole content, whatever part of it has already been read.
    return static_cast<std::stringbuf*>(buf_.get())->str();
}

// --- writers ---

CfgFileStream& CfgFileStream::operator<<(signed char v) {
    return *this << static_cast<char>(v);
}
CfgFileStream& CfgFileStream::operator<<(unsigned char v) {
    return *this << static_cast<char>(v);
}

CfgFileStream& CfgFileStream::operator<<(char v) {
    try {
        stream_->put(v);
    } catch (const std::exception&) {
        ReportError(kWriteError);
    }
    return *this;
}

CfgFileStream& CfgFileStream::operator<<(unsigned short v) {
    return *this << static_cast<short>(v);
}

CfgFileStream& CfgFileStream::operator<<(short v) {
    // The unsigned copy gives a plain bit pattern to split: -2 is 0xFFFE and goes out as FF FE.
    auto u = static_cast<std::uint16_t>(v);
    *this << static_cast<char>(u >> 8);
    *this << static_cast<char>(u & 0xFF);
    return *this;
}

CfgFileStream& CfgFileStream::operator<<(int v) {
    return *this << static_cast<long>(v);
}
CfgFileStream& CfgFileStream::operator<<(unsigned int v) {
    return *this << static_cast<long>(v);
}
CfgFileStream& CfgFileStream::operator<<(unsigned long v) {
    return *this << static_cast<long>(v);
}

CfgFileStream& CfgFileStream::operator<<(long v) {
    // Keeps the low 32 bits whether long has 32 or 64: -2 becomes 0xFFFFFFFE, written FF FF FF FE.
    auto u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    for (int shift = 24; shift >= 0; shift -= 8)
        *this << static_cast<char>((u >> shift) & 0xFF);
    return *this;
}

void CfgFileStream::WriteBlock(const void* data, std::size_t count) {
    if (count == 0) return;
    try {
        stream_->write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
    } catch (const std::exception&) {
        ReportError(kWriteError);
    }
}

void CfgFileStream::Flush() {
    try {
        stream_->flush();
    } catch (const std::exception&) {
        ReportError(kWriteError);
    }
}

// --- readers ---

char CfgFileStream::GetByte() {
    int c = 0;
    try {
        c = stream_->get();
    } catch (const std::exception&) {
        ReportError(kReadError);
        return 0;
    }
    // At the end get() returns a marker, not a byte. Reading the very last byte still leaves the
    // stream good, because eofbit is set only by trying to go beyond it.
    if (!stream_->good()) return 0;
    return static_cast<char>(c);
}

std::uint32_t CfgFileStream::ReadBigEndian(int n) {
    std::uint32_t v = 0;
    try {
        for (int i = 0; i < n; ++i) {
            int c = stream_->get();
            // The bytes 12 34 give 0x12, then 0x1234. The mask turns the end marker into FF, which
            // the good() test below discards.
            v = (v << 8) | static_cast<std::uint32_t>(c & 0xFF);
        }
    } catch (const std::exception&) {
        ReportError(kReadError);
        return 0;
    }
    // A partial number is dropped: with three of four bytes left the result is 0.
    if (!stream_->good()) return 0;
    return v;
}

CfgFileStream& CfgFileStream::operator>>(signed char& v) {
    char c;
    *this >> c;
    v = static_cast<signed char>(c);
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(unsigned char& v) {
    char c;
    *this >> c;
    v = static_cast<unsigned char>(c);
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(char& v) {
    v = GetByte();
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(unsigned short& v) {
    short s;
    *this >> s;
    v = static_cast<unsigned short>(s);
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(short& v) {
    // The 16-bit cast comes first so that the top bit becomes the sign again: FF FE reads as -2.
    v = static_cast<short>(static_cast<std::uint16_t>(ReadBigEndian(2)));
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(int& v) {
    long l;
    *this >> l;
    v = static_cast<int>(l);
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(unsigned int& v) {
    long l;
    *this >> l;
    v = static_cast<unsigned int>(static_cast<std::uint32_t>(l));
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(unsigned long& v) {
    long l;
    *this >> l;
    // The long arrives sign-extended; narrowing to 32 bits removes the copied sign bits, so FF FF
    // FF FF gives 4294967295.
    v = static_cast<std::uint32_t>(l);
    return *this;
}

CfgFileStream& CfgFileStream::operator>>(long& v) {
    v = static_cast<std::int32_t>(ReadBigEndian(4));
    return *this;
}

// --- counted strings ---

void WriteString(CfgFileStream& s, const std::string& text) {
    s << static_cast<unsigned long>(text.size());
    s.WriteBlock(text.data(), text.size());
}

void ReadString(CfgFileStream& s, std::string& text) {
    unsigned long n = 0;
    s >> n;
    std::string buffer;
    // Grow with the bytes that arrive instead of trusting the length up front.
    constexpr unsigned long kStep = 4096;
    try {
        buffer.reserve(n < kStep ? n + 1 : kStep);
    } catch (const std::bad_alloc&) {
        ReportError(kNoMemory);
        return;
    }
    for (unsigned long i = 0; i < n; ++i) {
        char c;
        s >> c;
        // Zero is a valid byte of a string, so the end of the data is told by the stream state and
        // not by the value read.
        if (!s.good()) break;
        buffer.push_back(c);
    }
    // After a short read text holds the bytes that did arrive; until this line it is unchanged.
    text = std::move(buffer);
}
