// What the bitmap reads from its surroundings: the global settings, the
// machine's physical memory, and the temporary file buffer.
#pragma once

#include <cstdint>

namespace ie {

namespace iebitmap {

struct GreyWeights {
  int Red;
  int Green;
  int Blue;
};

/// DefMinFileSize of the global settings.
std::int64_t DefMinFileSize();
bool AutoLocateOnDisk();
bool AutoFragmentBitmap();
GreyWeights GreyCoefficients();
/// Total physical memory in bytes (0 when unknown).
std::int64_t TotalPhysicalMemoryBytes();

}  // namespace iebitmap

}  // namespace ie
