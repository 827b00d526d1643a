/*
 * Probes Card Services once at construction, then registers for events, looks up a configured card
 * and forwards events to the handler. Requests leave through Call, which uses the 32-bit service
 * or real-mode INT 1Ah depending on binding_, so the other methods just build and parse packets.
 * Events return through CardEvent, either directly or by way of Callback, and change the same
 * state_ that registration uses. RegisterClient and FindCard do nothing while present_ is false.
 */
#include "driver/CardServicesClient.h"

#include <algorithm>
#include <cstring>

namespace rpzvdd {

CardServicesClient::CardServicesClient(KernelServices& kernel, CardEventHandler& handler,
                                       std::uint16_t minimumLevel, const char* clientName,
                                       const char* vendorText)
    : kernel_(kernel), handler_(handler), clientName_(clientName), vendorText_(vendorText) {
    // The low 32 bits of the object's own address serve as the tag that CardEvent matches against
    // incoming events.
    clientData_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&clientData_));

    std::uint16_t version = 0;
    binding_ = kernel_.PcCardVersion(version) ? 2 : 1;

    std::uint8_t info[csinfo::kSize] = {};
    std::uint16_t handle = 0;
    // A success status is not enough: the signature bytes must also be there. On failure the
    // socket range keeps its empty default of 1 to 0.
    if (Call(CS_GetCardServicesInfo, handle, false, info, sizeof info) != CS_SUCCESS ||
        info[csinfo::kSignature] != 'C' || info[csinfo::kSignature + 1] != 'S') {
        present_ = false;
        return;
    }
    present_ = true;
    revision_ = GetU16(info + csinfo::kRevision);
    level_ = GetU16(info + csinfo::kLevel);
    const std::uint32_t count = GetU16(info + csinfo::kCount);
    // At this level sockets count from 1, otherwise from 0: two sockets give 1 to 2 here and 0 to
    // 1 below. The count > 0 test below keeps count - 1 from wrapping to 0xFFFFFFFF.
    if (level_ == 0x0200) {
        firstSocket_ = 1;
        lastSocket_ = count;
    } else if (count > 0) {
        firstSocket_ = 0;
        lastSocket_ = count - 1;
    } // else: no sockets, the range stays empty
    // The vendor string: 66 bytes from its offset (never beyond the packet), cut after its length.
    const std::uint32_t off = GetU16(info + csinfo::kVStrOff);
    const std::uint32_t len = GetU16(info + csinfo::kVStrLen);
    if (off < sizeof info) {
        // With the 214-byte packet, an offset of 200 leaves 14 bytes to copy; the rest of vendor_
        // stays zero.
        const std::uint32_t n = std::min<std::uint32_t>(csinfo::kVendorField, sizeof info - off);
        std::memcpy(vendor_.data(), info + off, n);
    }
    if (len < static_cast<std::uint32_t>(csinfo::kVendorField)) vendor_[len] = '\0';
    vendor_[csinfo::kVendorField] = '\0';

    // Too low a level disables the client, though the revision, level and socket range already
    // read stay available.
    if (level_ < minimumLevel) present_ = false;
}

CardServicesClient::~CardServicesClient() {
    // Deregistration comes first because Card Services may hold the V86 callback address until
    // then.
    DeregisterClient();
    if (v86Cb_) kernel_.FreeV86Callback(v86CbSeg_, v86CbOff_);
}

// Sends one request and returns its status. handle is both input and output, and packet is
// overwritten with the results.
std::uint16_t CardServicesClient::Call(std::uint8_t function, std::uint16_t& handle, bool withCallback,
                                       std::uint8_t* packet, std::uint16_t length) {
    if (binding_ == 2)
        return kernel_.CardServices(function, handle, withCallback ? this : nullptr, packet, length);

    // Real-mode Card Services through INT 1Ah in nested V86 mode, with the packet in a translation buffer.
    ClientRegs regs;
    std::uint16_t seg = 0, off = 0;
    // 0xFFFF differs from CS_SUCCESS, so callers treat a failed buffer allocation like any refused
    // request.
    if (!kernel_.AllocV86Buffer(packet, length, seg, off)) return 0xFFFF;
    // The callback is allocated on first use and kept for later registrations; the destructor
    // frees it.
    if (withCallback && !v86Cb_) v86Cb_ = kernel_.AllocV86Callback(this, v86CbSeg_, v86CbOff_);
    // AH holds 0xAF and AL the function, so RegisterClient (0x10) gives AX = 0xAF10.
    regs.ax = static_cast<std::uint16_t>((kCsV86Function << 8) | function);
    regs.dx = handle;
    if (withCallback && v86Cb_) {
        regs.di = v86CbSeg_;
        regs.si = v86CbOff_;
    }
    regs.es = seg;
    regs.bx = off;
    regs.cx = length;
    kernel_.BeginNestedV86Exec();
    kernel_.ExecV86Int(0x1A, regs);
    kernel_.EndNestedExec();
    // This copies the results back into packet, so it has to follow the interrupt and precede any
    // parsing by the caller.
    kernel_.FreeV86Buffer(seg, off, packet, length);
    handle = regs.dx;
    return regs.ax;
}

