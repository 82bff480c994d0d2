// JPEG-compressed pages: the load test's page byte for byte, pixels through
// libtiff's JPEG decoding, the colour spaces and the old-style layout.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tiff/page_test_util.h"

namespace ie {

namespace {

using tifftest::Bytes;

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t U16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// A 3000 × 2000 white page at quality 80 is checked as one fixed layout: the 8-byte header, the X
// and Y resolution rationals at 8 and 16, the three BitsPerSample shorts at 24, the single strip
// from 30, and the 13-entry IFD as the file's last bytes.
TEST(JpegPage, TestPageLayoutByteForByte) {
  TIEBitmap page(3000, 2000, clWhite, 255);
  ASSERT_FALSE(page.IsEmpty());
  TIOParams params;
  params.SetTIFF_Compression(ioTIFF_JPEG);
  params.SetTIFF_JPEGQuality(80);
  TMemoryStream s;
  const auto w = tifftest::WritePage(s, false, &page, params);
  ASSERT_EQ(w.Result, 1);
  ASSERT_FALSE(w.Aborted);
  const Bytes& b = s.Data();
  ASSERT_GT(b.size(), 200u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x49, 0x49, 0x2A, 0x00}));
  // d is the first IFD's offset, taken from header bytes 4 to 7.
  const std::uint32_t d = U32(b, 4);
  EXPECT_EQ(U32(b, 8), 300u);
  EXPECT_EQ(U32(b, 12), 1u);
  EXPECT_EQ(U32(b, 16), 300u);
  EXPECT_EQ(U32(b, 20), 1u);
  EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 30), (Bytes{8, 0, 8, 0, 8, 0}));
  // The strip: SOI, then the JFIF APP0 segment.
  EXPECT_EQ(Bytes(b.begin() + 30, b.begin() + 36), (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}));
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 41), std::string("JFIF\0", 5));
  ASSERT_EQ(d % 2, 0u);
  // 162 is the 2-byte entry count, 13 twelve-byte entries and the 4-byte next-IFD link, so nothing
  // may follow the IFD.
  ASSERT_EQ(b.size(), d + 162u);
  ASSERT_EQ(U16(b, d), 13);
  struct TEntry {
    std::uint16_t Tag, Type;
    std::uint32_t Count, Value;
  };
  std::vector<TEntry> entries;
  for (std::size_t i = 0; i < 13; ++i) {
    const std::size_t at = d + 2 + 12 * i;
    entries.push_back({U16(b, at), U16(b, at + 2), U32(b, at + 4), U32(b, at + 8)});
  }
  // The compressed length cannot be known in advance, so it is taken from the file. The checks
  // after the table tie it to the strip's real end and to the IFD's position.
  const std::uint32_t j = entries[9].Value;  // StripByteCounts
  // Tags are ascending. 258 points at the shorts at 24, 259 = 7 is JPEG and 262 = 6 is YCbCr. 278
  // equals the height, so there is one strip. 282 and 283 point at 8 and 16, and 296 = 2 is
  // inches.
  const std::vector<TEntry> expect = {
      {254, 4, 1, 0}, {256, 4, 1, 3000}, {257, 4, 1, 2000}, {258, 3, 3, 24},   {259, 3, 1, 7},
      {262, 3, 1, 6}, {273, 4, 1, 30},   {277, 3, 1, 3},    {278, 4, 1, 2000}, {279, 4, 1, j},
      {282, 5, 1, 8}, {283, 5, 1, 16},   {296, 3, 1, 2},
  };
  for (std::size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(entries[i].Tag, expect[i].Tag);
    EXPECT_EQ(entries[i].Type, expect[i].Type);
    EXPECT_EQ(entries[i].Count, expect[i].Count);
    EXPECT_EQ(entries[i].Value, expect[i].Value);
  }
  // An odd strip is padded by one byte so the IFD starts on an even offset: j = 12345 ends the
  // strip at 12375 and puts the IFD at 12376.
  EXPECT_EQ(d, 30 + j + (j % 2));
  // The strip must end with the EOI marker.
  EXPECT_EQ(Bytes(b.begin() + 30 + j - 2, b.begin() + 30 + j), (Bytes{0xFF, 0xD9}));
  // The IFD's next link is zero: this is the only page.
  EXPECT_EQ(U32(b, d + 158), 0u);

  tifftest::TTempDir dir;
  const std::string path = dir.File("testpage.tif");
  tifftest::SaveFile(path, b);
  tifftest::TLibtiffMessages messages;
  const auto read = tifftest::ReadPage(path, 0, true);
  ASSERT_TRUE(read.Ok);
  // gtest evaluates streamed text only when the check fails, so front() is reached only when there
  // is a message.
  EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
  // The first pixel, the centre one (row 1000, column 1500) and the last one must each stay within
  // 5 levels of white.
  for (const std::uint32_t px : {read.Rgba.front(), read.Rgba[3000 * 1000 + 1500], read.Rgba.back()}) {
    EXPECT_GE(TIFFGetR(px), 250u);
    EXPECT_GE(TIFFGetG(px), 250u);
    EXPECT_GE(TIFFGetB(px), 250u);
  }
}

