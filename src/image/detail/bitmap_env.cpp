/*
 * Forwards the bitmap's environment queries to the global settings and the physical-memory probe,
 * and frees pixel blocks according to the allocator they came from.
 */
#include "image/detail/bitmap_env.h"

#include <cstdlib>

#include <imaging/image/file_buffer.h>
#include <imaging/image/global_settings.h>

namespace ie {

namespace iebitmap {

std::int64_t DefMinFileSize() { return GlobalSettings()->DefMinFileSize(); }

bool AutoLocateOnDisk() { return GlobalSettings()->AutoLocateOnDisk(); }

bool AutoFragmentBitmap() { return GlobalSettings()->AutoFragmentBitmap(); }

GreyWeights GreyCoefficients() {
  const TIEGlobalSettings* s = GlobalSettings();
  return {s->RedToGrayCoef(), s->GreenToGrayCoef(), s->BlueToGrayCoef()};
}

std::int64_t TotalPhysicalMemoryBytes() { return TotalPhysicalMemory(false); }

void ReleasePixelBlock(void* Real, TIEMemoryAllocator Allocator) {
  if (Real == nullptr) return;
  // iemaVCL blocks are freed at their own address; any other block is handed to FreeTaggedBlock,
  // which reads its header in front of the address.
  if (Allocator == iemaVCL) {
    std::free(Real);
  } else {
    FreeTaggedBlock(Real);
  }
}

}  // namespace iebitmap

}  // namespace ie