bool CardServicesClient::RegisterClient(std::uint16_t eventMask) {
    // A failed attempt leaves state_ at Registering, so DeregisterClient must reset it before
    // another try can pass this test.
    if (!present_ || state_ != NotRegistered) return false;
    state_ = Registering;
    std::uint8_t packet[regclient::kSize] = {};
    PutU16(packet + regclient::kAttributes, kRegisterAttributes);
    PutU16(packet + regclient::kEventMask, eventMask);
    PutU32(packet + regclient::kClientData, clientData_);
    PutU16(packet + regclient::kVersion, level_);
    std::uint16_t handle = 0;
    if (Call(CS_RegisterClient, handle, true, packet, sizeof packet) == CS_SUCCESS) {
        clientHandle_ = handle;
        state_ = Registered;
    }
    return state_ != Registering;
}

void CardServicesClient::DeregisterClient() {
    if (state_ == NotRegistered) return;
    if (clientHandle_ == 0) {
        // RegisterClient never handed out a handle: there is nothing to deregister.
        state_ = NotRegistered;
        return;
    }
    std::uint16_t handle = clientHandle_;
    std::uint8_t none[1] = {};
    const std::uint16_t status = Call(CS_DeregisterClient, handle, false, none, 0);
    clientHandle_ = 0;
    // A refused deregistration still drops the handle; a second call then takes the zero-handle
    // path and returns to NotRegistered.
    state_ = status == CS_SUCCESS ? NotRegistered : Registering;
}

bool CardServicesClient::FindCard(std::uint16_t socket, CardRecord& record) {
    if (!present_) return false;
    record.fill(0);
    std::uint32_t first = firstSocket_, last = lastSocket_;
    // A specific socket is tried as given, without checking it against the detected range.
    if (socket != 0xFFFF) first = last = socket;
    for (std::uint32_t s = first; s <= last; ++s) {
        std::uint8_t cfg[cfginfo::kSize] = {};
        PutU16(cfg + cfginfo::kSocket, static_cast<std::uint16_t>(s));
        std::uint16_t handle = clientHandle_;
        // A socket whose configuration cannot be read is skipped and the search goes on.
        if (Call(CS_GetConfigurationInfo, handle, false, cfg, sizeof cfg) != CS_SUCCESS) continue;
        const std::uint16_t manuf = GetU16(cfg + cfginfo::kManufCode);
        if (manuf == kModemManufacturerCode) {
            manufCode_ = manuf;
            manufInfo_ = GetU16(cfg + cfginfo::kManufInfo);
            // The low nibble plus 3 goes to byte 0 and the next nibble to byte 1: 0x0021 gives 4
            // and 2.
            record[0] = static_cast<std::uint8_t>((manufInfo_ & 0x0F) + 3);
            record[1] = static_cast<std::uint8_t>((manufInfo_ >> 4) & 0x0F);
        } else if (GetU32(cfg + cfginfo::kConfigBase) == kAltCardConfigBase &&
                   cfg[cfginfo::kNumPorts1] == kAltCardPorts) {
            record[0] = 0;
            record[1] = 0;
        } else {
            return false;
        }
        record[4] = cfg[cfginfo::kAssignedIrq];
        // The 16-bit port is widened to fill bytes 5 to 8. Bytes 2, 3 and 9 are not written and
        // stay zero.
        PutU32(record.data() + 5, GetU16(cfg + cfginfo::kBasePort1));
        record[10] = static_cast<std::uint8_t>(s);
        record[11] = cfg[cfginfo::kOption];
        record[12] = cfg[cfginfo::kVcc];
        record[13] = cfg[cfginfo::kVpp1];
        record[14] = cfg[cfginfo::kVpp2];
        return true;
    }
    return false;
}

std::uint16_t CardServicesClient::CardEvent(std::uint16_t event, std::uint16_t socket, std::uint16_t info,
                                            std::uint16_t clientData) {
    // Events carry 16 bits of client data, so just the low word of the tag is compared; a mismatch
    // returns 0 without reaching the handler.
    if (clientData != static_cast<std::uint16_t>(clientData_)) return 0;
    const std::uint16_t result = handler_.OnCardEvent(event, socket, info);
    if (event == 130) state_ = Completed;
    return result;
}

void CardServicesClient::Callback(ClientRegs& regs) {
    regs.ax = CardEvent(regs.al(), regs.cx, regs.dx, regs.di);
    regs.carry = false;
}

} // namespace rpzvdd
