// Types shared by every subsystem of the image machinery: colours, pixel
// records, pixel formats, access sets and the library's exception classes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ie {

/// A colour as 0x00BBGGRR: red in the low byte, then green, then blue
/// (so 0x000000FF is red, not blue). Build one with RGBColor(r, g, b) or
/// take a named one below. Negative values name system colours, resolved
/// through ColorToRGB.
using TColor = std::int32_t;

/// The colour of red, green and blue intensities 0..255.
constexpr TColor RGBColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  return static_cast<TColor>(static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) |
                             (static_cast<std::uint32_t>(b) << 16));
}

// The sixteen basic colours (each channel 0x00, 0x80, 0xC0 or 0xFF).
inline constexpr TColor clBlack = RGBColor(0x00, 0x00, 0x00);
inline constexpr TColor clMaroon = RGBColor(0x80, 0x00, 0x00);
inline constexpr TColor clGreen = RGBColor(0x00, 0x80, 0x00);
inline constexpr TColor clOlive = RGBColor(0x80, 0x80, 0x00);
inline constexpr TColor clNavy = RGBColor(0x00, 0x00, 0x80);
inline constexpr TColor clPurple = RGBColor(0x80, 0x00, 0x80);
inline constexpr TColor clTeal = RGBColor(0x00, 0x80, 0x80);
inline constexpr TColor clGray = RGBColor(0x80, 0x80, 0x80);
inline constexpr TColor clSilver = RGBColor(0xC0, 0xC0, 0xC0);
inline constexpr TColor clRed = RGBColor(0xFF, 0x00, 0x00);
inline constexpr TColor clLime = RGBColor(0x00, 0xFF, 0x00);
inline constexpr TColor clYellow = RGBColor(0xFF, 0xFF, 0x00);
inline constexpr TColor clBlue = RGBColor(0x00, 0x00, 0xFF);
inline constexpr TColor clFuchsia = RGBColor(0xFF, 0x00, 0xFF);
inline constexpr TColor clAqua = RGBColor(0x00, 0xFF, 0xFF);
inline constexpr TColor clWhite = RGBColor(0xFF, 0xFF, 0xFF);
/// No colour: each routine that takes it says what it does with it.
inline constexpr TColor clNone = 0x1FFFFFFF;
// System colours: 0x80000000 | index of the colour in the system table.
inline constexpr TColor clSystemColor = static_cast<TColor>(0x80000000u);
inline constexpr TColor clBtnFace = clSystemColor | 15;
inline constexpr TColor clWindow = clSystemColor | 5;
inline constexpr TColor clWindowText = clSystemColor | 8;

/// One 24-bit pixel, bytes in the order blue, green, red.
struct TRGB {
  std::uint8_t b;
  std::uint8_t g;
  std::uint8_t r;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
static_assert(sizeof(TRGB) == 3);

/// One 48-bit pixel, 16-bit channels in the order red, green, blue.
struct TRGB48 {
  std::uint16_t r;
  std::uint16_t g;
  std::uint16_t b;
  friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
static_assert(sizeof(TRGB48) == 6);

/// One CMYK pixel, one byte per ink in the order C, M, Y, K.
struct TCMYK {
  std::uint8_t c;
  std::uint8_t m;
  std::uint8_t y;
  std::uint8_t k;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
static_assert(sizeof(TCMYK) == 4);

/// One CIELab pixel: L 0..255 for 0..100, a and b signed.
struct TCIELab {
  std::uint8_t l;
  std::int8_t a;
  std::int8_t b;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
static_assert(sizeof(TCIELab) == 3);

/// One 32-bit pixel: blue, green, red, alpha (the last byte unused by ie32RGB).
struct TRGBA {
  std::uint8_t b;
  std::uint8_t g;
  std::uint8_t r;
  std::uint8_t a;
  friend bool operator==(const TRGBA&, const TRGBA&) = default;
};
static_assert(sizeof(TRGBA) == 4);

struct TPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};

struct TSize {
  int cx = 0;
  int cy = 0;
  friend bool operator==(const TSize&, const TSize&) = default;
};

/// A rectangle; Right and Bottom lie outside it, as for window rectangles.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

enum TIEPixelFormat : int {
  ieNull,
  ie1g,
  ie8p,
  ie8g,
  ie16g,
  ie24RGB,
  ie32f,
  ieCMYK,
  ie48RGB,
  ieCIELab,
  ie32RGB,
};

/// Access set: bit 0 iedRead, bit 1 iedWrite.
using TIEDataAccess = std::uint8_t;
inline constexpr TIEDataAccess iedRead = 1;
inline constexpr TIEDataAccess iedWrite = 2;
inline constexpr TIEDataAccess iedReadWrite = iedRead | iedWrite;

/// Misuse of the image machinery and codec failures.
class EIEException : public std::runtime_error {
 public:
  explicit EIEException(const std::string& message) : std::runtime_error(message) {}
};

/// Failures inside a JPEG codec engine.
class EIEJpegException : public EIEException {
 public:
  explicit EIEJpegException(const std::string& message) : EIEException(message) {}
};

/// Resolves a colour to plain 0x00BBGGRR: system colours (negative values)
/// through a fixed table of the usual default system colours, anything else
/// masked to its low 24 bits. clNone resolves to white.
TColor ColorToRGB(TColor Color);

/// The blue, green, red bytes of a colour (system colours resolved).
TRGB TColor2TRGB(TColor Color);

}  // namespace ie
