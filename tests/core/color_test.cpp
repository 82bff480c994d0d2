// Colours: TColor holds red in its low byte, and the named colours and
// RGBColor agree with that order all the way to a bitmap's pixels.
#include <gtest/gtest.h>

#include <cstdint>

#include <imaging/core/types.h>
#include <imaging/image/bitmap.h>

namespace ie {
namespace {

// Red takes bits 0-7, green 8-15 and blue 16-23, so (0x12, 0x34, 0x56) packs to 0x00563412.
static_assert(RGBColor(0x12, 0x34, 0x56) == 0x00563412, "red is the low byte, blue the third");
static_assert(RGBColor(255, 255, 255) == clWhite);

// Each colour is checked three ways: as an integer, as rebuilt by RGBColor from its channels, and
// as the pixels of a bitmap filled with it.
struct TNamedColor {
  const char* Name;
  TColor Color;
  std::uint32_t BGR;  // as written in 0x00BBGGRR
  std::uint8_t R, G, B;
};

constexpr TNamedColor kNamedColors[] = {
    {"clBlack", clBlack, 0x000000, 0x00, 0x00, 0x00},   {"clMaroon", clMaroon, 0x000080, 0x80, 0x00, 0x00},
    {"clGreen", clGreen, 0x008000, 0x00, 0x80, 0x00},   {"clOlive", clOlive, 0x008080, 0x80, 0x80, 0x00},
    {"clNavy", clNavy, 0x800000, 0x00, 0x00, 0x80},     {"clPurple", clPurple, 0x800080, 0x80, 0x00, 0x80},
    {"clTeal", clTeal, 0x808000, 0x00, 0x80, 0x80},     {"clGray", clGray, 0x808080, 0x80, 0x80, 0x80},
    {"clSilver", clSilver, 0xC0C0C0, 0xC0, 0xC0, 0xC0}, {"clRed", clRed, 0x0000FF, 0xFF, 0x00, 0x00},
    {"clLime", clLime, 0x00FF00, 0x00, 0xFF, 0x00},     {"clYellow", clYellow, 0x00FFFF, 0xFF, 0xFF, 0x00},
    {"clBlue", clBlue, 0xFF0000, 0x00, 0x00, 0xFF},     {"clFuchsia", clFuchsia, 0xFF00FF, 0xFF, 0x00, 0xFF},
    {"clAqua", clAqua, 0xFFFF00, 0x00, 0xFF, 0xFF},     {"clWhite", clWhite, 0xFFFFFF, 0xFF, 0xFF, 0xFF},
};

TEST(ColorTest, NamedColoursHaveTheirValuesAndFillABitmapWithTheirChannels) {
  for (const TNamedColor& c : kNamedColors) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(static_cast<std::uint32_t>(c.Color), c.BGR);
    EXPECT_EQ(RGBColor(c.R, c.G, c.B), c.Color);
    // Designated initialisers must follow declaration order, so b, g, r is TRGB's field order.
    EXPECT_EQ(TColor2TRGB(c.Color), (TRGB{.b = c.B, .g = c.G, .r = c.R}));
    TIEBitmap page(3, 2, c.Color);
    ASSERT_FALSE(page.IsEmpty());
    // Pixel (2,1) is the last one of the 3x2 page.
    EXPECT_EQ(page.Pixels_ie24RGB(2, 1), (TRGB{.b = c.B, .g = c.G, .r = c.R}));
  }
}

TEST(ColorTest, RGBColorKeepsEveryChannelApart) {
  // Steps of 15 cover 0 to 255 in 18 values, including both ends.
  for (int v = 0; v < 256; v += 15) {
    SCOPED_TRACE(v);
    const auto u = static_cast<std::uint8_t>(v);
    EXPECT_EQ(TColor2TRGB(RGBColor(u, 0, 0)), (TRGB{.b = 0, .g = 0, .r = u}));
    EXPECT_EQ(TColor2TRGB(RGBColor(0, u, 0)), (TRGB{.b = 0, .g = u, .r = 0}));
    EXPECT_EQ(TColor2TRGB(RGBColor(0, 0, u)), (TRGB{.b = u, .g = 0, .r = 0}));
    EXPECT_GE(RGBColor(u, u, u), 0) << "a plain colour is never a system colour";
  }
}

}  // namespace
}  // namespace ie
