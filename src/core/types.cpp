#include <imaging/core/types.h>

#include <array>

namespace ie {

namespace {

// The default system colours of the desktop, as 0xRRGGBB, indexed by the
// system colour number (COLOR_SCROLLBAR = 0 ... COLOR_MENUBAR = 30).
constexpr std::array<std::uint32_t, 31> kSystemColors = {
    0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x0078D7, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xFFFFE1, 0x000000, 0x0066CC, 0xB9D1EA, 0xD7E4F2, 0x3399FF, 0xF0F0F0,
};

}  // namespace

TColor ColorToRGB(TColor Color) {
  if (Color < 0) {
    const std::uint32_t index = static_cast<std::uint32_t>(Color) & 0xFF;
    const std::uint32_t rgb = index < kSystemColors.size() ? kSystemColors[index] : 0;
    // The table holds 0xRRGGBB; TColor is 0x00BBGGRR.
    return static_cast<TColor>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
  }
  return Color & 0x00FFFFFF;
}

TRGB TColor2TRGB(TColor Color) {
  const auto c = static_cast<std::uint32_t>(ColorToRGB(Color));
  return TRGB{static_cast<std::uint8_t>((c >> 16) & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
              static_cast<std::uint8_t>(c & 0xFF)};
}

}  // namespace ie
