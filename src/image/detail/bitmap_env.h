// What the bitmap reads from its surroundings: the global settings, the
// machine's physical memory, and the temporary file buffer.
#pragma once

#include <cstdint>

#include <imaging/image/bitmap.h>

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

/// Frees a pixel block obtained for Allocator: heap blocks of iemaVCL with
/// free, tagged blocks through FreeTaggedBlock (large ones go into the file
/// buffer's block pool for the next bitmap of about the same size).
void ReleasePixelBlock(void* Real, TIEMemoryAllocator Allocator);

}  // namespace iebitmap

}  // namespace ie
