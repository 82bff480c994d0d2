// Per-pixel reading and writing of every pixel format through one common
// form: red, green, blue with 16 bits per channel.
#pragma once

#include <cstdint>
#include <span>

#include <imaging/image/bitmap.h>
#include "image/detail/bitmap_env.h"

namespace ie {

namespace iebitmap {

struct RGB16 {
  std::uint16_t r;
  std::uint16_t g;
  std::uint16_t b;
  friend bool operator==(const RGB16&, const RGB16&) = default;
};

/// True for the formats that hold one grey level (ie1g, ie8g, ie16g, ie32f).
bool IsGreyFormat(TIEPixelFormat Format);

/// Pixel x of Row in Format as 16-bit RGB (palette for ie8p).
RGB16 ReadPixel(TIEPixelFormat Format, const std::uint8_t* Row, int x, std::span<const TRGB> Palette);

/// Writes pixel x of Row in Format. GreySource: the colour came from a grey
/// format (r = g = b is the grey level, no weighting). ie8p is not handled
/// here (the caller maps colours to palette indexes).
void WritePixel(TIEPixelFormat Format, std::uint8_t* Row, int x, RGB16 c, bool GreySource,
                GreyWeights Weights);

/// Reads Count pixels of a row of one format into Out as 16-bit RGB.
using TRowReader = void (*)(const std::uint8_t* Row, int Count, std::span<const TRGB> Palette, RGB16* Out);
/// Writes Count pixels of In into a row of one format (as WritePixel does).
using TRowWriter = void (*)(std::uint8_t* Row, int Count, const RGB16* In, bool GreySource,
                            GreyWeights Weights);

/// The row reader of Format, picked once for a whole picture (ReadPixel per
/// pixel, without the per-pixel switch). ieNull reads black.
TRowReader RowReaderFor(TIEPixelFormat Format);
/// The row writer of Format; ie8p and ieNull write nothing.
TRowWriter RowWriterFor(TIEPixelFormat Format);

/// The 8-bit grey level of a colour by the grey weights (or r for grey sources).
std::uint8_t Grey8(RGB16 c, bool GreySource, GreyWeights Weights);

/// sRGB (D65) to the three CIELab bytes: L * 2.55, a, b as signed bytes.
void RGBToLab(TRGB c, std::uint8_t Lab[3]);
/// The inverse of RGBToLab, clamped to 0..255.
TRGB LabToRGB(const std::uint8_t Lab[3]);

inline RGB16 Widen(TRGB c) {
  return RGB16{static_cast<std::uint16_t>(c.r * 257), static_cast<std::uint16_t>(c.g * 257),
               static_cast<std::uint16_t>(c.b * 257)};
}
inline TRGB Narrow(RGB16 c) {
  return TRGB{static_cast<std::uint8_t>(c.b >> 8), static_cast<std::uint8_t>(c.g >> 8),
              static_cast<std::uint8_t>(c.r >> 8)};
}

}  // namespace iebitmap

}  // namespace ie
