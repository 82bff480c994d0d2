// Writing pages into memory and reading them back through libtiff.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/ifd_writer.h>
#include <imaging/tiff/page_writer.h>
#include "tiff/tiff_oracle.h"

namespace ie {

namespace tifftest {

struct TPageWrite {
  int Result = 0;        ///< the call's result; 0 when it threw
  bool Aborted = false;  ///< the call threw: the page is not (wholly) written
  std::string Error;     ///< the message of what it threw
};

/// WriteTIFFPage into Stream with a fresh abort flag. A page that was not
/// written is an exception (caught here, Aborted); the 4 GiB limit's
/// exception passes on for the tests that expect it.
inline TPageWrite WritePage(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TIOParams& Params) {
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TPageWrite w;
  try {
    w.Result = WriteTIFFPage(Stream, Insert, Bitmap, Params, progress);
    EXPECT_FALSE(aborting.load()) << "returned with the flag raised";
  } catch (const ETIFFOffsetLimit&) {
    throw;
  } catch (const EIEException& e) {
    w.Aborted = true;
    w.Error = e.what();
  }
  return w;
}

inline void SaveFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> LoadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

using testsupport::CountPages;
using testsupport::ReadPage;
using testsupport::TDecodedPage;

/// A page written by WriteTIFFPage as a new file at path and read back by
/// libtiff, with libtiff's complaints while reading.
struct TRoundTrip {
  TPageWrite Write;
  TDecodedPage Page;
  std::vector<std::string> Messages;
};

inline TRoundTrip WriteAndRead(const std::string& path, TIEBitmap* Bitmap, TIOParams& Params) {
  TRoundTrip r;
  TMemoryStream out;
  r.Write = WritePage(out, false, Bitmap, Params);
  SaveFile(path, out.Data());
  TLibtiffMessages messages;
  r.Page = ReadPage(path);
  r.Messages = std::move(messages.Messages);
  return r;
}

/// The Compression tag libtiff should read for a lossless or fax coding.
inline std::uint16_t CompressionTag(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_CCITT1D:
      return 2;
    case ioTIFF_G3FAX1D:
    case ioTIFF_G3FAX2D:
      return 3;
    case ioTIFF_G4FAX:
      return 4;
    case ioTIFF_LZW:
      return 5;
    case ioTIFF_PACKBITS:
      return 32773;
    case ioTIFF_ZIP:
      return 32946;
    default:
      return 1;
  }
}

}  // namespace tifftest

}  // namespace ie
