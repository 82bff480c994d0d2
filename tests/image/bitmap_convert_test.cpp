// Pixel format conversions: the fixed rules and the lossless round trips.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <imaging/image/bitmap.h>

namespace ie {

namespace {

// 37 is not a multiple of 8, so each ie1g row ends in a byte holding only 5 real pixels, the case
// Picture masks.
constexpr int kW = 37;
constexpr int kH = 9;

// Fills b with a picture that uses the whole value range of its format
// (ie8p: 256 distinct colours; ie24RGB and wider: all 256 grey levels and
// random colours).
void Populate(TIEBitmap& b) {
  std::mt19937 rng(7);
  const auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  if (b.PixelFormat() == ie8p) {
    // The third field is the red level, set to the index, so all 256 entries differ and any index
    // mix-up changes the colour.
    for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{byte(), byte(), static_cast<std::uint8_t>(i)});
  }
  for (int y = 0; y < kH; ++y) {
    std::uint8_t* row = b.ScanLine(y);
    const auto bytes = static_cast<std::size_t>(RowLength(kW, b.BitCount(), 8));
    // Every pixel byte starts random; the switch below then overwrites pixels only where a format
    // needs fixed values.
    for (std::size_t i = 0; i < bytes; ++i) row[i] = byte();
    const int n = y * kW;
    for (int x = 0; x < kW; ++x) {
      const int v = (n + x) & 0xFF;  // grey levels in every format
      switch (b.PixelFormat()) {
        case ie24RGB:
          // Every third pixel becomes a grey with all three bytes equal to v; for example y = 1, x
          // = 3 gives v = 37 + 3 = 40.
          if (x % 3 == 0) std::memset(row + x * 3, v, 3);
          break;
        case ie32f: {
          // Random bytes could form NaN or values outside 0..1, so each float is replaced by a
          // multiple of 1/65535 in 0..1; pixel 1 of row 0 gets 1021 / 65535.
          const float f = static_cast<float>(((n + x) * 1021 % 65536) / 65535.0);
          std::memcpy(row + x * 4, &f, 4);
          break;
        }
        default:
          break;
      }
    }
  }
}

// The picture as comparable values: the colour for palette and ie32RGB
// pixels (their index and fourth byte carry no colour), the bytes otherwise.
std::vector<std::uint8_t> Picture(TIEBitmap& b) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    // These formats are compared by the colour Pixels returns, written as b, g, r, so the same
    // colour under another index or fourth byte compares equal.
    if (b.PixelFormat() == ie8p || b.PixelFormat() == ie32RGB) {
      for (int x = 0; x < b.Width(); ++x) {
        const TRGB c = b.Pixels(x, y);
        out.insert(out.end(), {c.b, c.g, c.r});
      }
    } else {
      const auto bytes = static_cast<std::size_t>(RowLength(b.Width(), b.BitCount(), 8));
      // 1-bit rows: only the bits of real pixels count.
      const std::uint8_t* p = b.ScanLine(y);
      out.insert(out.end(), p, p + bytes);
      // Bits past the last pixel are not picture; with kW = 37 the mask is 0xFF << 3, cut to 0xF8,
      // keeping the 5 leading bits of the last byte.
      if (b.PixelFormat() == ie1g && kW % 8 != 0)
        out.back() &= static_cast<std::uint8_t>(0xFF << (8 - kW % 8));
    }
  }
  return out;
}

}  // namespace

namespace {

// Dithers to ie1g. Independent oracles: the white share of a flat grey, the
// ordered pattern's count per 8 x 8 tile and its nesting between levels.
int WhiteCount(TIEBitmap& b, int x0, int y0, int w, int h) {
  // Counts set bits in the rectangle; a set ie1g pixel is white, as the black and white dither
  // test below shows.
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += b.Pixels_ie1g(x, y) ? 1 : 0;
  return n;
}

std::unique_ptr<TIEBitmap> FlatGrey(int w, int h, int level, TIEDitherMethod method) {
  TIEBitmap grey(w, h, ie8g);
  grey.Fill(level);
  // The method goes on the grey source because CopyAndConvertFormat without a method takes the
  // source's, as the last dither test checks.
  grey.SetDefaultDitherMethod(method);
  auto bits = std::make_unique<TIEBitmap>(w, h, ie1g);
  bits->CopyAndConvertFormat(grey);
  return bits;
}

}  // namespace

