#pragma once
// The configuration volumes a simulated modem starts with when no images are given.
#include <string>

#include "LineCodec.h"

namespace modemsim {

// Builds volume A (4096 bytes) and volume B (3072 bytes) holding a small, valid
// sample configuration, built with the volume engine. False with a message on
// failure.
bool BuildSampleVolumes(Bytes& volumeA, Bytes& volumeB, std::string& error);

// Stores `rad` as the own RAD number of the configuration on a pair of volumes
// (each of kVolumeASize and kVolumeBSize bytes), with the volume engine. False with
// a message when the volumes do not mount or the number cannot be stored; they are
// then left as they were.
bool StoreOwnRad(Bytes& volumeA, Bytes& volumeB, std::uint32_t rad, std::string& error);

} // namespace modemsim
