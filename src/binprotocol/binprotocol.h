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

#if defined(QUARNEL_BINPROTOCOL_BUILD)
#define BINPROTOCOL_API __attribute__((visibility("default")))
#else
#define BINPROTOCOL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Port 1..9 ("COM1".."COM9"). An earlier connection still open is closed first. */
BINPROTOCOL_API bool Open(int port);
/* True when the port is closed (also when nothing was open). */
BINPROTOCOL_API bool Close(void);
BINPROTOCOL_API bool CheckModemMode(uint8_t* mode);
BINPROTOCOL_API bool ExitFactoryMode(void);
/* buffer: at least 12 characters. */
BINPROTOCOL_API bool ReadRad(char* buffer);
/* buffer: at least 100 characters. */
BINPROTOCOL_API bool ReadSwInfo(char* buffer);
/* 0: no progress messages. */
BINPROTOCOL_API void SetWindowHandle(uint32_t window);
BINPROTOCOL_API bool ChangeBaudFlash(int code);
BINPROTOCOL_API bool Download(long length, const uint8_t* image, bool javaFlag);
BINPROTOCOL_API bool StoreBinConfig(long length, const uint8_t* image);
/* 64 KB sectors, 0..31. */
BINPROTOCOL_API bool FlashErase(int firstSector, int lastSector);
BINPROTOCOL_API bool FlashProgram(const char* path, uint32_t address);
BINPROTOCOL_API bool FlashReadJar(const char* path);

#ifdef __cplusplus
}
#endif