// A smooth colour picture: JPEG keeps it within a few levels.
std::unique_ptr<TIEBitmap> Smooth(int w, int h) {
  // Red follows x, green follows y and blue is a sine of 128 ± 60 over x, so neighbouring pixels
  // differ little.
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->SetPixels_ie24RGB(x, y,
                           TRGB{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 3),
                                static_cast<std::uint8_t>(128 + 60 * std::sin(x / 9.0))});
  return b;
}

// Compares the source with the decoded RGBA raster, which is row-major with Width pixels per row,
// over the decoded page's size.
double Psnr(const TIEBitmap& src, const tifftest::TDecodedPage& page, bool grey) {
  double se = 0;
  const int w = static_cast<int>(page.Width), h = static_cast<int>(page.Height);
  auto& s = const_cast<TIEBitmap&>(src);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB p = s.Pixels(x, y);
      const std::uint32_t q =
          page.Rgba[static_cast<std::size_t>(y) * page.Width + static_cast<std::size_t>(x)];
      // In grey mode the expected value is the luma with weights 299, 587 and 114 in thousandths,
      // and only the red channel is compared: (255, 0, 0) gives 76.
      const std::array<int, 3> want =
          grey ? std::array<int, 3>{(p.r * 299 + p.g * 587 + p.b * 114) / 1000, 0, 0}
               : std::array<int, 3>{p.r, p.g, p.b};
      const std::array<int, 3> got = {static_cast<int>(TIFFGetR(q)), static_cast<int>(TIFFGetG(q)),
                                      static_cast<int>(TIFFGetB(q))};
      for (int k = 0; k < (grey ? 1 : 3); ++k) se += (want[k] - got[k]) * (want[k] - got[k]);
    }
  const double mse = se / (static_cast<double>(w) * h * (grey ? 1 : 3));
  // Identical pictures return 99 instead of an infinite value. The 30 dB threshold used by the
  // tests allows a mean squared error of up to about 65 (255² / 10³).
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(JpegPage, LibtiffDecodesEveryColourSpace) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("jpeg.tif");
  struct TCase {
    const char* Name;
    TIOJPEGColorspace Space;
    std::uint16_t Photometric, Samples;
    bool Grey;
  };
  constexpr std::array<TCase, 5> kCases = {{
      {"YCbCr", ioJPEG_YCbCr, PHOTOMETRIC_YCBCR, 3, false},
      {"RGB", ioJPEG_RGB, PHOTOMETRIC_RGB, 3, false},
      {"grey", ioJPEG_GRAYLEV, PHOTOMETRIC_MINISBLACK, 1, true},
      {"CMYK", ioJPEG_CMYK, PHOTOMETRIC_SEPARATED, 4, false},
      {"YCbCrK is written as RGB", ioJPEG_YCbCrK, PHOTOMETRIC_RGB, 3, false},
  }};
  for (const TCase& c : kCases)
    for (const int w : {1, 17, 160}) {
      SCOPED_TRACE(std::string(c.Name) + ", width " + std::to_string(w));
      auto bmp = Smooth(w, 24);
      TIOParams p;
      p.SetTIFF_Compression(ioTIFF_JPEG);
      p.SetTIFF_JPEGColorSpace(c.Space);
      p.SetTIFF_JPEGQuality(90);
      TMemoryStream s;
      ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
      // Every case overwrites the same file before libtiff reads it.
      tifftest::SaveFile(path, s.Data());
      tifftest::TLibtiffMessages messages;
      const auto page = tifftest::ReadPage(path, 0, true);
      ASSERT_TRUE(page.Ok);
      EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
      EXPECT_EQ(page.Compression, COMPRESSION_JPEG);
      EXPECT_EQ(page.Photometric, c.Photometric);
      EXPECT_EQ(page.Samples, c.Samples);
      EXPECT_EQ(page.Strips, 1u);
      // CMYK included: the strip's inks must be plain (0 = no ink), not
      // Adobe's inverted ones, or libtiff returns the negative.
      EXPECT_GT(Psnr(*bmp, page, c.Grey), 30.0);
    }
}