TEST(BitmapConvert, FromOneBitByTheFixedRules) {
  TIEBitmap src(10, 1, ie1g);
  src.Fill(0);
  src.SetPixels_ie1g(0, 0, true);
  src.SetPixels_ie1g(9, 0, true);

  TIEBitmap rgb(10, 1, ie24RGB);
  // A set bit becomes white and a clear bit black in every target; the palette target gets index 1
  // for white and 0 for black.
  rgb.CopyAndConvertFormat(src);
  EXPECT_EQ(rgb.Pixels_ie24RGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(rgb.Pixels_ie24RGB(1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(rgb.Pixels_ie24RGB(9, 0), (TRGB{255, 255, 255}));

  TIEBitmap grey(10, 1, ie8g);
  grey.CopyAndConvertFormat(src);
  EXPECT_EQ(grey.Pixels_ie8(0, 0), 255);
  EXPECT_EQ(grey.Pixels_ie8(5, 0), 0);

  TIEBitmap pal(10, 1, ie8p);
  pal.CopyAndConvertFormat(src);
  EXPECT_EQ(pal.Pixels_ie8(0, 0), 1);
  EXPECT_EQ(pal.Pixels_ie8(5, 0), 0);
  EXPECT_EQ(pal.GetPalette(0), (TRGB{0, 0, 0}));
  EXPECT_EQ(pal.GetPalette(1), (TRGB{255, 255, 255}));
}

TEST(BitmapConvert, ToGreyByTheWeights) {
  struct Case {
    TRGB rgb;
    std::uint8_t grey;
  };
  constexpr Case kCases[] = {
      {{10, 20, 30}, 21},                                         // (30*21 + 20*71 + 10*8) div 100
      {{0, 0, 255}, 53},                                          // pure red: 255*21 div 100
      {{255, 255, 255}, 255}, {{0, 0, 0}, 0}, {{255, 0, 0}, 20},  // pure blue
  };
  TIEBitmap src(static_cast<int>(std::size(kCases)), 1, ie24RGB);
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    src.SetPixels_ie24RGB(static_cast<int>(i), 0, kCases[i].rgb);
  // Converts in place; the weights 21, 71 and 8 sum to 100, which is why white stays 255.
  src.SetPixelFormat(ie8g);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(src.Pixels_ie8(static_cast<int>(i), 0), kCases[i].grey);
  }
}

TEST(BitmapConvert, EqualFormatsAndDifferentSizesDoNothing) {
  TIEBitmap a(3, 3, clRed, 255);
  TIEBitmap b(3, 3, clWhite, 255);
  // a and b are both 3 x 3 ie24RGB, so nothing is copied and b stays white; c differs in size, so
  // it keeps its 9.
  b.CopyAndConvertFormat(a);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{255, 255, 255}));
  TIEBitmap c(4, 3, ie8g);
  c.Fill(9);
  c.CopyAndConvertFormat(a);
  EXPECT_EQ(c.Pixels_ie8(0, 0), 9);
}

TEST(BitmapConvert, CarriesTheAlphaChannel) {
  TIEBitmap a(3, 3, clRed, 100);
  TIEBitmap b(3, 3, ie8g);
  // The alpha of 100 goes with the pixels into the ie8g copy and survives a's in-place change to
  // ie48RGB.
  b.CopyAndConvertFormat(a);
  ASSERT_TRUE(b.HasAlphaChannel(false));
  EXPECT_EQ(b.Alpha(2, 2), 100);
  a.SetPixelFormat(ie48RGB);
  EXPECT_EQ(a.Alpha(1, 1), 100);
}

