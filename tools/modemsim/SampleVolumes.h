#pragma once
// The configuration volumes a simulated modem starts with when no images are given.
#include <mutex>
#include <string>

#include "LineCodec.h"

namespace modemsim {

// The volume engine works on one current file system for the whole process, as the
// program it serves does; simulators working on several threads at once (the soak's
// lanes, parallel tests, a modem's restart beside a test reading another's volumes)
// would work in one another's images. Whoever uses the engine beside simulators
// holds this while it does (and calls no simulator meanwhile).
std::mutex& VolumeEngineMutex();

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
