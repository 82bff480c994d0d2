/*
 * Checks TIEQuantizer, which is built from a width, a height, a row reader and a palette size, or
 * from a given palette. The tests check the quantizer through IsGrey, ColorCount, RGB2Index and
 * Palette. Images with no more distinct colours than entries must map exactly. All-grey images
 * must get the grey ramp. Gradients with many colours must stay within a mean error. A given
 * palette counts as grey only when it is the ramp in order.
 */
#include "tiff/detail/quantizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tiff/tiff_oracle.h"

namespace ie {

namespace {

// Pixels are row-major, Width per row. The reader returned by Rows captures this, so the image
// must stay alive while the reader is called.
struct TImage {
  int Width, Height;
  std::vector<TRGB> Pixels;
  TIEQuantizer::TRowReader Rows() const {
    return [this](int y) {
      // The size_t casts keep y * Width from overflowing int on large images.
      return Pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(Width);
    };
  }
};

// Each channel takes levels evenly spaced values, 0 to (levels-1)*(255/(levels-1)). For example,
// levels 4 gives a step of 85: 0, 85, 170, 255. Levels must be at least 2.
TImage Noise(int w, int h, int levels, bool grey, std::uint32_t seed) {
  TImage im{w, h, {}};
  const auto n = tifftest::NoiseBytes(static_cast<std::size_t>(w * h * 3), seed);
  for (int i = 0; i < w * h; ++i) {
    const auto q = [&](int k) {
      return static_cast<std::uint8_t>(n[static_cast<std::size_t>(i * 3 + k)] % levels *
                                       (255 / (levels - 1)));
    };
    const std::uint8_t r = q(0);
    // Grey pixels repeat one byte in all channels. Colour pixels take byte 2 as red, byte 1 as
    // green and byte 0 as blue.
    im.Pixels.push_back(grey ? TRGB{r, r, r} : TRGB{q(2), q(1), r});
  }
  return im;
}

TEST(Quantizer, ExactWhenTheImageHasAtMostNColColours) {
  struct TCase {
    const char* Name;
    TImage Image;
    int NCol;
  };
  const std::vector<TCase> cases = {
      {"red and blue in a 2-entry palette",
       [] {
         TImage im{9, 3, {}};
         // Every fourth pixel (i = 0, 4, …, 24) is red and the rest blue: 7 red, 20 blue.
         for (int i = 0; i < 27; ++i) im.Pixels.push_back(i % 4 ? TRGB{0, 0, 255} : TRGB{255, 0, 0});
         return im;
       }(),
       2},
      {"4 levels per channel, 64 colours, 256 entries", Noise(40, 40, 4, false, 2), 256},
      {"one colour", TImage{3, 1, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}}, 16},
      {"exactly 16 colours in 16 entries",
       [] {
         TImage im{16, 2, {}};
         for (int i = 0; i < 32; ++i)
           im.Pixels.push_back(TRGB{static_cast<std::uint8_t>(i % 16 * 16), 9, 200});
         return im;
       }(),
       16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::set<std::uint32_t> distinct;
    // Packs each pixel into a 24-bit key so the set counts distinct colours, guarding the test's
    // own precondition.
    for (const TRGB p : c.Image.Pixels) distinct.insert((p.r << 16) | (p.g << 8) | p.b);
    ASSERT_LE(distinct.size(), static_cast<std::size_t>(c.NCol));
    TIEQuantizer q(c.Image.Width, c.Image.Height, c.Image.Rows(), c.NCol);
    EXPECT_FALSE(q.IsGrey());
    // ColorCount is the requested size even when the image has fewer colours, as in the one-colour
    // case with 16 entries.
    EXPECT_EQ(q.ColorCount(), c.NCol);
    for (const TRGB p : c.Image.Pixels) {
      const int i = q.RGB2Index(p);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, c.NCol);
      ASSERT_EQ(q.Palette()[static_cast<std::size_t>(i)], p);
    }
  }
}

TEST(Quantizer, GreyImagesGetTheGreyRampSoIndexesAreGreyLevels) {
  const TImage im = Noise(50, 20, 256, true, 3);
  for (const int ncol : {256, 16, 2}) {
    SCOPED_TRACE(ncol);
    TIEQuantizer q(im.Width, im.Height, im.Rows(), ncol);
    ASSERT_TRUE(q.IsGrey());
    for (const TRGB p : im.Pixels) {
      const int i = q.RGB2Index(p);
      // The index's ramp level is the nearest level to the grey value.
      const int level = q.Palette()[static_cast<std::size_t>(i)].r;
      // The tolerance is half a ramp step plus one. For 16 entries the step is 17, so 9. For 2
      // entries it is 128. For 256 entries it is 1.
      ASSERT_LE(std::abs(level - p.r), 255 / (ncol - 1) / 2 + 1);
      if (ncol == 256) {
        ASSERT_EQ(i, p.r);
      }
    }
  }
  TImage almost = im;
  // Flipping one low blue bit makes a single pixel non-grey, which must be enough to lose the grey
  // ramp.
  almost.Pixels.back().b ^= 1;
  EXPECT_FALSE(TIEQuantizer(almost.Width, almost.Height, almost.Rows(), 256).IsGrey());
}

TEST(Quantizer, MedianCutKeepsManyColourImagesClose) {
  // A smooth two-axis gradient: thousands of colours.
  TImage im{128, 96, {}};
  // Red falls from 255 by 2 per column, blue rises by 2, and green rises by 2 per row. That is 128
  // × 96 = 12288 distinct colours for a 256-entry palette.
  for (int y = 0; y < im.Height; ++y)
    for (int x = 0; x < im.Width; ++x)
      im.Pixels.push_back(TRGB{static_cast<std::uint8_t>(255 - 2 * x), static_cast<std::uint8_t>(y * 2),
                               static_cast<std::uint8_t>(x * 2)});
  TIEQuantizer q(im.Width, im.Height, im.Rows(), 256);
  EXPECT_FALSE(q.IsGrey());
  double err = 0;
  for (const TRGB p : im.Pixels) {
    const TRGB c = q.Palette()[static_cast<std::size_t>(q.RGB2Index(p))];
    err += std::abs(c.r - p.r) + std::abs(c.g - p.g) + std::abs(c.b - p.b);
  }
  // Mean absolute error per channel, over all pixels and three channels.
  EXPECT_LT(err / static_cast<double>(im.Pixels.size() * 3), 6.0);
}

TEST(Quantizer, GivenPaletteIsGreyOnlyWhenItIsTheRamp) {
  std::vector<TRGB> ramp;
  for (int i = 0; i < 256; ++i)
    ramp.push_back(
        TRGB{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)});
  EXPECT_TRUE(TIEQuantizer::FromPalette(ramp, 256).IsGrey());
  std::swap(ramp[3], ramp[4]);  // grey colours, but not in ramp order
  auto q = TIEQuantizer::FromPalette(ramp, 256);
  EXPECT_FALSE(q.IsGrey());
  // Lookup in a given palette returns the position of the exact colour: after the swap, grey 3
  // sits at index 4.
  EXPECT_EQ(q.RGB2Index(TRGB{3, 3, 3}), 4);
  EXPECT_TRUE(TIEQuantizer::GreyRamp(16).IsGrey());
  EXPECT_EQ(TIEQuantizer::GreyRamp(16).Palette()[15], (TRGB{255, 255, 255}));
}

}  // namespace

}  // namespace ie
