#include "image/detail/bitmap_env.h"

#if __has_include("image/global_settings.h")
#include "image/global_settings.h"
#define IE_BITMAP_HAVE_SETTINGS 1
#endif
#if __has_include("image/file_buffer.h")
#include "image/file_buffer.h"
#define IE_BITMAP_HAVE_FILE_BUFFER 1
#else
#include <sys/sysinfo.h>
#endif

namespace iebitmap {

#ifdef IE_BITMAP_HAVE_SETTINGS
std::int64_t DefMinFileSize() { return GlobalSettings()->DefMinFileSize(); }
bool AutoLocateOnDisk() { return GlobalSettings()->AutoLocateOnDisk(); }
bool AutoFragmentBitmap() { return GlobalSettings()->AutoFragmentBitmap(); }
GreyWeights GreyCoefficients() {
  const TIEGlobalSettings* s = GlobalSettings();
  return {s->RedToGrayCoef(), s->GreenToGrayCoef(), s->BlueToGrayCoef()};
}
#else
// Interim defaults until the settings object is in the tree.
std::int64_t DefMinFileSize() { return -1; }
bool AutoLocateOnDisk() { return true; }
bool AutoFragmentBitmap() { return true; }
GreyWeights GreyCoefficients() { return {21, 71, 8}; }
#endif

#ifdef IE_BITMAP_HAVE_FILE_BUFFER
std::int64_t TotalPhysicalMemoryBytes() { return static_cast<std::int64_t>(TotalPhysicalMemory(false)); }
#else
std::int64_t TotalPhysicalMemoryBytes() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return static_cast<std::int64_t>(info.totalram) * info.mem_unit;
}
#endif

}  // namespace iebitmap
