#pragma once
/* The PC-card library: the user-side half of the card driver RPZVDD95. It opens the modem card
 * through the driver's request interface, moves the modem's bytes through the card's UART, drives
 * the card's registers and turns the driver's interrupt signals and card events into window
 * messages for the program.
 *
 * Every function returns an error word: 0 on success, else PIA_ERR_* bits. Calls are made on the
 * program's main thread; events are posted (WM_COMMNOTIFY, wParam 0) to the event window given to
 * PIAOpen, or to the one set with PIASetEventCallback:
 *   lParam 4  bytes have arrived (posted once until the next PIARead or PIAFlush)
 *   lParam 7  the card was taken out (told again by every PIAFlush after that)
 *   lParam 1  an error was recorded in the error level (read it with PIAResetErrorLevel; told
 *             once until then), for example PIA_ERR_OVERRUN when bytes from the card were lost
 *
 * The handle is the address of the connection record (PIA_RECORD_SIZE bytes, owned by the
 * library). Bytes 61-62 hold its flag word, least significant byte first: PIA_FLAG_ACTIVE while
 * the card is present and open, PIA_FLAG_REGISTERS while its registers can be driven,
 * PIA_FLAG_INTERRUPTS while interrupt delivery runs; the program may set PIA_FLAG_PROGRAM and
 * the bits above it for its own use, which the library keeps.
 *
 * Register selectors name up to two registers: reg1 a card port (1-15, 0xFF none), reg2 an indexed
 * card register (0-255, 0xFF none), each with a bit mask.
 *
 * Received bytes are handed out packet by packet: the card's replies are packets whose first two
 * bytes give their length (least significant first); a read returns at most one whole packet.
 *
 * The library reaches the driver through a channel: on Windows the driver's own device; on Linux
 * a local socket to the process that hosts the driver (its path: environment variable
 * QUARNEL_PCCARD, else the value "PC-Card" of the settings key "Software\Hadrel\Quarnel\2.0\Ports",
 * else a socket in the user's private runtime folder).
 */
#include <stdint.h>

/* Every function uses the C calling convention (cdecl), RPZDRV32_CALL; on x86-64 that is the
 * platform's only one. On Windows the DLL rpzdrv32.dll exports the functions undecorated under
 * these names (import library rpzdrv32.lib). */
#if defined(_MSC_VER) && defined(_M_IX86)
#define RPZDRV32_CALL __cdecl
#elif defined(__GNUC__) && defined(__i386__)
#define RPZDRV32_CALL __attribute__((cdecl))
#else
#define RPZDRV32_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* PIAHANDLE;

enum {
    PIA_RECORD_SIZE = 64,
    PIA_RECORD_FLAGS = 61,
    PIA_CONFIG_SIZE = 15,
    PIA_BUFFER_SIZE = 580, /* one receive buffer of PIAInit */
};

enum {
    PIA_FLAG_ACTIVE = 0x0001,
    PIA_FLAG_REGISTERS = 0x0002,
    PIA_FLAG_INTERRUPTS = 0x0004,
    PIA_FLAG_PROGRAM = 0x0008,
};

enum {
    PIA_ERR_NO_CARD = 0x0001,   /* no modem card found, or it was taken out */
    PIA_ERR_BUSY = 0x0002,      /* the card is used by another program */
    PIA_ERR_NO_DRIVER = 0x0004, /* the driver cannot be reached */
    PIA_ERR_HANDLE = 0x0008,    /* not a handle of an open connection */
    PIA_ERR_REQUEST = 0x0010,   /* the driver refused a request, or bad arguments */
    PIA_ERR_NOT_INIT = 0x0020,  /* PIAInit has not been called */
    PIA_ERR_OVERRUN = 0x0100,   /* received bytes were lost */
    PIA_ERR_REMOVED = 0x0200,   /* the card was taken out while open */
};

/* PIAGetStatus bits. */
enum { PIA_STATUS_PRESENT = 0x0001, PIA_STATUS_INTERRUPTS = 0x0002, PIA_STATUS_INIT = 0x0004 };

/* PIAMaskRegisterBits modes. */
enum { PIA_MASK_CLEAR = 1, PIA_MASK_SET = 3 };

typedef struct PIA_REGSEL {
    uint32_t reg1, mask1, reg2, mask2;
} PIA_REGSEL;

/* Driver configuration (PIA_CONFIG_SIZE bytes):
 *   0 card variant, 1 card revision, 2 COM port of the card's UART (0 none), 3 access path
 *   (the program's), 4 IRQ, 5-8 I/O base, 9 socket, 10 configuration option, 11 Vcc,
 *   12 receive buffers, 13 and 14 the two link-quality values the card reports. */

uint32_t RPZDRV32_CALL PIAOpen(PIAHANDLE* handle, uint32_t eventWindow);
uint32_t RPZDRV32_CALL PIAClose(PIAHANDLE handle);
uint32_t RPZDRV32_CALL PIAGetConfig(PIAHANDLE handle, uint8_t* config);
uint32_t RPZDRV32_CALL PIAGetStatus(PIAHANDLE handle, uint16_t* status);
/* Starts the data path with `buffers` receive buffers of PIA_BUFFER_SIZE bytes (at least 1). */
uint32_t RPZDRV32_CALL PIAInit(PIAHANDLE handle, uint8_t buffers);
/* *count: in, the room in buffer; out, the bytes read (one packet at most). */
uint32_t RPZDRV32_CALL PIARead(PIAHANDLE handle, uint8_t* buffer, int32_t* count);
/* *count: in, the bytes to send; out, the bytes sent (for a card taken out: all, lost). */
uint32_t RPZDRV32_CALL PIAWrite(PIAHANDLE handle, const uint8_t* buffer, int32_t* count);
uint32_t RPZDRV32_CALL PIAFlush(PIAHANDLE handle);
uint32_t RPZDRV32_CALL PIASetCommTimeout(PIAHANDLE handle, int32_t milliseconds);
/* 0: events go to the window given to PIAOpen. */
uint32_t RPZDRV32_CALL PIASetEventCallback(PIAHANDLE handle, uint32_t window);
/* ORs the error level recorded since the last call into *level and clears it. */
uint32_t RPZDRV32_CALL PIAResetErrorLevel(PIAHANDLE handle, uint32_t* level);
/* *value: the bits of the selector's registers under their masks, ORed. */
uint32_t RPZDRV32_CALL PIAGetRegisterBits(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t* value);
/* *mask: the selector's masks, ORed. */
uint32_t RPZDRV32_CALL PIAGetRegisterMask(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t* mask);
/* PIA_MASK_SET sets the selector's bits, PIA_MASK_CLEAR clears them. */
uint32_t RPZDRV32_CALL PIAMaskRegisterBits(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t mode);
/* Keeps a copy of the selector's registers (under their masks) for PIACompareShadowBits. */
uint32_t RPZDRV32_CALL PIAUpdateShadow(PIAHANDLE handle, const PIA_REGSEL* selector);
/* *match: 1 when a bit of the selector's masks is set in the kept copy, else 0. */
uint32_t RPZDRV32_CALL PIACompareShadowBits(PIAHANDLE handle, const PIA_REGSEL* selector, uint32_t* match);

#ifdef __cplusplus
}
#endif
