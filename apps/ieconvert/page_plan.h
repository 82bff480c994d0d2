// How each page of a TIFF output is written: the rules that turn the
// command line and the pixel format read into one page layout, or refuse.
#pragma once

#include <string>

#include <imaging/core/types.h>
#include <imaging/image/params.h>
#include "options.h"

namespace ie::convert {

struct TPagePlan {
  TIEPixelFormat format = ie24RGB;  ///< the page is converted to this first
  int bits = 8;
  int samples = 3;
  TIOTIFFPhotometInterpret photometric = ioTIFF_RGB;
  TIOTIFFCompression compression = ioTIFF_UNCOMPRESSED;
  TIOJPEGColorspace jpegColorSpace = ioJPEG_YCbCr;
};

/// The layout of a page read as Input (from InputName) under Options.
/// Without --compression the page is written with Kept (the input page's
/// coding), or zip when the page as asked cannot take Kept. Throws
/// EUsageError naming the option that cannot be honoured, with a hint
/// where one helps.
TPagePlan PlanTIFFPage(const TOptions& Options, TIEPixelFormat Input, const std::string& InputName,
                       TIOTIFFCompression Kept = ioTIFF_UNCOMPRESSED);

/// Refuses JPEG output options that a page read as Input cannot honour,
/// and the TIFF-only options.
void CheckJPEGOptions(const TOptions& Options, TIEPixelFormat Input, const std::string& InputName);

/// Refuses what no input could honour (checked before any input is read).
void CheckOptions(const TOptions& Options);

/// "8-bit RGB", "1-bit min-is-black, g4" ...: a layout in words.
std::string DescribeLayout(int Bits, int Samples, TIOTIFFPhotometInterpret Photometric,
                           TIOTIFFCompression Compression);

}  // namespace ie::convert
