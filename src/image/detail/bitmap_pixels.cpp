/*
 * Converts pixels between each stored format and a 16-bit-per-channel RGB16, and between 8-bit RGB
 * and packed CIELab. ReadOne and WriteOne keep the per-format code as compile-time branches;
 * ReadPixel and WritePixel select one per call with a switch, while RowReaderFor and RowWriterFor
 * return a loop instantiated for one format, so a row pays for the choice once. Writes to grey
 * formats mix the channels by GreyWeights percentages unless GreySource says the red channel
 * already holds the grey. Palette pixels are only read; writes to ie8p leave the row as it is.
 */
#include "image/detail/bitmap_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ie {

namespace iebitmap {

namespace {

// Little-endian load built byte by byte, so it needs no alignment and does not depend on the host
// byte order.
std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Weights are percentages: with 30/59/11, pure red 65535 gives 65535·30/100 = 19660. The 64-bit
// sum keeps large weights from overflowing, and the clamp bounds weights that total more than 100.
std::uint16_t Grey16(RGB16 c, bool GreySource, GreyWeights w) {
  if (GreySource) return c.r;
  const std::int64_t g = (static_cast<std::int64_t>(c.r) * w.Red + static_cast<std::int64_t>(c.g) * w.Green +
                          static_cast<std::int64_t>(c.b) * w.Blue) /
                         100;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(g, 0, 65535));
}

// std::lround rounds halves away from zero before the clamp, so 255.6 becomes 256 and then 255.
std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Cube root above 0.008856 and the straight segment 7.787·t + 16/116 below, as the CIE Lab
// function defines it.
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// Cubes f and falls back to inverting the straight segment when the cube is at or below 0.008856.
double LabFInverse(double f) {
  const double t = f * f * f;
  return t > 0.008856 ? t : (f - 16.0 / 116.0) / 7.787;
}

// sRGB decoding of a 0..1 channel to linear light; Gamma is its inverse.
double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Gamma(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

}  // namespace

// ie32f counts as grey because it holds one float channel per pixel.
bool IsGreyFormat(TIEPixelFormat Format) {
  return Format == ie1g || Format == ie8g || Format == ie16g || Format == ie32f;
}

// Uses only the high byte of each channel, so 0x80FF counts as 128; each term is at most 255 times
// a weight, well within int.
std::uint8_t Grey8(RGB16 c, bool GreySource, GreyWeights w) {
  if (GreySource) return static_cast<std::uint8_t>(c.r >> 8);
  const int g = ((c.r >> 8) * w.Red + (c.g >> 8) * w.Green + (c.b >> 8) * w.Blue) / 100;
  return static_cast<std::uint8_t>(std::clamp(g, 0, 255));
}

namespace {

// One pixel of each format, chosen at compile time so a row loop holds no
// switch.
template <TIEPixelFormat F>
RGB16 ReadOne(const std::uint8_t* Row, int x, std::span<const TRGB> Palette) {
  if constexpr (F == ie1g) {
    // Bits are packed most significant first: pixel 0 is bit 7 of byte 0, pixel 9 is bit 6 of byte
    // 1; a set bit reads as white.
    const std::uint16_t v = ((Row[x >> 3] >> (7 - (x & 7))) & 1) != 0 ? 65535 : 0;
    return RGB16{v, v, v};
  } else if constexpr (F == ie8p) {
    // An index past the palette's end reads as a default TRGB rather than outside the span.
    const std::uint8_t i = Row[x];
    return Widen(i < Palette.size() ? Palette[i] : TRGB{});
  } else if constexpr (F == ie8g) {
    // Multiplying by 257 spreads 8 bits over 16: 255 gives 65535 and 128 gives 32896.
    const auto v = static_cast<std::uint16_t>(Row[x] * 257);
    return RGB16{v, v, v};
  } else if constexpr (F == ie16g) {
    const std::uint16_t v = Load16(Row + x * 2);
    return RGB16{v, v, v};
  } else if constexpr (F == ie24RGB) {
    const std::uint8_t* p = Row + x * 3;
    return Widen(TRGB{p[0], p[1], p[2]});
  } else if constexpr (F == ie32f) {
    float f;
    std::memcpy(&f, Row + x * 4, 4);
    // NaN reads as black and values outside 0..1 are clamped first, so 1.5 gives 65535.
    const double c = std::isnan(f) ? 0.0 : std::clamp(static_cast<double>(f), 0.0, 1.0);
    const auto v = static_cast<std::uint16_t>(std::lround(c * 65535));
    return RGB16{v, v, v};
  } else if constexpr (F == ieCMYK) {
    const std::uint8_t* p = Row + x * 4;
    // Each stored byte is scaled by the fourth byte with rounding, (ink·k + 127)/255: byte 200
    // with k 128 gives 25727/255 = 100. WriteOne stores red, green, blue then k, and this read
    // lists them in reverse in the TRGB initialiser.
    const int k = p[3];
    const auto ch = [k](int ink) { return static_cast<std::uint8_t>((ink * k + 127) / 255); };
    return Widen(TRGB{ch(p[2]), ch(p[1]), ch(p[0])});
  } else if constexpr (F == ie48RGB) {
    // Three little-endian 16-bit channels, red first, kept at full depth.
    const std::uint8_t* p = Row + x * 6;
    return RGB16{Load16(p), Load16(p + 2), Load16(p + 4)};
  } else if constexpr (F == ieCIELab) {
    // Lab passes through 8-bit RGB, so it reads back with 8 bits per channel.
    return Widen(LabToRGB(Row + x * 3));
  } else if constexpr (F == ie32RGB) {
    const std::uint8_t* p = Row + x * 4;
    return Widen(TRGB{p[0], p[1], p[2]});
  } else {
    return RGB16{0, 0, 0};
  }
}

template <TIEPixelFormat F>
void WriteOne(std::uint8_t* Row, int x, RGB16 c, bool GreySource, GreyWeights w) {
  if constexpr (F == ie1g) {
    // Thresholds the 8-bit grey: 128 and above sets the bit, below clears it, and the other seven
    // bits of the byte are kept.
    const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
    if (Grey8(c, GreySource, w) >= 128) {
      Row[x >> 3] |= mask;
    } else {
      Row[x >> 3] &= static_cast<std::uint8_t>(~mask);
    }
  } else if constexpr (F == ie8g) {
    Row[x] = Grey8(c, GreySource, w);
  } else if constexpr (F == ie16g) {
    Store16(Row + x * 2, Grey16(c, GreySource, w));
  } else if constexpr (F == ie24RGB) {
    const TRGB t = Narrow(c);
    std::memcpy(Row + x * 3, &t, 3);
  } else if constexpr (F == ie32f) {
    // The 16-bit grey scaled to 0..1, so 65535 is stored as 1.0f.
    const float f = static_cast<float>(Grey16(c, GreySource, w) / 65535.0);
    std::memcpy(Row + x * 4, &f, 4);
  } else if constexpr (F == ieCMYK) {
    const TRGB t = Narrow(c);
    // k is the brightest channel and each byte is its channel divided by k, rounded: red 100,
    // green 50, blue 0 gives k 100 and bytes 255, 128, 0; the read scales back to 100, 50, 0.
    // Black (k 0) writes 255 in all three.
    const int k = std::max({t.r, t.g, t.b});
    const auto ink = [k](int v) { return static_cast<std::uint8_t>(k == 0 ? 255 : (v * 255 + k / 2) / k); };
    std::uint8_t* p = Row + x * 4;
    p[0] = ink(t.r);
    p[1] = ink(t.g);
    p[2] = ink(t.b);
    p[3] = static_cast<std::uint8_t>(k);
  } else if constexpr (F == ie48RGB) {
    std::uint8_t* p = Row + x * 6;
    Store16(p, c.r);
    Store16(p + 2, c.g);
    Store16(p + 4, c.b);
  } else if constexpr (F == ieCIELab) {
    RGBToLab(Narrow(c), Row + x * 3);
  } else if constexpr (F == ie32RGB) {
    const TRGB t = Narrow(c);
    std::uint8_t* p = Row + x * 4;
    // Bytes go out in the member order b, g, r with a zero fourth byte, the same order ReadOne
    // passes into TRGB.
    p[0] = t.b;
    p[1] = t.g;
    p[2] = t.r;
    p[3] = 0;
  }
  // ie8p and ieNull: nothing (palette indexes are the caller's).
}

// Out must hold Count values, and Row at least Count pixels of format F.
template <TIEPixelFormat F>
void ReadRowAs(const std::uint8_t* Row, int Count, std::span<const TRGB> Palette, RGB16* Out) {
  for (int x = 0; x < Count; ++x) Out[x] = ReadOne<F>(Row, x, Palette);
}

template <TIEPixelFormat F>
void WriteRowAs(std::uint8_t* Row, int Count, const RGB16* In, bool GreySource, GreyWeights Weights) {
  for (int x = 0; x < Count; ++x) WriteOne<F>(Row, x, In[x], GreySource, Weights);
}

}  // namespace

// Chooses the format with a switch for each call; for whole rows RowReaderFor avoids that. ieNull
// and values outside the listed formats read as black.
RGB16 ReadPixel(TIEPixelFormat Format, const std::uint8_t* Row, int x, std::span<const TRGB> Palette) {
  switch (Format) {
    case ie1g:
      return ReadOne<ie1g>(Row, x, Palette);
    case ie8p:
      return ReadOne<ie8p>(Row, x, Palette);
    case ie8g:
      return ReadOne<ie8g>(Row, x, Palette);
    case ie16g:
      return ReadOne<ie16g>(Row, x, Palette);
    case ie24RGB:
      return ReadOne<ie24RGB>(Row, x, Palette);
    case ie32f:
      return ReadOne<ie32f>(Row, x, Palette);
    case ieCMYK:
      return ReadOne<ieCMYK>(Row, x, Palette);
    case ie48RGB:
      return ReadOne<ie48RGB>(Row, x, Palette);
    case ieCIELab:
      return ReadOne<ieCIELab>(Row, x, Palette);
    case ie32RGB:
      return ReadOne<ie32RGB>(Row, x, Palette);
    case ieNull:
      break;
  }
  return RGB16{0, 0, 0};
}

// ie8p and ieNull write nothing, since an RGB colour gives no palette index here.
void WritePixel(TIEPixelFormat Format, std::uint8_t* Row, int x, RGB16 c, bool GreySource, GreyWeights w) {
  switch (Format) {
    case ie1g:
      return WriteOne<ie1g>(Row, x, c, GreySource, w);
    case ie8g:
      return WriteOne<ie8g>(Row, x, c, GreySource, w);
    case ie16g:
      return WriteOne<ie16g>(Row, x, c, GreySource, w);
    case ie24RGB:
      return WriteOne<ie24RGB>(Row, x, c, GreySource, w);
    case ie32f:
      return WriteOne<ie32f>(Row, x, c, GreySource, w);
    case ieCMYK:
      return WriteOne<ieCMYK>(Row, x, c, GreySource, w);
    case ie48RGB:
      return WriteOne<ie48RGB>(Row, x, c, GreySource, w);
    case ieCIELab:
      return WriteOne<ieCIELab>(Row, x, c, GreySource, w);
    case ie32RGB:
      return WriteOne<ie32RGB>(Row, x, c, GreySource, w);
    case ie8p:
    case ieNull:
      break;
  }
}

// Returns a loop bound to one format so the choice is made once per row; ieNull or unlisted values
// give a reader that fills Out with black.
TRowReader RowReaderFor(TIEPixelFormat Format) {
  switch (Format) {
    case ie1g:
      return &ReadRowAs<ie1g>;
    case ie8p:
      return &ReadRowAs<ie8p>;
    case ie8g:
      return &ReadRowAs<ie8g>;
    case ie16g:
      return &ReadRowAs<ie16g>;
    case ie24RGB:
      return &ReadRowAs<ie24RGB>;
    case ie32f:
      return &ReadRowAs<ie32f>;
    case ieCMYK:
      return &ReadRowAs<ieCMYK>;
    case ie48RGB:
      return &ReadRowAs<ie48RGB>;
    case ieCIELab:
      return &ReadRowAs<ieCIELab>;
    case ie32RGB:
      return &ReadRowAs<ie32RGB>;
    case ieNull:
      break;
  }
  return &ReadRowAs<ieNull>;
}

// ie8p, ieNull and unlisted values give a writer that leaves the row unchanged.
TRowWriter RowWriterFor(TIEPixelFormat Format) {
  switch (Format) {
    case ie1g:
      return &WriteRowAs<ie1g>;
    case ie8g:
      return &WriteRowAs<ie8g>;
    case ie16g:
      return &WriteRowAs<ie16g>;
    case ie24RGB:
      return &WriteRowAs<ie24RGB>;
    case ie32f:
      return &WriteRowAs<ie32f>;
    case ieCMYK:
      return &WriteRowAs<ieCMYK>;
    case ie48RGB:
      return &WriteRowAs<ie48RGB>;
    case ieCIELab:
      return &WriteRowAs<ieCIELab>;
    case ie32RGB:
      return &WriteRowAs<ie32RGB>;
    case ie8p:
    case ieNull:
      break;
  }
  return &WriteRowAs<ieNull>;
}

// Linearises the channels and converts to XYZ with X and Z scaled so white gives X = Y = Z ≈ 1;
// then L* times 2.55 is truncated into 0..255 and a*, b* into signed bytes. White (255, 255, 255)
// gives L = 100, stored as 255, with a* and b* at 0.
void RGBToLab(TRGB c, std::uint8_t Lab[3]) {
  const double r = Linear(c.r / 255.0), g = Linear(c.g / 255.0), b = Linear(c.b / 255.0);
  const double X = (0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.95047;
  const double Y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
  const double Z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  // Below the threshold L is linear in Y, matching the straight segment of LabF.
  const double L = Y > 0.008856 ? 116 * fy - 16 : 903.3 * Y;
  Lab[0] = static_cast<std::uint8_t>(std::clamp(std::trunc(L * 2.55), 0.0, 255.0));
  const auto sb = [](double v) {
    // Truncates, clamps to -128..127 and stores the int8 bit pattern, so -20 becomes 236; LabToRGB
    // reads it back as signed.
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(std::trunc(v), -128.0, 127.0)));
  };
  Lab[1] = sb(500 * (fx - fy));
  Lab[2] = sb(200 * (fy - fz));
}

