/*
 * Finds an input's kind from its first bytes, opens the matching reader, and makes the bitmaps
 * those readers fill. DetectInputKind only peeks, so the chosen reader still sees the signature.
 * PNM and PFM share one reader. PageAt reaches a page by moving forward through the virtual
 * SkipPage and NextPage and counts its place in fPosition. Readers call MakePage once a header
 * gives the size; it checks the limits and makes the bitmap, and an alpha channel when asked,
 * without writing any row.
 */
#include "input_readers.h"

#include <cstring>

#include <imaging/image/bitmap.h>

namespace ie::convert {

TInputKind DetectInputKind(TByteSource& Source) {
  // At most 8 bytes are looked at, the longest signature tested; a shorter input can match only
  // signatures that fit in it.
  const auto b = Source.Peek(8);
  const auto starts = [&](const char* magic, std::size_t n) {
    return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return TInputKind::PNG;
  if (starts("\xFF\xD8\xFF", 3)) return TInputKind::JPEG;
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return TInputKind::TIFF;
  // A 'P' followed by a digit from 1 to 7 goes to the PNM reader, and by 'f' or 'F' to the same
  // reader as PFM; any other second byte falls through to Unknown.
  if (b.size() >= 2 && b[0] == 'P') {
    if (b[1] >= '1' && b[1] <= '7') return TInputKind::PNM;
    if (b[1] == 'f' || b[1] == 'F') return TInputKind::PFM;
  }
  return TInputKind::Unknown;
}

const char* InputKindName(TInputKind Kind) {
  switch (Kind) {
    case TInputKind::PNM:
      return "PNM";
    case TInputKind::PFM:
      return "PFM";
    case TInputKind::PNG:
      return "PNG";
    case TInputKind::JPEG:
      return "JPEG";
    case TInputKind::TIFF:
      return "TIFF";
    case TInputKind::Unknown:
      break;
  }
  return "unknown";
}

std::unique_ptr<TIEBitmap> TPageReader::PageAt(int Index) {
  // Pages before fPosition are gone, so asking for one gives null. From fPosition 0, PageAt(2)
  // skips pages 0 and 1, decodes page 2 and leaves fPosition at 3; a later PageAt(1) gets null. A
  // null page is not counted.
  if (Index < fPosition) return nullptr;
  for (; fPosition < Index; ++fPosition)
    if (!SkipPage()) return nullptr;
  std::unique_ptr<TIEBitmap> page = NextPage();
  if (page) ++fPosition;
  return page;
}

std::unique_ptr<TPageReader> OpenPageReader(TByteSource& Source, const TInputLimits& Limits) {
  switch (DetectInputKind(Source)) {
    case TInputKind::PNM:
    case TInputKind::PFM:
      return OpenPNM(Source, Limits);
    case TInputKind::PNG:
      return OpenPNG(Source, Limits);
    case TInputKind::JPEG:
      return OpenJPEG(Source, Limits);
    case TInputKind::TIFF:
      return OpenTIFF(Source, Limits);
    case TInputKind::Unknown:
      break;
  }
  // Both calls throw; the first gives its own message for an input with no bytes at all.
  if (Source.Peek(1).empty()) Source.Fail("empty input");
  Source.Fail("not an image ieconvert reads (PNM/PAM, grey PFM, PNG, JPEG or TIFF)");
}

namespace detail {

std::unique_ptr<TIEBitmap> MakePage(TByteSource& Source, const TInputLimits& Limits, std::int64_t Width,
                                    std::int64_t Height, int Format, bool Alpha) {
  const auto format = static_cast<TIEPixelFormat>(Format);
  if (Width < 1 || Height < 1) Source.Fail("empty image");
  if (Width > Limits.MaxDimension || Height > Limits.MaxDimension)
    Source.Fail("image size " + std::to_string(Width) + " x " + std::to_string(Height) +
                " too large (at most " + std::to_string(Limits.MaxDimension) + " on a side)");
  // Rows are padded to whole 32-bit words: 10 pixels at 1 bit per pixel give (10 + 31) / 32 * 4 =
  // 4 bytes.
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(Width) * IEBitsPerPixel(format) + 31) / 32 * 4;
  const std::uint64_t bytes = rowBytes * static_cast<std::uint64_t>(Height);
  if (bytes > Limits.MaxImageBytes)
    Source.Fail("image of " + std::to_string(Width) + " x " + std::to_string(Height) + " too large (" +
                std::to_string(bytes >> 20) + " MiB; at most " + std::to_string(Limits.MaxImageBytes >> 20) +
                " MiB)");
  auto bitmap = std::make_unique<TIEBitmap>(static_cast<int>(Width), static_cast<int>(Height), format);
  // A bitmap whose size differs from the one asked for is taken as a failed allocation and
  // reported with the bytes counted above.
  if (bitmap->Width() != Width || bitmap->Height() != Height)
    FailNoMemory(Source, static_cast<int>(Width), static_cast<int>(Height), bytes);
  if (Alpha) {
    // Not AlphaChannel(), which fills the new channel with 255 and so
    // touches all of it before a row has been read.
    auto alpha = std::make_unique<TIEBitmap>(static_cast<int>(Width), static_cast<int>(Height), ie8g);
    if (alpha->Width() != Width || alpha->Height() != Height)
      FailNoMemory(
          Source, static_cast<int>(Width), static_cast<int>(Height),
          bytes + static_cast<std::uint64_t>(RowLength(Width, 8)) * static_cast<std::uint64_t>(Height));
    bitmap->ReplaceAlphaChannel(std::move(alpha));
    bitmap->SetModified(false);
  }
  return bitmap;
}

}  // namespace detail

}  // namespace ie::convert
