#pragma once
// Service frames: one command to the modem or one reply from it. The text may hold
// any byte value; a zero byte always follows the last character.
#include <cstdint>
#include <string>

class PelkorFrame {
public:
    static constexpr int kMaxCapacity = 640;

    PelkorFrame();
    // n characters of text, or its string length when n is 0; cut to 640.
    PelkorFrame(const char* text, int n);
    virtual ~PelkorFrame() = default;
    PelkorFrame(const PelkorFrame& other);
    PelkorFrame& operator=(const PelkorFrame& other);
    PelkorFrame& operator=(const char* text);

    bool HasPrefix(const char* prefix) const;
    // Position of a character; clamped to the capacity, and raising the length to it.
    std::uint8_t& At(int index);
    const std::uint8_t* Text() const { return text_; }
    std::uint8_t* Text() { return text_; }
    int Length() const { return length_; }
    int Capacity() const { return capacity_; }
    void SetCapacity(int n);
    // Replaces the characters with n bytes as they are (cut to 640).
    void SetBytes(const std::uint8_t* bytes, int n);
    // Characters after the first ':' (null and 0 when there is no colon).
    const std::uint8_t* Payload(int& length) const;
    // When the frame begins with name: the characters between it and the first ':'
    // (or the end); otherwise null and 0.
    const std::uint8_t* Arguments(const char* name, int& length) const;
    std::string AsString() const { return std::string(reinterpret_cast<const char*>(text_), length_); }

protected:
    void SetLength(int n);

    std::uint8_t text_[644] = {};
    std::int32_t length_ = 0;
    std::int32_t capacity_ = kMaxCapacity;
};

// "RM%05.5lX,%04.4X:" — read count bytes of modem memory at address.
class RM_Frame : public PelkorFrame {
public:
    RM_Frame();
    void SetAddress(std::uint32_t address);
    void SetCount(std::uint32_t count);
    std::uint32_t Address() const { return address_; }
    std::uint32_t Count() const { return count_; }

private:
    void Rewrite();
    std::uint32_t address_ = 0;
    std::uint32_t count_ = 1;
};

// "WM%05.5lX:" followed by the raw bytes to write at address.
class WM_Frame : public PelkorFrame {
public:
    static constexpr int kHeader = 8;

    WM_Frame();
    // Rewrites the 8-character header in place; the data stays.
    void SetAddress(std::uint32_t address);
    // n bytes after the header (ignored when they do not fit).
    void SetData(const std::uint8_t* bytes, int n);
    // Appends n bytes after the data already held (ignored when they do not fit).
    void AppendData(const std::uint8_t* bytes, int n);
    // Fills the whole room after the header with one value.
    void FillData(std::uint8_t value);
    int DataLength() const { return length_ - kHeader; }
    const std::uint8_t* Data() const { return text_ + kHeader; }
    std::uint32_t Address() const { return address_; }
    std::uint32_t EndAddress() const { return address_ + static_cast<std::uint32_t>(length_ - kHeader); }
    std::int32_t Segment() const { return segment_; }
    void SetSegment(std::int32_t segment) { segment_ = segment; }

private:
    std::uint32_t address_ = 0;
    std::int32_t segment_ = 0;
};

// "QR%s:" — a text query by name.
class QR_Frame : public PelkorFrame {
public:
    explicit QR_Frame(const char* name);
};
