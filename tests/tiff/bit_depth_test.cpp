// Grey, palette and bilevel sources written at every depth asked for: the
// tags describe the packed rows, and libtiff reads back the expected levels.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tiff/page_test_util.h"

namespace ie {

namespace {

// Odd and not a multiple of 8, so rows packed at 1, 2 or 4 bits end inside a byte. At 1 bit, 29
// pixels take 4 bytes with 3 padding bits; at 2 bits, 8 bytes with 6.
constexpr int kW = 29;  // odd, and not a multiple of 8
constexpr int kH = 11;

// Two-level sources for 1-bit pages (no threshold or dither can change
// them); ramps otherwise.
std::unique_ptr<TIEBitmap> Grey8(bool TwoLevel) {
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie8g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Two-level means 255 where x + y is a multiple of 3, so pixel 0,0 is white and 1,0 black.
      // The ramp wraps: x 28, y 10 gives 252 + 70 = 322, stored as 66.
      const int v = TwoLevel ? ((x + y) % 3 == 0 ? 255 : 0) : (x * 9 + y * 7) % 256;
      b->SetPixels_ie8(x, y, static_cast<std::uint8_t>(v));
    }
  return b;
}

std::unique_ptr<TIEBitmap> Grey16(bool TwoLevel) {
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie16g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Two-level means white wherever x * y is a multiple of 5, which covers all of row 0 and
      // column 0. The ramp wraps at 65536: x 28, y 10 gives 64708 + 9770 = 74478, stored as 8942.
      const int v = TwoLevel ? ((x * y) % 5 == 0 ? 65535 : 0) : (x * 2311 + y * 977) % 65536;
      b->SetPixels_ie16g(x, y, static_cast<std::uint16_t>(v));
    }
  return b;
}

std::unique_ptr<TIEBitmap> Bilevel() {
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie1g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b->SetPixels_ie1g(x, y, (x + 2 * y) % 3 == 1);
  return b;
}

// A full 256-entry palette whose pixels use the indexes in Used.
std::unique_ptr<TIEBitmap> Palette(const std::vector<int>& Used) {
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie8p);
  // Red steps by 3, which is odd, so the 256 entries have 256 different reds once wrapped to 8
  // bits (entry 100 has red 44). A colour therefore names exactly one entry.
  for (int i = 0; i < 256; ++i)
    b->SetPalette(i, TRGB{static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(255 - i),
                          static_cast<std::uint8_t>(i * 7)});
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      b->SetPixels_ie8(x, y, static_cast<std::uint8_t>(Used[static_cast<std::size_t>(x + y) % Used.size()]));
  return b;
}

// The n-bit sample of pixel x in row y as libtiff decoded it.
unsigned RawSample(const tifftest::TDecodedPage& Page, int x, int y) {
  // 16-bit samples are taken low byte first. Narrower ones are read MSB first from bit x * Bits:
  // at 2 bits, pixel 5 is bits 10 and 11, in byte 1 shifted right by 5 and 4.
  const tifftest::Bytes& r = Page.Rows[static_cast<std::size_t>(y)];
  const auto i = static_cast<std::size_t>(x);
  if (Page.Bits == 16) return r[2 * i] | (r[2 * i + 1] << 8);
  if (Page.Bits == 8) return r[i];
  const std::size_t bit = i * Page.Bits;
  unsigned v = 0;
  for (std::size_t b = bit; b < bit + Page.Bits; ++b) v = (v << 1) | ((r[b >> 3] >> (7 - (b & 7))) & 1);
  return v;
}

// Level v of a source of Top + 1 levels, rounded to the nearest of Bits bits.
unsigned Scaled(unsigned v, unsigned Top, int Bits) {
  // Rounds v * top / Top to the nearest level by adding half of Top: 200 of 255 at 2 bits gives
  // (600 + 127) / 255 = 2.
  const unsigned top = (1u << Bits) - 1;
  return (v * top + Top / 2) / Top;
}

