// Pixel format conversions, single-pixel access and the alpha merge.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <imaging/image/bitmap.h>
#include "image/detail/bitmap_env.h"
#include "image/detail/bitmap_pixels.h"

namespace ie {

using iebitmap::RGB16;

namespace {

// Packs a colour into one 24-bit key, r in bits 16 to 23, g in 8 to 15 and b in 0 to 7, so {1, 2,
// 3} becomes 0x010203; the ie8p conversion uses it as the hash key of its colour index.
std::uint32_t Key(TRGB c) { return static_cast<std::uint32_t>(c.r) << 16 | c.g << 8 | c.b; }

// The fixed palette for pictures of more than 256 colours: 8 reds, 8 greens
// and 4 blues, index = r << 5 | g << 2 | b.
TRGB Palette332(int i) {
  // Rounds v out of 0..max to 0..255: v = 3 of max 7 gives (765 + 3) / 7 = 109; v = max always
  // gives 255 and 0 gives 0.
  const auto scale = [](int v, int max) { return static_cast<std::uint8_t>((v * 255 + max / 2) / max); };
  return TRGB{scale(i & 3, 3), scale((i >> 2) & 7, 7), scale((i >> 5) & 7, 7)};
}

std::uint8_t Index332(TRGB c) {
  // Rounds a 0..255 component to the nearest of 0..max: 200 with max 7 gives (1400 + 127) / 255 =
  // 5, and 255 gives 7.
  const auto q = [](int v, int max) { return (v * max + 127) / 255; };
  return static_cast<std::uint8_t>(q(c.r, 7) << 5 | q(c.g, 7) << 2 | q(c.b, 3));
}

// Returns the entry with the smallest squared RGB distance; ties go to the lowest index because
// only a strictly smaller distance replaces the best, and an exact match stops the scan. An empty
// palette returns 0.
std::uint8_t NearestEntry(const TIEArrayOfTRGB& Palette, TRGB c) {
  int best = 0;
  int bestDist = 1 << 30;
  for (std::size_t i = 0; i < Palette.size(); ++i) {
    const int dr = Palette[i].r - c.r, dg = Palette[i].g - c.g, db = Palette[i].b - c.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = static_cast<int>(i);
      if (d == 0) break;
    }
  }
  return static_cast<std::uint8_t>(best);
}

// The 8 x 8 ordered-dither (Bayer) matrix: each value 0..63 once.
constexpr int kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

}  // namespace

void TIEBitmap::CopyAndConvertFormat(TIEBitmap& Source) {
  // Uses the source's default dither method, not this bitmap's.
  CopyAndConvertFormat(Source, Source.fDefaultDitherMethod);
}

void TIEBitmap::CopyAndConvertFormat(TIEBitmap& Source, TIEDitherMethod Dither) {
  // Nothing happens for a self-copy or when the sizes differ, and a source already in this format
  // is not copied at all.
  if (&Source == this || Source.fWidth != fWidth || Source.fHeight != fHeight) return;
  if (Source.fPixelFormat == fPixelFormat) return;
  ConvertFrom(Source, Dither);
  // An alpha-channel bitmap never gets a channel of its own.
  if (!fIsAlpha) {
    if (Source.fAlphaChannel) {
      if (!fAlphaChannel) {
        fAlphaChannel = std::make_unique<TIEBitmap>();
        fAlphaChannel->fIsAlpha = true;
        // A DIB cannot be the alpha channel's storage, so the channel goes to memory then;
        // otherwise it uses this bitmap's location.
        fAlphaChannel->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
      }
      fAlphaChannel->AssignEx(*Source.fAlphaChannel, false);
    } else {
      // A source without alpha leaves this bitmap without one, even if it had one before.
      fAlphaChannel.reset();
    }
  }
  Changed();
}

