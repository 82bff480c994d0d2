// Fuzz target: ieconvert's input readers (Netpbm, PFM, PNG, JPEG, TIFF) fed
// from memory. Every input must end in pages or in EImageInputError, within
// the limits, without a memory fault or a leak.
#include <cstddef>
#include <cstdint>

#include <imaging/image/bitmap.h>
#include "input_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  using namespace ie::convert;
  // Small limits keep each run quick and inside the fuzzer's memory cap.
  TInputLimits limits;
  limits.MaxDimension = 4096;
  limits.MaxImageBytes = std::uint64_t{48} << 20;
  limits.MaxBufferedInput = std::uint64_t{16} << 20;
  TMemorySource source("fuzz input", {Data, Size});
  try {
    const auto reader = OpenPageReader(source, limits);
    for (int page = 0; page < 16; ++page) {
      const auto bitmap = reader->NextPage();
      if (!bitmap) break;
      // Touch the last row so a page that claims rows it has not got shows.
      volatile std::uint8_t last = bitmap->ScanLine(bitmap->Height() - 1)[0];
      (void)last;
    }
  } catch (const EImageInputError&) {
  } catch (const ie::EIEException&) {
  }
  return 0;
}