// For each source format and depth, writes the page with each lossless coding (and each fax coding
// for 1-bit grey sources). It then reads the page through libtiff and checks the tags and every
// sample.
TEST(BitDepth, EverySourceFormatBitsAndCodingReadsBackThroughLibtiff) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("depth.tif");
  const std::vector<TIOTIFFCompression> lossless = {ioTIFF_UNCOMPRESSED, ioTIFF_PACKBITS, ioTIFF_LZW,
                                                    ioTIFF_ZIP};
  const std::vector<TIOTIFFCompression> fax = {ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX};
  struct TSource {
    const char* Name;
    TIEPixelFormat Format;
    std::vector<int> Bits;
  };
  const std::vector<TSource> sources = {
      {"ie8g", ie8g, {1, 2, 4, 8, 16}},
      {"ie16g", ie16g, {1, 2, 4, 8, 16}},
      {"ie1g", ie1g, {1, 2, 4, 8, 16}},
      {"ie8p", ie8p, {1, 2, 4, 8}},
  };
  for (const TSource& src : sources)
    for (const int bits : src.Bits) {
      std::vector<TIOTIFFCompression> codings = lossless;
      // Fax codings carry only one-bit pages; palette sources are left to the lossless codings.
      if (bits == 1 && src.Format != ie8p) codings.insert(codings.end(), fax.begin(), fax.end());
      for (const TIOTIFFCompression coding : codings) {
        SCOPED_TRACE(std::string(src.Name) + ", " + std::to_string(bits) + " bits, compression " +
                     std::to_string(coding));
        // Palette pages use exactly as many entries as the depth holds, at
        // indexes that do not all fit in it: the writer must remap them.
        const std::vector<int> used = bits == 1   ? std::vector<int>{3, 200}
                                      : bits == 2 ? std::vector<int>{0, 100, 200, 255}
                                                  : std::vector<int>{1, 5, 9, 13, 40, 60, 90, 110, 130, 150};
        // At 1 bit the grey sources are two-level, so the expected sample does not depend on how
        // the writer reduces levels.
        std::unique_ptr<TIEBitmap> bmp = src.Format == ie8g    ? Grey8(bits == 1)
                                         : src.Format == ie16g ? Grey16(bits == 1)
                                         : src.Format == ie1g  ? Bilevel()
                                                               : Palette(used);
        TIOParams params;
        params.SetBitsPerSample(bits);
        params.SetSamplesPerPixel(1);
        params.SetTIFF_PhotometInterpret(src.Format == ie8p ? ioTIFF_RGBPALETTE : ioTIFF_BLACKISZERO);
        params.SetTIFF_Compression(coding);
        // w carries the writer's result and abort flag, page the page as libtiff decoded it, and
        // messages what libtiff complained of while reading.
        const auto [w, page, messages] = tifftest::WriteAndRead(path, bmp.get(), params);
        ASSERT_EQ(w.Result, 1);
        ASSERT_FALSE(w.Aborted);
        ASSERT_TRUE(page.Ok);
        // The streamed front() is evaluated only when the expectation fails, that is, only when
        // there is a message.
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(page.Bits, bits);
        EXPECT_EQ(page.Samples, 1);
        EXPECT_EQ(page.Compression, tifftest::CompressionTag(coding));
        EXPECT_EQ(params.BitsPerSample(), bits);  // the parameters say what was written
        // libtiff's Compression values 2, 3 and 4 are CCITT RLE, Group 3 and Group 4. Those pages
        // are expected minimum-is-white, so their samples are inverted against top before
        // comparing.
        const bool faxed = tifftest::CompressionTag(coding) >= 2 && tifftest::CompressionTag(coding) <= 4;
        if (src.Format == ie8p) {
          ASSERT_EQ(page.Photometric, PHOTOMETRIC_PALETTE);
          // Red is filled only when libtiff found a ColorMap, and then with 1 << Bits entries, so
          // this also checks the depth: two entries at 1 bit.
          ASSERT_EQ(page.Red.size(), std::size_t{1} << bits);
        } else {
          EXPECT_EQ(page.Photometric, faxed ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
        }
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            const unsigned got = RawSample(page, x, y);
            const unsigned top = (1u << bits) - 1;
            switch (src.Format) {
              case ie8g: {
                const unsigned v = bmp->Pixels_ie8(x, y);
                // Widening to 16 bits repeats the byte, so 200 becomes 51400. Narrower depths
                // round: 66 at 4 bits is (990 + 127) / 255 = 4.
                const unsigned want = bits == 16 ? v * 257 : Scaled(v, 255, bits);
                ASSERT_EQ(faxed ? top - got : got, want) << x << "," << y;
                break;
              }
              case ie16g: {
                const unsigned v = bmp->Pixels_ie16g(x, y);
                // A 16-bit source at 16 bits must come back unchanged. At 8 bits, 8942 gives (8942
                // * 255 + 32767) / 65535 = 35.
                ASSERT_EQ(faxed ? top - got : got, bits == 16 ? v : Scaled(v, 65535, bits)) << x << "," << y;
                break;
              }
              case ie1g: {
                // A set bilevel pixel is the top level of the depth (15 at 4 bits); an unset one
                // is 0.
                const unsigned want = bmp->Pixels_ie1g(x, y) ? top : 0;
                ASSERT_EQ(faxed ? top - got : got, want) << x << "," << y;
                break;
              }
              default: {
                // The writer may remap palette indexes (200 does not fit in 1 bit), so the decoded
                // index is checked through the colormap. Its 16-bit entries, shifted right by 8,
                // must give the source's colour.
                const TRGB c = bmp->GetPalette(bmp->Pixels_ie8(x, y));
                ASSERT_LT(got, page.Red.size());
                EXPECT_EQ(page.Red[got] >> 8, c.r) << x << "," << y;
                EXPECT_EQ(page.Green[got] >> 8, c.g) << x << "," << y;
                EXPECT_EQ(page.Blue[got] >> 8, c.b) << x << "," << y;
                break;
              }
            }
          }
      }
    }
}