// Writes Source's picture into this bitmap's storage in this bitmap's format.
void TIEBitmap::ConvertFrom(TIEBitmap& Source, TIEDitherMethod Dither) {
  // Only the overlap of the two sizes is converted; an empty overlap or an ieNull format on either
  // side writes nothing.
  const int w = std::min(fWidth, Source.fWidth);
  const int h = std::min(fHeight, Source.fHeight);
  if (w <= 0 || h <= 0 || fPixelFormat == ieNull || Source.fPixelFormat == ieNull) return;
  const TIEPixelFormat from = Source.fPixelFormat;
  const TIEPixelFormat to = fPixelFormat;
  const bool grey = iebitmap::IsGreyFormat(from);
  const iebitmap::GreyWeights weights = iebitmap::GreyCoefficients();
  const TIEScopedAccess sourceAccess(Source, iedRead);
  // Rows are written whole except for ie1g, whose bits are set one by one.
  const TIEScopedAccess thisAccess(*this, to == ie1g ? iedReadWrite : iedWrite);
  const TIEArrayOfTRGB sourcePalette = Source.fRGBPalette;
  std::vector<RGB16> line(static_cast<std::size_t>(w));
  // The row converters are picked once here, not per pixel.
  const iebitmap::TRowReader read = iebitmap::RowReaderFor(from);
  // Fills the reusable buffer line with source row y as 16-bit RGB, through the reader chosen for
  // the source format and a copy of its palette.
  const auto readRow = [&](int y) { read(Source.GetScanLine(y), w, sourcePalette, line.data()); };

  if (to == ie1g && (Dither == ieOrdered || Dither == ieDithering)) {
    // Grey levels of the source row, then one bit per pixel. Ordered: the
    // 8 x 8 Bayer matrix, so a level g sets exactly the cells whose threshold
    // (2b + 1) * 255 / 128 lies below g; 0 stays black, 255 white.
    // Diffusion: Floyd-Steinberg, rows left to right, the error in 16ths.
    std::vector<int> error(static_cast<std::size_t>(w) + 2, 0);
    // Both error rows have one spare slot at each end, so the neighbours at x - 1 and x + 1 of
    // column x (slots x and x + 2) stay inside the vectors at the edges; error holds the current
    // row's carried error, below the next row's.
    std::vector<int> below(static_cast<std::size_t>(w) + 2, 0);
    for (int y = 0; y < h; ++y) {
      readRow(y);
      std::uint8_t* dst = GetScanLine(y);
      for (int x = 0; x < w; ++x) {
        const int g = iebitmap::Grey8(line[static_cast<std::size_t>(x)], grey, weights);
        bool white;
        if (Dither == ieOrdered) {
          // Worked example: g = 128 gives 16384, which exceeds (2b + 1) * 255 only for b up to 31,
          // so 32 of the 64 cells turn white.
          white = 128 * g > (2 * kBayer8[y & 7][x & 7] + 1) * 255;
        } else {
          const auto at = static_cast<std::size_t>(x) + 1;
          const int acc = error[at];
          // The carried error is in sixteenths and is rounded to the nearest whole level away from
          // zero: 24 gives 2 and -24 gives -2.
          const int v = g + (acc >= 0 ? (acc + 8) / 16 : (acc - 8) / 16);
          white = v >= 128;
          const int e = v - (white ? 255 : 0);
          // The 7, 3, 5 and 1 shares sum to 16. Example: v = 100 turns black, e = 100, and the
          // next pixel receives 700, that is (700 + 8) / 16 = 44 levels.
          error[at + 1] += e * 7;
          below[at - 1] += e * 3;
          below[at] += e * 5;
          below[at + 1] += e;
        }
        const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
        // Pixels are packed most significant bit first: x = 10 is byte 1, mask 0x20. The other
        // bits of the byte are kept, which is why this bitmap is opened for reading too.
        std::uint8_t& byte = dst[x >> 3];
        byte = white ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
      }
      if (Dither == ieDithering) {
        // The next row's error becomes the current one and the spare vector is zeroed for the row
        // after; ordered dithering never touches these vectors.
        error.swap(below);
        std::fill(below.begin(), below.end(), 0);
      }
    }
  } else if (to == ie8p) {
    std::unordered_map<std::uint32_t, std::uint8_t> index;
    TIEArrayOfTRGB palette;
    bool exact = true;
    // A 1-bit source needs no scan: black is index 0 and white index 1.
    if (from == ie1g) {
      palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      index = {{Key(palette[0]), 0}, {Key(palette[1]), 1}};
    } else {
      // First pass: collects distinct colours in order of first appearance; the 257th distinct
      // colour ends both loops and switches to the fixed 3-3-2 palette.
      for (int y = 0; y < h && exact; ++y) {
        readRow(y);
        for (const RGB16& p : line) {
          const TRGB c = iebitmap::Narrow(p);
          if (index.contains(Key(c))) continue;
          if (palette.size() == 256) {
            exact = false;
            break;
          }
          index.emplace(Key(c), static_cast<std::uint8_t>(palette.size()));
          palette.push_back(c);
        }
      }
    }
    if (!exact) {
      palette.clear();
      for (int i = 0; i < 256; ++i) palette.push_back(Palette332(i));
    }
    fRGBPalette = palette;
    // The stored palette is always 256 entries, padded with default TRGB values, while
    // fPaletteUsed counts only the real ones: 2, the distinct count, or 256.
    fRGBPalette.resize(256);
    fPaletteUsed = static_cast<int>(palette.size());
    // Second pass reads every row again and writes an index per pixel, from the first pass's map
    // when exact, from Index332 otherwise.
    for (int y = 0; y < h; ++y) {
      readRow(y);
      std::uint8_t* dst = GetScanLine(y);
      for (int x = 0; x < w; ++x) {
        const TRGB c = iebitmap::Narrow(line[static_cast<std::size_t>(x)]);
        dst[x] = exact ? index[Key(c)] : Index332(c);
      }
    }
    // A DIB keeps its own colour table, which must follow the new palette.
    if (fLocation == ieTBitmap) SyncVclPalette();
  } else {
    const iebitmap::TRowWriter write = iebitmap::RowWriterFor(to);
    for (int y = 0; y < h; ++y) {
      readRow(y);
      // Read the source row before asking for ours: both may be mapped rows.
      write(GetScanLine(y), w, line.data(), grey, weights);
    }
  }
  // Mapped rows of both bitmaps are released once the whole conversion is done.
  UnmapAllRows();
  Source.UnmapAllRows();
  // fFull, which the setters clear whenever they write something other than the full value, is
  // cleared here because converted pixels are not checked.
  fFull = false;
}

