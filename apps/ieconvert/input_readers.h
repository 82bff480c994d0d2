// Reading ieconvert's inputs into bitmaps, a page at a time: Netpbm (PBM,
// PGM, PPM, PAM, grey PFM), PNG through libpng, JPEG through libjpeg-turbo's
// decoder and TIFF through libtiff. The kind is found from the first bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input_source.h"

namespace ie {
class TIEBitmap;
}  // namespace ie

namespace ie::convert {

enum class TInputKind { Unknown, PNM, PFM, PNG, JPEG, TIFF };

/// The kind of Source from its first bytes (which stay unread).
TInputKind DetectInputKind(TByteSource& Source);
const char* InputKindName(TInputKind Kind);

/// What an input says about a page besides its pixels.
struct TPageInfo {
  /// Pixels per inch; 0 when the input says nothing.
  double dpiX = 0, dpiY = 0;
  /// The EXIF/TIFF orientation of the stored pixels (1: row 0 at the top,
  /// column 0 at the left; 2 to 8 the mirrored and turned cases).
  int orientation = 1;
  std::vector<std::uint8_t> icc;
  /// A TIFF-structured EXIF block ("II*\0" or "MM\0*" first), as JPEG's APP1
  /// and PNG's eXIf hold it.
  std::vector<std::uint8_t> exif;
  std::string xmp;
  /// IPTC IIM records.
  std::vector<std::uint8_t> iptc;
  /// The coding of a TIFF page, when the TIFF writer has it too.
  std::optional<int> compression;  // a TIOTIFFCompression
  /// The TIFF page's coding is one the writer lacks.
  bool otherCompression = false;
};

/// Hands out the pages of one input in order.
class TPageReader {
 public:
  virtual ~TPageReader() = default;
  /// The next page, or null after the last one. Throws EImageInputError
  /// (one line naming the input, and the page when there are several).
  virtual std::unique_ptr<TIEBitmap> NextPage() = 0;
  /// Passes over the next page without decoding it; false after the last.
  virtual bool SkipPage() { return NextPage() != nullptr; }
  /// Page Index (0-based), or null when the input has no such page. Pages
  /// are reached forward only (those passed over are not decoded), except
  /// in a TIFF, which goes to any page. Not mixed with NextPage.
  virtual std::unique_ptr<TIEBitmap> PageAt(int Index);
  /// What the input says about the page NextPage returned last.
  const TPageInfo& Info() const { return fInfo; }
  /// The number of pages, when the input says it before they are read
  /// (a TIFF); -1 otherwise (one page, or as many as the stream holds).
  virtual int PageCount() { return -1; }

 protected:
  TPageInfo fInfo;

 private:
  int fPosition = 0;  // the index of the page NextPage would give
};

/// Opens Source by its content. Every header is checked against Limits
/// before storage for its picture is reserved; data shorter than its header
/// says, a damaged stream or a layout that cannot be read is an
/// EImageInputError. Source must outlive the reader.
std::unique_ptr<TPageReader> OpenPageReader(TByteSource& Source, const TInputLimits& Limits);

// The readers, for a Source already known to be of their kind.
//
// Netpbm: P4 into ie1g (PBM's 1 = black is inverted: a set bit is white),
// P5 into ie8g or ie16g, P6 into ie24RGB or ie48RGB, P7 with TUPLTYPE
// BLACKANDWHITE, GRAYSCALE, RGB (as before), GRAYSCALE_ALPHA and RGB_ALPHA
// (ie24RGB with an alpha channel) and CMYK (ieCMYK, stored inverted);
// maxvals other than 255 and 65535 are rescaled. Pf (grey PFM) into ie32f.
std::unique_ptr<TPageReader> OpenPNM(TByteSource& Source, const TInputLimits& Limits);
/// PNG: 1-bit grey into ie1g, grey into ie8g/ie16g, colour into
/// ie24RGB/ie48RGB; palettes expanded; transparency as an alpha channel.
/// A libpng warning that means lost data fails the picture.
std::unique_ptr<TPageReader> OpenPNG(TByteSource& Source, const TInputLimits& Limits);
/// JPEG: grey into ie8g, colour into ie24RGB, CMYK and YCCK into ieCMYK.
std::unique_ptr<TPageReader> OpenJPEG(TByteSource& Source, const TInputLimits& Limits);
/// TIFF: every page of the chain. Contiguous 1-bit, 8/16-bit grey, 32-bit
/// float grey, 8-bit palette, 8/16-bit RGB (with alpha) and 8-bit CMYK are
/// read directly, row by row or a tile (of at most 16 MiB) at a time; other
/// layouts libtiff can render as RGBA become ie24RGB (with alpha), rendered
/// in bands of rows; anything else is refused naming the layout. A libtiff
/// warning that means lost data fails the page (see BenignWarning in
/// tiff_reader.cpp for those that do not).
std::unique_ptr<TPageReader> OpenTIFF(TByteSource& Source, const TInputLimits& Limits);

namespace detail {
/// Checks Width x Height of Format against Limits, then makes the bitmap;
/// fails naming Source when the storage cannot be had. With Alpha the page
/// gets an alpha channel too, all 0 (transparent) rather than filled: the
/// reader writes every row of it.
///
/// The storage is reserved, not touched: a picture of a MiB or more is a
/// fresh anonymous mapping (or a block handed back by an earlier page), so
/// memory is spent as rows are written, and a header that declares a huge
/// picture over a few bytes of data costs address space only. Nothing here
/// may clear or fill the rows ahead of the data.
std::unique_ptr<TIEBitmap> MakePage(TByteSource& Source, const TInputLimits& Limits, std::int64_t Width,
                                    std::int64_t Height, int Format, bool Alpha = false);
}  // namespace detail

}  // namespace ie::convert