TEST(BitmapConvert, LosslessRoundTrips) {
  struct Pair {
    TIEPixelFormat from, through;
  };
  constexpr Pair kPairs[] = {
      {ie1g, ie8p},       {ie1g, ie8g},       {ie1g, ie16g},      {ie1g, ie24RGB}, {ie1g, ie32f},
      {ie1g, ieCMYK},     {ie1g, ie48RGB},    {ie1g, ieCIELab},   {ie1g, ie32RGB},  //
      {ie8g, ie8p},       {ie8g, ie16g},      {ie8g, ie24RGB},    {ie8g, ie32f},   {ie8g, ieCMYK},
      {ie8g, ie48RGB},    {ie8g, ie32RGB},                                          //
      {ie8p, ie24RGB},    {ie8p, ieCMYK},     {ie8p, ie48RGB},    {ie8p, ie32RGB},  //
      {ie16g, ie48RGB},   {ie16g, ie32f},                                           //
      {ie24RGB, ieCMYK},  {ie24RGB, ie48RGB}, {ie24RGB, ie32RGB},                   //
      {ie32RGB, ie24RGB}, {ie32RGB, ie48RGB}, {ie32RGB, ieCMYK},
  };
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(testing::Message() << p.from << " -> " << p.through << " -> " << p.from);
    TIEBitmap b(kW, kH, p.from);
    // For palette and ie32RGB the picture is taken as colours, not bytes, so a reordered palette
    // or a changed fourth byte still counts as lossless.
    Populate(b);
    const auto before = Picture(b);
    b.SetPixelFormat(p.through);
    ASSERT_EQ(b.PixelFormat(), p.through);
    b.SetPixelFormat(p.from);
    ASSERT_EQ(b.PixelFormat(), p.from);
    EXPECT_EQ(Picture(b), before);
  }
}

TEST(BitmapConvert, EveryPairConvertsWithoutFault) {
  // Every direction runs (under the sanitizers) and keeps the size.
  for (int f = ie1g; f <= ie32RGB; ++f) {
    // Both loops cast every integer from ie1g to ie32RGB to a format, so every pair in that range
    // of the enum is converted, same-format pairs included.
    for (int t = ie1g; t <= ie32RGB; ++t) {
      SCOPED_TRACE(testing::Message() << f << " -> " << t);
      TIEBitmap b(kW, kH, static_cast<TIEPixelFormat>(f));
      Populate(b);
      b.SetPixelFormat(static_cast<TIEPixelFormat>(t));
      EXPECT_EQ(b.Width(), kW);
      EXPECT_EQ(b.PixelFormat(), t);
    }
  }
}

TEST(BitmapConvert, ManyColoursToPaletteUseTheFixedPalette) {
  TIEBitmap b(300, 1, ie24RGB);
  for (int x = 0; x < 300; ++x) {
    // Blue is x modulo 256 and red x / 2, giving 300 distinct colours, more than a palette holds;
    // pixel 200 is blue 200, red 100.
    b.SetPixels_ie24RGB(x, 0, TRGB{static_cast<std::uint8_t>(x), 0, static_cast<std::uint8_t>(x / 2)});
  }
  b.SetPixelFormat(ie8p);
  EXPECT_EQ(b.GetPalette(255), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.Pixels(0, 0), (TRGB{0, 0, 0}));
  const TRGB c = b.Pixels(200, 0);
  // The fixed palette only comes near the colour, so blue may be off by 43 and red by 19.
  EXPECT_NEAR(c.b, 200, 43);
  EXPECT_NEAR(c.r, 100, 19);
}

TEST(BitmapConvert, DibFormatChangesConvertInPlaceOrMoveToMemory) {
  TIEBitmap b(6, 2, clRed, 255);
  b.SetLocation(ieTBitmap);
  b.SetPixelFormat(ie32RGB);
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_EQ(b.VclBitmap()->PixelFormat(), pf32bit);
  EXPECT_EQ(b.Pixels(5, 1), (TRGB{0, 0, 255}));
  b.SetPixelFormat(ie8g);
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_EQ(b.PixelFormat(), ie8g);
  // 53 is red 255 weighted by 21 / 100, the grey rule tested above.
  EXPECT_EQ(b.Pixels_ie8(0, 0), 53);
  b.SetPixelFormat(ie48RGB);
  // A DIB cannot hold ie48RGB, so the conversion moves the bitmap to memory; multiplying by 257
  // widens 8 bits to 16, as 255 * 257 = 65535.
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.Pixels_ie48RGB(0, 0), (TRGB48{53 * 257, 53 * 257, 53 * 257}));
}