// Depths the rows are not packed in keep the bitmap's own; the parameters'
// defaults (8 bits, 3 samples) leave a 16-bit grey page at 16 bits.
TEST(BitDepth, DepthsNotPackedKeepTheBitmapsOwn) {
  // Bits and Samples are what the parameters ask for. Written is the depth expected both in the
  // file and in the parameters afterwards.
  struct TCase {
    const char* Name;
    TIEPixelFormat Format;
    int Bits, Samples;
    std::uint16_t Written;
  };
  const std::vector<TCase> cases = {
      {"ie8g asked 3", ie8g, 3, 1, 8},      {"ie8g asked 12", ie8g, 12, 1, 8},
      {"ie16g defaults", ie16g, 8, 3, 16},  {"ie16g asked 8 as one sample", ie16g, 8, 1, 8},
      {"ie16g asked 24", ie16g, 24, 3, 16}, {"ie8p asked 16", ie8p, 16, 1, 8},
      {"ie8p defaults", ie8p, 8, 3, 8},
  };
  tifftest::TTempDir dir;
  const std::string path = dir.File("own.tif");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Ramps only: no case asks for 1 bit, so no two-level source is needed.
    auto bmp = c.Format == ie8g ? Grey8(false) : c.Format == ie16g ? Grey16(false) : Palette({1, 2, 3});
    TIOParams params;
    params.SetBitsPerSample(c.Bits);
    params.SetSamplesPerPixel(c.Samples);
    const auto [w, page, messages] = tifftest::WriteAndRead(path, bmp.get(), params);
    ASSERT_FALSE(w.Aborted);
    ASSERT_TRUE(page.Ok);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(page.Bits, c.Written);
    // Every case comes back as one sample per pixel, even where three were asked for.
    EXPECT_EQ(page.Samples, 1);
    // The writer reports the depth it used back in the parameters, for example 16 for ie16g asked
    // for 24.
    EXPECT_EQ(params.BitsPerSample(), c.Written);
  }
}

}  // namespace

}  // namespace ie