// ---------------------------------------------------------------------------
// Single pixels

bool TIEBitmap::Pixels_ie1g(int x, int y) { return (GetScanLine(y)[x >> 3] & (0x80 >> (x & 7))) != 0; }

// Clearing a bit clears fFull; setting one never sets it back, since the rest of the picture is
// not checked.
void TIEBitmap::SetPixels_ie1g(int x, int y, bool Value) {
  std::uint8_t& b = GetScanLine(y)[x >> 3];
  const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
  b = Value ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
  if (!Value) fFull = false;
}

// One byte per pixel; nothing checks x or y, so callers must keep them inside the picture.
std::uint8_t TIEBitmap::Pixels_ie8(int x, int y) { return GetScanLine(y)[x]; }

void TIEBitmap::SetPixels_ie8(int x, int y, std::uint8_t Value) {
  GetScanLine(y)[x] = Value;
  if (Value != 255) fFull = false;
}

std::uint16_t TIEBitmap::Pixels_ie16g(int x, int y) {
  std::uint16_t v;
  // memcpy reads the two bytes in the host's byte order without needing an aligned address inside
  // the byte row.
  std::memcpy(&v, GetScanLine(y) + x * 2, 2);
  return v;
}

void TIEBitmap::SetPixels_ie16g(int x, int y, std::uint16_t Value) {
  std::memcpy(GetScanLine(y) + x * 2, &Value, 2);
  if (Value != 65535) fFull = false;
}

TRGB TIEBitmap::Pixels_ie24RGB(int x, int y) {
  TRGB v;
  std::memcpy(&v, GetScanLine(y) + x * 3, 3);
  return v;
}