// Only TIFF_JPEGQuality and TIFF_JPEGColorSpace reach the encoder.
TEST(JpegPage, ThePagesOwnJpegSettingsDoNotChangeTheStrip) {
  auto bmp = Smooth(64, 40);
  // Writes the bitmap with one tweak applied and returns the strip's bytes. If no StripByteCounts
  // entry is found it returns an empty buffer, which the first assertion catches.
  const auto strip = [&](const std::function<void(TIOParams&)>& tweak) {
    TIOParams p;
    p.SetTIFF_Compression(ioTIFF_JPEG);
    tweak(p);
    TMemoryStream s;
    EXPECT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
    const Bytes& b = s.Data();
    // Single strip at 30 (no description); its length from the IFD.
    const std::uint32_t d = U32(b, 4);
    // Walks the IFD's entries looking for tag 279; the strip's length is that entry's value field.
    for (std::size_t i = 0; i < U16(b, d); ++i)
      if (U16(b, d + 2 + 12 * i) == 279)
        return Bytes(b.begin() + 30, b.begin() + 30 + U32(b, d + 2 + 12 * i + 8));
    return Bytes{};
  };
  const Bytes plain = strip([](TIOParams&) {});
  ASSERT_FALSE(plain.empty());
  // The plain JPEG quality, chroma subsampling, progressive setting and DPI must all leave the
  // strip byte for byte as it was.
  EXPECT_EQ(strip([](TIOParams& p) { p.SetJPEG_Quality(20); }), plain);
  EXPECT_EQ(strip([](TIOParams& p) { p.SetJPEG_CromaSubsampling(ioJPEG_NONE); }), plain);
  EXPECT_EQ(strip([](TIOParams& p) { p.SetJPEG_Progressive(true); }), plain);
  EXPECT_EQ(strip([](TIOParams& p) {
              p.SetDpiX(72);
              p.SetDpiY(72);
            }),
            plain);
  // A different TIFF_JPEGQuality must change the strip, which shows the comparison can tell strips
  // apart.
  EXPECT_NE(strip([](TIOParams& p) { p.SetTIFF_JPEGQuality(30); }), plain);
}

TEST(JpegPage, OldStyleLayout) {
  auto bmp = Smooth(48, 32);
  TIOParams p;
  p.SetTIFF_Compression(ioTIFF_OLDJPEG);
  TMemoryStream s;
  ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
  const Bytes& b = s.Data();
  const std::uint32_t d = U32(b, 4);
  // operator[] inserts {0, 0} for a missing tag, so an absent tag reads as a zero count and a zero
  // value.
  std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> tags;  // count, value
  for (std::size_t i = 0; i < U16(b, d); ++i) {
    const std::size_t at = d + 2 + 12 * i;
    tags[U16(b, at)] = {U32(b, at + 4), U32(b, at + 8)};
  }
  const std::uint32_t jif = tags[513].second, jifLen = tags[514].second;
  const std::uint32_t off = tags[273].second, count = tags[279].second;
  EXPECT_EQ(tags[259].second, 6u);
  // The interchange stream (513, 514) and the strip (273, 279) end on the same byte. The strip
  // starts at the stream's SOS marker, while the stream itself starts at SOI.
  EXPECT_EQ(jif + jifLen, off + count);
  EXPECT_EQ(Bytes(b.begin() + jif, b.begin() + jif + 2), (Bytes{0xFF, 0xD8}));
  EXPECT_EQ(Bytes(b.begin() + off, b.begin() + off + 2), (Bytes{0xFF, 0xDA}));
  // JPEGProc 1 is baseline.
  EXPECT_EQ(tags[512].second, 1u);
  // YCbCrSubSampling holds two shorts packed into the value field: 2 and 2 read as 0x00020002.
  EXPECT_EQ(tags[530], (std::pair<std::uint32_t, std::uint32_t>{2, 0x00020002}));
  // RowsPerStrip equals the 32-row height, so there is one strip.
  EXPECT_EQ(tags[278].second, 32u);
}