// Undoes RGBToLab's packing: 0..255 back to L 0..100 and a, b as signed bytes; results outside
// 0..1 are clamped before gamma, and the TRGB initialiser lists blue, green, red.
TRGB LabToRGB(const std::uint8_t Lab[3]) {
  const double L = Lab[0] / 2.55;
  const double a = static_cast<std::int8_t>(Lab[1]);
  const double bb = static_cast<std::int8_t>(Lab[2]);
  const double fy = (L + 16) / 116;
  // The same split as in RGBToLab: below L = 903.3·0.008856, about 8, Y is L/903.3.
  const double Y = L > 903.3 * 0.008856 ? fy * fy * fy : L / 903.3;
  const double X = LabFInverse(fy + a / 500) * 0.95047;
  const double Z = LabFInverse(fy - bb / 200) * 1.088883;
  const double r = 3.240479 * X - 1.537150 * Y - 0.498535 * Z;
  const double g = -0.969256 * X + 1.875992 * Y + 0.041556 * Z;
  const double b = 0.055648 * X - 0.204043 * Y + 1.057311 * Z;
  const auto e = [](double v) { return Clamp8(Gamma(std::clamp(v, 0.0, 1.0)) * 255); };
  return TRGB{e(b), e(g), e(r)};
}

}  // namespace iebitmap

}  // namespace ie
