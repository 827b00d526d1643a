/*
 * Composes the command frames sent to the modem and takes replies apart, all in one fixed buffer
 * inside the frame. Changes of length go through SetLength, which clamps the value and writes the
 * closing zero, so the buffer's 644 bytes hold at most 643 characters and that zero. The derived
 * frames write their header into the same buffer, and Payload and Arguments hand out pointers into
 * it rather than copies, so such a pointer is good only while the frame lives and its text stays
 * unchanged.
 */
#include "protocol/PelkorFrame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

PelkorFrame::PelkorFrame() = default;

PelkorFrame::PelkorFrame(const char* text, int n) {
    if (!text)
        n = 0;
    else if (n == 0)
        n = static_cast<int>(std::strlen(text));
    // A negative n ends up as an empty frame.
    n = std::clamp(n, 0, kMaxCapacity);
    if (n > 0) std::memcpy(text_, text, static_cast<std::size_t>(n));
    SetLength(n);
}

PelkorFrame::PelkorFrame(const PelkorFrame& other) {
    *this = other;
}

PelkorFrame& PelkorFrame::operator=(const PelkorFrame& other) {
    if (this == &other) return *this;
    // The capacity is copied too, so assigning a fresh frame also undoes an earlier SetCapacity.
    capacity_ = std::clamp(other.capacity_, 0, kMaxCapacity);
    int n = std::clamp(other.length_, 0, static_cast<int>(sizeof text_) - 1);
    std::memcpy(text_, other.text_, static_cast<std::size_t>(n));
    SetLength(n);
    return *this;
}

PelkorFrame& PelkorFrame::operator=(const char* text) {
    int n = text ? static_cast<int>(std::strlen(text)) : 0;
    if (n > capacity_) {
        // Longer text raises the capacity instead of being cut to it: with capacity 100, 200
        // characters make it 200, while 700 are cut at 640.
        capacity_ = std::min(n, kMaxCapacity);
        n = capacity_;
    }
    if (n > 0) std::memcpy(text_, text, static_cast<std::size_t>(n));
    SetLength(n);
    return *this;
}

void PelkorFrame::SetLength(int n) {
    length_ = std::clamp(n, 0, static_cast<int>(sizeof text_) - 1);
    text_[length_] = 0;
}

bool PelkorFrame::HasPrefix(const char* prefix) const {
    const int n = static_cast<int>(std::strlen(prefix));
    return length_ >= n && std::memcmp(text_, prefix, static_cast<std::size_t>(n)) == 0;
}

std::uint8_t& PelkorFrame::At(int index) {
    index = std::clamp(index, 0, capacity_);
    if (index > length_) SetLength(index);
    return text_[index];
}

void PelkorFrame::SetBytes(const std::uint8_t* bytes, int n) {
    n = std::clamp(n, 0, kMaxCapacity);
    // The source may overlap this frame's own text, for instance its payload, hence memmove.
    if (n > 0) std::memmove(text_, bytes, static_cast<std::size_t>(n));
    SetLength(n);
}

void PelkorFrame::SetCapacity(int n) {
    capacity_ = std::clamp(n, 0, kMaxCapacity);
}

const std::uint8_t* PelkorFrame::Payload(int& length) const {
    const void* colon = std::memchr(text_, ':', static_cast<std::size_t>(length_));
    if (!colon) {
        length = 0;
        return nullptr;
    }
    // For "DM:abc" the colon is at 2, after is 3 and the length 6 - 3 = 3. "DM:" gives length 0
    // with a pointer that is not null.
    const int after = static_cast<int>(static_cast<const std::uint8_t*>(colon) - text_) + 1;
    length = length_ - after;
    return text_ + after;
}

const std::uint8_t* PelkorFrame::Arguments(const char* name, int& length) const {
    if (!HasPrefix(name)) {
        length = 0;
        return nullptr;
    }
    const int start = static_cast<int>(std::strlen(name));
    // The search starts behind the name: "QAxyz:1" with "QA" has its colon at 5 and yields the 3
    // characters "xyz".
    const void* colon = std::memchr(text_ + start, ':', static_cast<std::size_t>(length_ - start));
    const int end = colon ? static_cast<int>(static_cast<const std::uint8_t*>(colon) - text_) : length_;
    length = end - start;
    return text_ + start;
}

RM_Frame::RM_Frame() {
    Rewrite();
}

void RM_Frame::SetAddress(std::uint32_t address) {
    address_ = address;
    Rewrite();
}

void RM_Frame::SetCount(std::uint32_t count) {
    count_ = count;
    Rewrite();
}

void RM_Frame::Rewrite() {
    char buf[40];
    // The precisions are minimum widths: address 0x1234 and count 0x200 give "RM01234,0200:".
    const int n = std::snprintf(buf, sizeof buf, "RM%.5lX,%.4X:", static_cast<unsigned long>(address_),
                                static_cast<unsigned>(count_));
    std::memcpy(text_, buf, static_cast<std::size_t>(n));
    SetLength(n);
}

WM_Frame::WM_Frame() {
    SetLength(kHeader);
    SetAddress(0);
}

void WM_Frame::SetAddress(std::uint32_t address) {
    address_ = address;
    // The header has room for five digits: the modem's address space is 1 MB.
    char buf[16];
    std::snprintf(buf, sizeof buf, "WM%.5lX:", static_cast<unsigned long>(address & 0xFFFFFu));
    // Exactly eight characters are copied, without snprintf's zero, which would overwrite the
    // first data byte.
    std::memcpy(text_, buf, kHeader);
    if (length_ < kHeader) SetLength(kHeader);
}

void WM_Frame::SetData(const std::uint8_t* bytes, int n) {
    if (n < 0 || n + kHeader > capacity_) return;
    if (n > 0) std::memcpy(text_ + kHeader, bytes, static_cast<std::size_t>(n));
    SetLength(n + kHeader);
}

void WM_Frame::AppendData(const std::uint8_t* bytes, int n) {
    if (n < 0 || length_ + n > capacity_) return;
    if (n > 0) std::memcpy(text_ + length_, bytes, static_cast<std::size_t>(n));
    SetLength(length_ + n);
}

void WM_Frame::FillData(std::uint8_t value) {
    // The room follows from the capacity, so SetCapacity has to come before this call.
    const int room = std::max(0, capacity_ - kHeader);
    std::memset(text_ + kHeader, value, static_cast<std::size_t>(room));
    SetLength(kHeader + room);
}

QR_Frame::QR_Frame(const char* name) {
    char buf[700];
    int n = std::snprintf(buf, sizeof buf, "QR%s:", name ? name : "");
    // snprintf returns the length the whole text would have had, so a long name must be clamped
    // before the copy.
    n = std::clamp(n, 0, std::min<int>(kMaxCapacity, sizeof buf - 1));
    std::memcpy(text_, buf, static_cast<std::size_t>(n));
    SetLength(n);
}
