#include "image/detail/bitmap_env.h"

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

}  // namespace iebitmap

}  // namespace ie