TEST(BitmapDither, BlackAndWhiteSurviveEveryMethod) {
  for (const TIEDitherMethod method : {ieOrdered, ieThreshold, ieDithering}) {
    for (const TColor colour : {clWhite, TColor{0}}) {
      TIEBitmap rgb(29, 11, colour, 255);
      TIEBitmap bits(29, 11, ie1g);
      bits.CopyAndConvertFormat(rgb, method);
      EXPECT_EQ(WhiteCount(bits, 0, 0, 29, 11), colour == clWhite ? 29 * 11 : 0) << method;
    }
  }
}

TEST(BitmapDither, OrderedSetsTheBayerShareOfEveryTileAndNestsTheLevels) {
  std::vector<std::unique_ptr<TIEBitmap>> levels;
  for (const int g : {1, 32, 64, 127, 128, 200, 254}) {
    auto bits = FlatGrey(40, 24, g, ieOrdered);
    int expected = 0;  // cells m = 0..63 with (2m + 1) * 255 < 128 g
    // For g = 128 the bound is 2m + 1 < 64.25, so cells 0..31 are white, 32 of 64; g = 1 gives
    // none and g = 254 all 64.
    for (int m = 0; m < 64; ++m) expected += (2 * m + 1) * 255 < 128 * g ? 1 : 0;
    for (int ty = 0; ty < 3; ++ty)
      for (int tx = 0; tx < 5; ++tx) EXPECT_EQ(WhiteCount(*bits, tx * 8, ty * 8, 8, 8), expected) << g;
    levels.push_back(std::move(bits));
  }
  // A lighter level keeps every white pixel of a darker one.
  for (std::size_t i = 1; i < levels.size(); ++i)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 40; ++x)
        EXPECT_TRUE(!levels[i - 1]->Pixels_ie1g(x, y) || levels[i]->Pixels_ie1g(x, y));
}

TEST(BitmapDither, DiffusionKeepsTheMeanGreyWhereThresholdCannot) {
  for (const int g : {20, 77, 128, 180, 240}) {
    const auto diffused = FlatGrey(96, 96, g, ieDithering);
    // The white share of the diffused picture must match g / 255 within 0.01.
    const double share = WhiteCount(*diffused, 0, 0, 96, 96) / (96.0 * 96.0);
    EXPECT_NEAR(share, g / 255.0, 0.01) << g;
    const auto thresholded = FlatGrey(96, 96, g, ieThreshold);
    // Threshold makes every pixel white from 128 up and black below, so its share is 0 or 1
    // whatever g is.
    EXPECT_EQ(WhiteCount(*thresholded, 0, 0, 96, 96), g >= 128 ? 96 * 96 : 0);
  }
}

TEST(BitmapDither, TheMethodComesFromTheSourceOrFromTheBitmapWhoseFormatIsWritten) {
  TIEBitmap grey(16, 8, ie8g);
  grey.Fill(128);
  grey.SetDefaultDitherMethod(ieOrdered);
  TIEBitmap fromSource(16, 8, ie1g);  // its own method (threshold) is not asked
  fromSource.CopyAndConvertFormat(grey);
  // 128 ordered gives 32 white per 8 x 8 tile, and the 16 x 8 bitmap has two tiles: 64.
  EXPECT_EQ(WhiteCount(fromSource, 0, 0, 16, 8), 64);
  TIEBitmap explicitMethod(16, 8, ie1g);
  explicitMethod.CopyAndConvertFormat(grey, ieThreshold);
  EXPECT_EQ(WhiteCount(explicitMethod, 0, 0, 16, 8), 128);

  for (const TIELocation location : {ieMemory, ieTBitmap}) {
    TIEBitmap rgb(16, 8, 0x808080, 255);
    rgb.SetLocation(location);
    rgb.SetDefaultDitherMethod(ieOrdered);
    // Here the bitmap converts itself, so its own method is used, in memory and in a DIB alike.
    rgb.SetPixelFormat(ie1g);
    ASSERT_EQ(rgb.PixelFormat(), ie1g);
    EXPECT_EQ(WhiteCount(rgb, 0, 0, 16, 8), 64) << location;
  }
}

}  // namespace ie