void TIEBitmap::SetPixels_ie24RGB(int x, int y, TRGB Value) {
  std::memcpy(GetScanLine(y) + x * 3, &Value, 3);
  // Only pure white keeps fFull set.
  if (!(Value == TRGB{255, 255, 255})) fFull = false;
}

TRGBA TIEBitmap::Pixels_ie32RGB(int x, int y) {
  TRGBA v;
  std::memcpy(&v, GetScanLine(y) + x * 4, 4);
  return v;
}

void TIEBitmap::SetPixels_ie32RGB(int x, int y, TRGBA Value) {
  std::memcpy(GetScanLine(y) + x * 4, &Value, 4);
  // The fourth byte is not looked at when deciding fFull.
  if (Value.r != 255 || Value.g != 255 || Value.b != 255) fFull = false;
}

float TIEBitmap::Pixels_ie32f(int x, int y) {
  float v;
  std::memcpy(&v, GetScanLine(y) + x * 4, 4);
  return v;
}

void TIEBitmap::SetPixels_ie32f(int x, int y, float Value) {
  std::memcpy(GetScanLine(y) + x * 4, &Value, 4);
  // 1.0 counts as the full value for floating point pixels.
  if (Value != 1.0f) fFull = false;
}

TCMYK TIEBitmap::Pixels_ieCMYK(int x, int y) {
  TCMYK v;
  std::memcpy(&v, GetScanLine(y) + x * 4, 4);
  return v;
}

void TIEBitmap::SetPixels_ieCMYK(int x, int y, TCMYK Value) {
  std::memcpy(GetScanLine(y) + x * 4, &Value, 4);
  // Any CMYK write clears fFull, whatever the value.
  fFull = false;
}

TCIELab TIEBitmap::Pixels_ieCIELab(int x, int y) {
  TCIELab v;
  std::memcpy(&v, GetScanLine(y) + x * 3, 3);
  return v;
}

void TIEBitmap::SetPixels_ieCIELab(int x, int y, TCIELab Value) {
  std::memcpy(GetScanLine(y) + x * 3, &Value, 3);
  // Any CIELab write clears fFull, whatever the value.
  fFull = false;
}

TRGB48 TIEBitmap::Pixels_ie48RGB(int x, int y) {
  TRGB48 v;
  std::memcpy(&v, GetScanLine(y) + x * 6, 6);
  return v;
}

void TIEBitmap::SetPixels_ie48RGB(int x, int y, TRGB48 Value) {
  std::memcpy(GetScanLine(y) + x * 6, &Value, 6);
  if (Value.r != 65535 || Value.g != 65535 || Value.b != 65535) fFull = false;
}

// Returns a pointer into the row storage itself, not a copy; writes through it leave fFull as it
// is.
TRGB* TIEBitmap::PPixels_ie24RGB(int x, int y) { return reinterpret_cast<TRGB*>(GetScanLine(y) + x * 3); }

TRGBA* TIEBitmap::PPixels_ie32RGB(int x, int y) { return reinterpret_cast<TRGBA*>(GetScanLine(y) + x * 4); }

TRGB48* TIEBitmap::PPixels_ie48RGB(int x, int y) { return reinterpret_cast<TRGB48*>(GetScanLine(y) + x * 6); }

TRGB TIEBitmap::Pixels(int x, int y) {
  // Any format is read as 16-bit RGB, palette formats through fRGBPalette, and narrowed to 8 bits
  // per component.
  return iebitmap::Narrow(iebitmap::ReadPixel(fPixelFormat, GetScanLine(y), x, fRGBPalette));
}

void TIEBitmap::SetPixels(int x, int y, TColor Value) {
  const TRGB c = TColor2TRGB(Value);
  std::uint8_t* row = GetScanLine(y);
  if (fPixelFormat == ie8p) {
    // A palette picture keeps its palette: the colour becomes the index of the nearest existing
    // entry.
    row[x] = NearestEntry(fRGBPalette, c);
  } else {
    // The value is written as a colour (grey flag false); the format's writer converts it as
    // needed.
    iebitmap::WritePixel(fPixelFormat, row, x, iebitmap::Widen(c), false, iebitmap::GreyCoefficients());
  }
  if (!(c == TRGB{255, 255, 255})) fFull = false;
}

