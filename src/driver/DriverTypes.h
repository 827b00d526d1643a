// RPZVDD95: request numbers, status words, control messages and Card Services packet layouts.
#pragma once

#include "driver/KernelServices.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef RPZVDD95_MODEM_MANUFACTURER
#define RPZVDD95_MODEM_MANUFACTURER 0x01C5
#endif

namespace rpzvdd {

// PC Card manufacturer identifier of the modem card (a build setting).
inline constexpr std::uint16_t kModemManufacturerCode = RPZVDD95_MODEM_MANUFACTURER;

// Device descriptor block.
struct DeviceDescriptor {
    char name[9];
    std::uint8_t versionMajor;
    std::uint8_t versionMinor;
    std::uint16_t sdkVersion;
    std::uint16_t deviceId;
    std::uint32_t initOrder;
    const char* description;
};

extern const DeviceDescriptor _The_DDB;

// Control messages the driver handles (others succeed by default).
enum ControlMessage : std::uint32_t {
    Device_Init = 0x0001,
    System_Exit = 0x0005,
    Sys_Dynamic_Device_Init = 0x001B,
    Sys_Dynamic_Device_Exit = 0x001C,
    W32_DeviceIoControl = 0x0023,
};

// Parameters of a device I/O control request; buffers are guest addresses.
struct DIOCParams {
    std::uint32_t ioControlCode = 0;
    GuestAddr inBuffer = 0;
    std::uint32_t inSize = 0;
    GuestAddr outBuffer = 0;
    std::uint32_t outSize = 0;
};

inline constexpr std::uint32_t DIOC_OPEN = 0;
inline constexpr std::uint32_t DIOC_CLOSEHANDLE = 0xFFFFFFFFu;
inline constexpr std::uint32_t DIOC_FAILED = 0xFFFFFFFFu;

// Request numbers.
enum : std::uint16_t {
    FN_CS_INFO = 0x8000,
    FN_OPEN_CARD = 0x8001,
    FN_REGISTER_EVENTS = 0x8002,
    FN_CLOSE_CARD = 0x8003,
    FN_START_IRQ = 0x8004,
    FN_STOP_IRQ = 0x8005,
    FN_SET_REGISTERS = 0x8006,
    FN_WRITE_PORT = 0x8007,
    FN_READ_PORT = 0x8008,
    FN_WRITE_INDEXED = 0x8009,
    FN_READ_INDEXED = 0x800A,
    FN_PRESENT = 0x8100,
    FN_DIAGNOSTICS = 0x8200,
    FN_RESERVED_1 = 0x8FFE,
    FN_RESERVED_2 = 0x8FFF,
};

// Status words.
enum : std::uint16_t {
    ST_OK = 0,
    ST_FAILED = 1,
    ST_BAD_SOCKET = 2,
    ST_BAD_HANDLE = 3,
    ST_NO_CARD = 4,
    ST_NOT_CONFIGURED = 6,
    ST_REGISTER_FAILED = 8,
    ST_NO_CARD_SERVICES = 9,
    ST_SHORT_BLOCK = 10,
    ST_ALREADY_STARTED = 11,
    ST_APC_REGISTERED = 12,
};

// Minimum Win32 parameter block lengths.
inline constexpr std::uint32_t kMinBlock[11] = {10, 16, 8, 2, 14, 2, 5, 9, 9, 10, 9};
inline constexpr std::uint32_t kDiagnosticsMinInput = 1000;

inline constexpr char kInt2FApiName[] = "RPZ VxD Protected Mode API R1A";
inline constexpr std::uint16_t kInt2FVendorApi = 0x168A;

// Card information record written by FN_OPEN_CARD.
inline constexpr std::uint32_t kCardRecordSize = 15;

// Card Services functions, status and attributes used by the driver.
enum : std::uint8_t {
    CS_DeregisterClient = 0x02,
    CS_GetConfigurationInfo = 0x04,
    CS_GetCardServicesInfo = 0x0B,
    CS_RegisterClient = 0x10,
};
inline constexpr std::uint16_t CS_SUCCESS = 0;
inline constexpr std::uint16_t kCsMinimumLevel = 0x0200;
inline constexpr std::uint16_t kRegisterAttributes = 0x000C;
inline constexpr std::uint8_t kCsV86Function = 0xAF; // AH for INT 1Ah

// GetCardServicesInfo packet.
namespace csinfo {
inline constexpr std::uint16_t kSize = 214;
inline constexpr int kInfoLen = 0, kSignature = 2, kCount = 4, kRevision = 6, kLevel = 8, kVStrOff = 10,
                     kVStrLen = 12;
inline constexpr int kVendorField = 66;
} // namespace csinfo

// GetConfigurationInfo packet.
namespace cfginfo {
inline constexpr std::uint16_t kSize = 37;
inline constexpr int kSocket = 0, kAttributes = 2, kVcc = 4, kVpp1 = 5, kVpp2 = 6, kIntType = 7,
                     kConfigBase = 8, kStatus = 12, kPin = 13, kCopy = 14, kOption = 15, kPresent = 16,
                     kFirstDevType = 17, kFuncCode = 18, kSysInitMask = 19, kManufCode = 20, kManufInfo = 22,
                     kCardValues = 24, kAssignedIrq = 25, kIrqAttributes = 26, kBasePort1 = 28,
                     kNumPorts1 = 30, kAttributes1 = 31, kBasePort2 = 32, kNumPorts2 = 34, kAttributes2 = 35,
                     kIOAddrLines = 36;
} // namespace cfginfo

// RegisterClient packet.
namespace regclient {
inline constexpr std::uint16_t kSize = 14;
inline constexpr int kAttributes = 0, kEventMask = 2, kClientData = 4, kVersion = 12;
} // namespace regclient

// The alternative card: configuration registers at this base and 8 I/O ports.
inline constexpr std::uint32_t kAltCardConfigBase = 0x688;
inline constexpr std::uint8_t kAltCardPorts = 8;

// VPICD complete status bit: IRQ physically masked.
inline constexpr std::uint32_t kVpicdPhysMasked = 0x04;

// Little-endian helpers for packets.
inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds a request's parameter block: little-endian fields in the order the request reads them.
struct RequestBlock {
    std::vector<std::uint8_t> b;
    RequestBlock& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    RequestBlock& u16(std::uint16_t v) {
        b.resize(b.size() + 2);
        PutU16(b.data() + b.size() - 2, v);
        return *this;
    }
    RequestBlock& u32(std::uint32_t v) {
        b.resize(b.size() + 4);
        PutU32(b.data() + b.size() - 4, v);
        return *this;
    }
    RequestBlock& pad(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

} // namespace rpzvdd
