/* A program of a customer's kind, written in C against binprotocol.h alone and
 * linked with the import library only: it loads quarnel_binprotocol.dll, checks that
 * the modem on the given port is in configuration download mode, reads its RAD
 * number and stores a configuration image.
 *
 *   binprotocol_client PORT IMAGE EXPECTED_RAD
 *
 * Exit 0 when every call succeeded and the RAD number was the expected one. */
#include "binprotocol/binprotocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: binprotocol_client PORT IMAGE EXPECTED_RAD\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    FILE* f = fopen(argv[2], "rb");
    if (!f) {
        perror(argv[2]);
        return 2;
    }
    static uint8_t image[8192];
    const size_t length = fread(image, 1, sizeof image, f);
    fclose(f);
    if (length == 0 || length > 4096) {
        fprintf(stderr, "%s: a configuration image is 1 to 4096 bytes\n", argv[2]);
        return 2;
    }

    if (!Open(port)) {
        fprintf(stderr, "Open(%d) failed\n", port);
        return 1;
    }
    int ok = 1;
    uint8_t mode = 0xFF;
    if (!CheckModemMode(&mode) || mode != 0) {
        fprintf(stderr, "CheckModemMode: %d, mode %u (expected 0)\n", ok, (unsigned)mode);
        ok = 0;
    }
    char rad[12] = {0};
    if (ok && (!ReadRad(rad) || strcmp(rad, argv[3]) != 0)) {
        fprintf(stderr, "ReadRad: \"%s\" (expected \"%s\")\n", rad, argv[3]);
        ok = 0;
    }
    if (ok && !StoreBinConfig((long)length, image)) {
        fprintf(stderr, "StoreBinConfig of %lu bytes failed\n", (unsigned long)length);
        ok = 0;
    }
    if (!Close()) {
        fprintf(stderr, "Close failed\n");
        ok = 0;
    }
    if (ok) printf("stored %lu bytes into the modem with RAD %s\n", (unsigned long)length, rad);
    return ok ? 0 : 1;
}
