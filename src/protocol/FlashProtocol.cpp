/*
 * Sets up the base for a kFlashRequest with a plain Link, and stores number -1 as 0.
 */
#include "protocol/FlashProtocol.h"

FlashProtocol::FlashProtocol(Vexa& device, const std::string& directory, const std::string& fileName,
                             int number, platform::WindowHandle owner)
    : Protocol(device, plainLink_, directory, fileName, kFlashRequest, owner), plainLink_(device, 1000),
      number_(number == -1 ? 0 : number) {}