// YCbCrSubSampling belongs to YCbCr pages only: on the others libtiff warns
// when it decodes them. Its old-style decoder takes one or three samples, so
// the CMYK page is checked for the tag and read up to its pixels.
TEST(JpegPage, OldStyleGreyAndCmykReadWithoutWarnings) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("ojpeg.tif");
  struct TCase {
    const char* Name;
    TIOJPEGColorspace Space;
    std::uint16_t Photometric, Samples;
  };
  constexpr std::array<TCase, 2> kCases = {{
      {"grey", ioJPEG_GRAYLEV, PHOTOMETRIC_MINISBLACK, 1},
      {"CMYK", ioJPEG_CMYK, PHOTOMETRIC_SEPARATED, 4},
  }};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    auto bmp = Smooth(48, 32);
    TIOParams p;
    p.SetTIFF_Compression(ioTIFF_OLDJPEG);
    p.SetTIFF_JPEGColorSpace(c.Space);
    p.SetTIFF_JPEGQuality(90);
    TMemoryStream s;
    ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    {
      // The handle is scoped so the file is closed before it is reopened for decoding.
      tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
      ASSERT_TRUE(t);
      std::uint16_t photometric = 0, samples = 0;
      TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
      TIFFGetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
      EXPECT_EQ(photometric, c.Photometric);
      EXPECT_EQ(samples, c.Samples);
    }
    // libtiff's old-style codec answers for the tag itself: look in the IFD.
    const Bytes& b = s.Data();
    const std::uint32_t d = U32(b, 4);
    // No entry of the written IFD may carry tag 530.
    for (std::size_t i = 0; i < U16(b, d); ++i) EXPECT_NE(U16(b, d + 2 + 12 * i), 530);
    // Only the one-sample page is decoded to pixels; the CMYK page is checked only up to its tags.
    if (c.Samples == 1) {
      const auto page = tifftest::ReadPage(path, 0, true);
      ASSERT_TRUE(page.Ok);
      EXPECT_EQ(page.Compression, COMPRESSION_OJPEG);
      EXPECT_GT(Psnr(*bmp, page, true), 30.0);
    }
    // libtiff warns on every old-style page it decodes; any other message is
    // about the page.
    std::erase_if(messages.Messages,
                  [](const std::string& m) { return m.starts_with("OJPEGSetupDecode: Deprecated"); });
    // Any message left after the filter fails the case.
    for (const auto& m : messages.Messages) ADD_FAILURE() << m;
  }
}

// JPEG holds 8-bit samples only: a 1-bit page asked for as old-style JPEG
// once came out as a bilevel IFD over a colour stream (no photometric, one
// sample against three bit depths), which libtiff refuses to open.
TEST(JpegPage, OldStyleOneBitPageBecomesAColourJpegPage) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("ojpeg1.tif");
  TIEBitmap bmp(48, 32, ie1g);
  // Each row holds 48 one-bit pixels in 6 bytes: the bits of the left 24 columns are set and the
  // rest are clear.
  for (int y = 0; y < bmp.Height(); ++y) {
    std::uint8_t* row = bmp.ScanLine(y);
    for (int i = 0; i < 6; ++i) row[i] = i < 3 ? 0xFF : 0x00;
  }
  TIOParams p;
  p.SetBitsPerSample(1);
  p.SetSamplesPerPixel(1);
  p.SetTIFF_Compression(ioTIFF_OLDJPEG);
  TMemoryStream s;
  ASSERT_FALSE(tifftest::WritePage(s, false, &bmp, p).Aborted);
  tifftest::SaveFile(path, s.Data());
  const auto page = tifftest::ReadPage(path, 0, true);
  ASSERT_TRUE(page.Ok);
  EXPECT_EQ(page.Compression, COMPRESSION_OJPEG);
  EXPECT_EQ(page.Photometric, PHOTOMETRIC_YCBCR);
  EXPECT_EQ(page.Samples, 3);
  EXPECT_EQ(page.Bits, 8);
  // The left half and the right half keep their contrast through JPEG.
  const int left = static_cast<int>(TIFFGetG(page.Rgba[16 * 48 + 6]));
  const int right = static_cast<int>(TIFFGetG(page.Rgba[16 * 48 + 42]));
  EXPECT_GT(std::abs(left - right), 200);
}

}  // namespace

}  // namespace ie