TIEBitmap* TIEBitmap::AlphaChannelWithStorage() {
  TIEBitmap* a = AlphaChannel();
  // A channel that is empty while the picture is not is discarded, and the caller sees no channel.
  if (a != nullptr && a->IsEmpty() && !IsEmpty()) {
    fAlphaChannel.reset();
    return nullptr;
  }
  return a;
}

std::uint8_t TIEBitmap::Alpha(int x, int y) {
  // Without a channel (or storage for one) every pixel is opaque.
  TIEBitmap* a = AlphaChannelWithStorage();
  return a != nullptr ? a->GetScanLine(y)[x] : 255;
}

void TIEBitmap::SetAlpha(int x, int y, std::uint8_t Value) {
  if (fIsAlpha) return;  // an alpha channel has none of its own
  TIEBitmap* a = AlphaChannelWithStorage();
  // With no usable channel this throws rather than dropping the value.
  if (a == nullptr) throw EIEException("Not enough memory for the alpha channel");
  a->GetScanLine(y)[x] = Value;
  // Only the channel's own fFull is cleared.
  if (Value != 255) a->fFull = false;
}

// ---------------------------------------------------------------------------
// Removing the alpha channel, optionally merging over a background

void TIEBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  // Alpha bitmaps and bitmaps without a channel are left as they are.
  if (fIsAlpha || !fAlphaChannel) return;
  if (Merge && fPixelFormat != ieNull && fWidth > 0 && fHeight > 0) {
    const TRGB bg = TColor2TRGB(BackgroundColor);
    const iebitmap::GreyWeights weights = iebitmap::GreyCoefficients();
    const bool grey = iebitmap::IsGreyFormat(fPixelFormat);
    // For grey formats the background becomes its grey level in all three components, so the blend
    // stays grey.
    const RGB16 bg16 = iebitmap::Widen(grey ? TRGB{iebitmap::Grey8(iebitmap::Widen(bg), false, weights),
                                                   iebitmap::Grey8(iebitmap::Widen(bg), false, weights),
                                                   iebitmap::Grey8(iebitmap::Widen(bg), false, weights)}
                                            : bg);
    const auto blend = [](std::uint16_t c, std::uint16_t b, int a) {
      // Weighted average of the 16-bit components, rounded: c = 65535 over b = 0 with a = 128
      // gives (8388480 + 127) / 255 = 32896.
      return static_cast<std::uint16_t>((c * a + b * (255 - a) + 127) / 255);
    };
    TIEBitmap& alpha = *fAlphaChannel;
    const TIEScopedAccess alphaAccess(alpha, iedRead);
    std::vector<std::uint8_t> a(static_cast<std::size_t>(fWidth));
    for (int y = 0; y < fHeight; ++y) {
      // The alpha row is copied out before this bitmap's row is requested, since both may be
      // mapped rows.
      std::memcpy(a.data(), alpha.GetScanLine(y), a.size());
      std::uint8_t* row = GetScanLine(y);
      for (int x = 0; x < fWidth; ++x) {
        const int av = a[static_cast<std::size_t>(x)];
        // Fully opaque pixels keep their value.
        if (av == 255) continue;
        const RGB16 c = iebitmap::ReadPixel(fPixelFormat, row, x, fRGBPalette);
        const RGB16 m{blend(c.r, bg16.r, av), blend(c.g, bg16.g, av), blend(c.b, bg16.b, av)};
        if (fPixelFormat == ie8p) {
          // A palette picture gets the nearest existing entry for the blended colour; the palette
          // itself is not changed.
          row[x] = NearestEntry(fRGBPalette, iebitmap::Narrow(m));
        } else {
          iebitmap::WritePixel(fPixelFormat, row, x, m, grey, weights);
        }
      }
    }
    UnmapAllRows();
    alpha.UnmapAllRows();
  }
  // The channel is discarded whether or not it was merged.
  fAlphaChannel.reset();
  Changed();
}

}  // namespace ie
