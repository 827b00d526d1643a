#pragma once
/* The binary-protocol library for RSx modems: its C interface, exported by the
 * shared library quarnel_binprotocol. Every function answers true (non-zero) on
 * success. The library owns the COM port between Open and Close; calls are made
 * on the program's main thread, one at a time (a call made while another one
 * runs, for example from a window message handled during a download, is refused
 * with false).
 *
 * Progress: after SetWindowHandle the long operations post window messages to
 * that window and let the window handle them at once. Each operation posts a
 * maximum first and then steps with the absolute position 1..maximum:
 *   Download        3026 (64 KB blocks to erase), 3025 per block;
 *                   3028 (data frames), 3027 per frame
 *   StoreBinConfig  3030 (data frames), 3029 per frame
 *   FlashErase      3026 (sectors), 3025 per sector
 *   FlashProgram    3028 (data frames, at least 1), 3027 per frame
 *   FlashReadJar    3030 (data frames), 3029 per frame
 *
 * CheckModemMode stores 0 for configuration download mode, 1 for factory mode and
 * 2 for firmware download mode. ChangeBaudFlash takes a rate code: 7 = 115200
 * baud (the flash rate), 6 = 57600, 5 = 38400, 0 = back to 9600.
 */
#include <stdbool.h>
#include <stdint.h>

/* Every function uses the C calling convention (cdecl), BINPROTOCOL_CALL; on
 * x86-64 that is the platform's only one. On Windows the DLL
 * quarnel_binprotocol.dll exports the functions undecorated under these names
 * (import library quarnel_binprotocol.lib). */
#if defined(_MSC_VER) && defined(_M_IX86)
#define BINPROTOCOL_CALL __cdecl
#elif defined(__GNUC__) && defined(__i386__)
#define BINPROTOCOL_CALL __attribute__((cdecl))
#else
#define BINPROTOCOL_CALL
#endif

#if defined(QUARNEL_BINPROTOCOL_BUILD) && defined(__ELF__)
#define BINPROTOCOL_API __attribute__((visibility("default")))
#else
#define BINPROTOCOL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Port 1..9 ("COM1".."COM9"). An earlier connection still open is closed first. */
BINPROTOCOL_API bool BINPROTOCOL_CALL Open(int port);
/* True when the port is closed (also when nothing was open). */
BINPROTOCOL_API bool BINPROTOCOL_CALL Close(void);
BINPROTOCOL_API bool BINPROTOCOL_CALL CheckModemMode(uint8_t* mode);
BINPROTOCOL_API bool BINPROTOCOL_CALL ExitFactoryMode(void);
/* buffer: at least 12 characters. */
BINPROTOCOL_API bool BINPROTOCOL_CALL ReadRad(char* buffer);
/* buffer: at least 100 characters. */
BINPROTOCOL_API bool BINPROTOCOL_CALL ReadSwInfo(char* buffer);
/* 0: no progress messages. */
BINPROTOCOL_API void BINPROTOCOL_CALL SetWindowHandle(uint32_t window);
BINPROTOCOL_API bool BINPROTOCOL_CALL ChangeBaudFlash(int code);
BINPROTOCOL_API bool BINPROTOCOL_CALL Download(long length, const uint8_t* image, bool javaFlag);
BINPROTOCOL_API bool BINPROTOCOL_CALL StoreBinConfig(long length, const uint8_t* image);
/* 64 KB sectors, 0..31. */
BINPROTOCOL_API bool BINPROTOCOL_CALL FlashErase(int firstSector, int lastSector);
BINPROTOCOL_API bool BINPROTOCOL_CALL FlashProgram(const char* path, uint32_t address);
BINPROTOCOL_API bool BINPROTOCOL_CALL FlashReadJar(const char* path);

#ifdef __cplusplus
}
#endif
