/*
 * Models the register side of a modem card with a byte array for the ports, a second one for the
 * indexed registers and a queue of received bytes. Modem bytes enter through ToHost and leave one
 * by one through reads of port 0, while host bytes go straight out through onHostBytes.
 * UpdateCounts derives the count and status registers from the queue, so ToHost, Read and Write
 * run it after changing the queue or the interrupt enable. Bit 7 of port 3 decides which register
 * set ports 0, 1 and 7 reach.
 */
#include "driver/sim/SimModemCard.h"

#include "driver/DriverTypes.h"

namespace rpzvdd::sim {

SimModemCard::SimModemCard(SimKernel& kernel, std::uint8_t irq) : kernel_(kernel), irq_(irq) {
    ports_[5] = 0x60; // transmitter empty
    ports_[2] = 0x01;
}

SimCard SimModemCard::Card(std::uint16_t ioBase, std::uint16_t manufInfo) {
    SimCard c = SimCard::Modem(ioBase, irq_, manufInfo);
    c.numPorts = kPorts;
    c.registers = this;
    return c;
}

void SimModemCard::FromComPort(const std::uint8_t* data, std::size_t n) {
    if (n > 0 && onHostBytes) onHostBytes(data, n);
}

void SimModemCard::UpdateCounts() {
    const std::size_t n = rx_.size();
    indexed_[kRegRxCountLow] = static_cast<std::uint8_t>(n & 0xFF);
    indexed_[kRegRxCountHigh] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    // Only bit 0 follows the queue, so 0x60 becomes 0x61 while bytes wait and the transmitter bits
    // stay.
    ports_[5] = static_cast<std::uint8_t>((ports_[5] & ~0x01) | (n > 0 ? 0x01 : 0x00));
    ports_[2] = (n > 0 && (ports_[1] & 0x01)) ? 0x04 : 0x01;
}

void SimModemCard::ToHost(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (comPortOpen_ && toComPort) {
        toComPort(data, n);
        return;
    }
    // One call counts as one packet: all its n bytes are lost, and nothing is queued or signalled.
    if (overrunPackets_ > 0) {
        --overrunPackets_;
        overruns_ += n;
        indexed_[kRegRxStatus] |= 0x01;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // A full queue keeps its oldest bytes and drops the new ones, counting each.
        if (rx_.size() >= kReceiveCapacity) {
            ++overruns_;
            indexed_[kRegRxStatus] |= 0x01;
            continue;
        }
        rx_.push_back(data[i]);
    }
    UpdateCounts();
    // Raised once per call and after the counts are set, so a handler finds the registers up to
    // date.
    if (ports_[1] & 0x01) kernel_.RaiseIrq(irq_);
}

void SimModemCard::SetReady(bool ready) {
    ports_[6] = static_cast<std::uint8_t>(ready ? (ports_[6] | 0x08) : (ports_[6] & ~0x08));
    indexed_[kRegReady] = static_cast<std::uint8_t>(ready ? (indexed_[kRegReady] | 0x08)
                                                          : (indexed_[kRegReady] & ~0x08));
}

void SimModemCard::SetIndexed(std::uint8_t index, std::uint8_t value) {
    indexed_[index] = value;
}

void SimModemCard::SetPort(std::uint16_t offset, std::uint8_t value) {
    if (offset < kPorts) ports_[offset] = value;
}

std::uint8_t SimModemCard::Read(std::uint16_t offset) {
    if (offset >= kPorts) return 0xFF;
    switch (offset) {
    case 0: {
        if (Switched()) return ports_[0];
        if (rx_.empty()) return 0;
        const std::uint8_t v = rx_.front();
        rx_.pop_front();
        UpdateCounts();
        return v;
    }
    case 1:
        if (Switched()) {
            if (!indexSelected_) return index_; // reading the index back
            indexSelected_ = false;
            const std::uint8_t v = indexed_[index_];
            // Cleared only after v took the old value, so the reader still sees the overrun once.
            if (index_ == kRegRxStatus) indexed_[index_] = 0;
            return v;
        }
        return ports_[1];
    case 7:
        return Switched() ? static_cast<std::uint8_t>(hostStatus_ | (stale_ ? 0x02 : 0x00)) : ports_[7];
    default:
        return ports_[offset];
    }
}

void SimModemCard::WriteIndexed(std::uint8_t index, std::uint8_t value) {
    switch (index) {
    case kRegRxCountLow:
    case kRegRxCountHigh:
    case kRegRxStatus:
        return; // read-only
    case kRegBootControl: {
        const std::uint8_t previous = indexed_[index];
        indexed_[index] = value;
        // The new value is stored first, and rewriting the same value calls nobody.
        if (previous != value && onBootControl) onBootControl(previous, value);
        return;
    }
    default:
        indexed_[index] = value;
    }
}

void SimModemCard::Write(std::uint16_t offset, std::uint8_t value) {
    if (offset >= kPorts) return;
    switch (offset) {
    case 0:
        if (Switched()) {
            ports_[0] = value; // divisor latch
            return;
        }
        if (onHostBytes) onHostBytes(&value, 1);
        return;
    case 1:
        if (Switched()) {
            if (!indexSelected_) {
                index_ = value;
                indexSelected_ = true;
            } else {
                indexSelected_ = false;
                WriteIndexed(index_, value);
            }
            return;
        }
        ports_[1] = value;
        UpdateCounts();
        // Bytes that came while the interrupt was disabled raised none, so enabling it has to
        // announce them now.
        if ((value & 0x01) && !rx_.empty()) kernel_.RaiseIrq(irq_);
        return;
    case 2:
    case 5:
    case 6:
        return; // read-only status
    case 3:
        ports_[3] = value;
        // Drops a half-finished index selection, so the next switched write to port 1 is taken as
        // an index.
        indexSelected_ = false;
        return;
    case 7:
        if (Switched()) {
            if (value == 0x80) hostStatus_ = 0x20;
            return;
        }
        ports_[7] = value;
        return;
    default:
        ports_[offset] = value;
    }
}

} // namespace rpzvdd::sim
