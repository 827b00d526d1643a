#pragma once
// The configuration volumes a simulated modem starts with when no images are given.
#include <string>

#include "LineCodec.h"

namespace modemsim {

// Builds volume A (4096 bytes) and volume B (3072 bytes) holding a small, valid
// sample configuration, built with the volume engine. False with a message on
// failure.
bool BuildSampleVolumes(Bytes& volumeA, Bytes& volumeB, std::string& error);

} // namespace modemsim
