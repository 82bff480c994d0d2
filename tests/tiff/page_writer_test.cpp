// Pages written by WriteTIFFPage and read back by libtiff: every pixel
// format and compression, strip plans, insertion, refusals and aborts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tiff/page_test_util.h"

namespace ie {

namespace {

using tifftest::Bytes;

// --- source bitmaps --------------------------------------------------------

std::unique_ptr<TIEBitmap> Make(int w, int h, TIEPixelFormat f) {
  // The emptiness check is a non-fatal EXPECT, so a failure is recorded under the case's trace and
  // the bitmap is still returned to the caller.
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  EXPECT_FALSE(b->IsEmpty());
  return b;
}

// Each channel is a noise byte times 255/(levels-1). The factor is 1 for 256 levels, 85 for 4 and
// 255 for 2. With noise values below levels, a 4-level page has at most 64 colours and a 2-level
// page at most 8, few enough for the 8- and 4-bit palette rows to be exact.
std::unique_ptr<TIEBitmap> RgbNoise(int w, int h, unsigned levels = 256) {
  auto b = Make(w, h, ie24RGB);
  const Bytes n = tifftest::NoiseBytes(static_cast<std::size_t>(w * h * 3), 17, levels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Three noise bytes per pixel, row by row: pixel (2,1) of a 37-wide page uses bytes 117 to
      // 119.
      const std::size_t i = static_cast<std::size_t>((y * w + x) * 3);
      const auto v = [&](std::size_t k) {
        return static_cast<std::uint8_t>(n[i + k] * (255 / (levels - 1)));
      };
      b->SetPixels_ie24RGB(x, y, TRGB{v(0), v(1), v(2)});
    }
  return b;
}

std::unique_ptr<TIEBitmap> RgbGrey(int w, int h) {
  auto b = Make(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Equal channels make an RGB page that is already grey, so writing it as 8- or 16-bit grey
      // loses nothing. For example, (36,22) gives 252+286=538, masked to 26.
      const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
      b->SetPixels_ie24RGB(x, y, TRGB{v, v, v});
    }
  return b;
}

// The alpha pattern (x*31+y*5)&0xFF changes from pixel to pixel, and the round-trip test compares
// channel 3 of the page against it.
std::unique_ptr<TIEBitmap> WithAlpha(std::unique_ptr<TIEBitmap> b) {
  for (int y = 0; y < b->Height(); ++y)
    for (int x = 0; x < b->Width(); ++x)
      b->SetAlpha(x, y, static_cast<std::uint8_t>((x * 31 + y * 5) & 0xFF));
  return b;
}

std::unique_ptr<TIEBitmap> Bilevel(int w, int h) {
  auto b = Make(w, h, ie1g);
  // A pixel is set wherever its noise byte is nonzero.
  const Bytes n = tifftest::NoiseBytes(static_cast<std::size_t>(w * h), 5, 7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixels_ie1g(x, y, n[static_cast<std::size_t>(y * w + x)] != 0);
  return b;
}

std::unique_ptr<TIEBitmap> Grey8(int w, int h) {
  // Values x*3+y stay below 256 at the 37x23 size (the largest is 36*3+22=130), so the cast does
  // not wrap there.
  auto b = Make(w, h, ie8g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixels_ie8(x, y, static_cast<std::uint8_t>(x * 3 + y));
  return b;
}

// A palette page of black (index 0) and white (index 1) only.
std::unique_ptr<TIEBitmap> BlackWhitePalette(int w, int h) {
  // Only palette entries 0 and 1 are set. Pixels use the rule (x+y)%3==0 for black, the same rule
  // CompressionFallbacks checks the read-back pixels against.
  auto b = Make(w, h, ie8p);
  b->SetPalette(0, TRGB{0, 0, 0});
  b->SetPalette(1, TRGB{255, 255, 255});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixels_ie8(x, y, (x + y) % 3 == 0 ? 0 : 1);
  return b;
}

std::unique_ptr<TIEBitmap> Grey16(int w, int h) {
  // x*1000+y*77 fills both bytes of a sample: at (36,22) it is 37694, still below 65536.
  auto b = Make(w, h, ie16g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixels_ie16g(x, y, static_cast<std::uint16_t>(x * 1000 + y * 77));
  return b;
}

std::unique_ptr<TIEBitmap> Float32(int w, int h) {
  // Samples (x+y)%11/10 run from 0.0 to 1.0 in steps of a tenth.
  auto b = Make(w, h, ie32f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixels_ie32f(x, y, static_cast<float>((x + y) % 11) / 10.0f);
  return b;
}

std::unique_ptr<TIEBitmap> Cmyk(int w, int h) {
  // Four noise bytes per pixel give the C, M, Y and K values directly.
  auto b = Make(w, h, ieCMYK);
  const Bytes n = tifftest::NoiseBytes(static_cast<std::size_t>(w * h * 4), 9);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>((y * w + x) * 4);
      b->SetPixels_ieCMYK(x, y, TCMYK{n[i], n[i + 1], n[i + 2], n[i + 3]});
    }
  return b;
}

std::unique_ptr<TIEBitmap> Rgb48(int w, int h) {
  // Red, green and blue grow with x, y and x*y. At (36,22) they are 32400, 28600 and 5544, so the
  // low bytes are nonzero and the exact 16-bit comparison sees more than the high byte.
  auto b = Make(w, h, ie48RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->SetPixels_ie48RGB(x, y,
                           TRGB48{static_cast<std::uint16_t>(x * 900), static_cast<std::uint16_t>(y * 1300),
                                  static_cast<std::uint16_t>(x * y * 7)});
  return b;
}

std::unique_ptr<TIEBitmap> Palette8(int w, int h) {
  // All 256 entries are distinct, since red equals the index. The pixel index x*11+y wraps past
  // 255: (36,22) gives 418, stored as 162.
  auto b = Make(w, h, ie8p);
  for (int i = 0; i < 256; ++i)
    b->SetPalette(i, TRGB{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                          static_cast<std::uint8_t>(i * 5)});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixels_ie8(x, y, static_cast<std::uint8_t>(x * 11 + y));
  return b;
}

// --- the table -------------------------------------------------------------

struct TParams {
  // The defaults describe an 8-bit, 3-sample RGB page; table rows that give {} keep them.
  int Bits = 8;
  int Samples = 3;
  TIOTIFFPhotometInterpret Photometric = ioTIFF_RGB;
};

// One row of the round-trip table. Make builds the source and Params go into TIOParams.
// Photometric and Samples are what libtiff must report, and Compressions lists the codings tried
// for the row.
struct TFormatCase {
  const char* Name;
  std::function<std::unique_ptr<TIEBitmap>()> Make;
  TParams Params;
  int Tolerance;              // per channel, 8-bit scale
  std::uint16_t Photometric;  // expected tag (fax pages: WhiteIsZero)
  std::uint16_t Samples;
  std::vector<TIOTIFFCompression> Compressions;
};

// 37 bits is 4 bytes and 5 bits, and 37 4-bit samples are 18.5 bytes, so 1-bit and 4-bit rows end
// inside a byte.
constexpr int kW = 37;  // odd, and not a multiple of 8
constexpr int kH = 23;

std::vector<TFormatCase> FormatCases() {
  // The alpha row leaves ZIP out; CompressionFallbacks shows ZIP does not keep a 4-sample alpha
  // page. The two fax rows ask for BlackIsZero yet expect MinIsWhite. The two-colour bilevel row's
  // tolerance of 255 lets any 8-bit colour pass, so only its tags are checked.
  const std::vector<TIOTIFFCompression> lossless = {ioTIFF_UNCOMPRESSED, ioTIFF_PACKBITS, ioTIFF_LZW,
                                                    ioTIFF_ZIP};
  return {
      {"rgb", [] { return RgbNoise(kW, kH); }, {}, 0, PHOTOMETRIC_RGB, 3, lossless},
      {"rgb with alpha",
       [] { return WithAlpha(RgbNoise(kW, kH)); },
       {},
       0,
       PHOTOMETRIC_RGB,
       4,
       {ioTIFF_UNCOMPRESSED, ioTIFF_PACKBITS, ioTIFF_LZW}},
      {"rgb as palette",
       [] { return RgbNoise(kW, kH, 4); },
       {8, 1, ioTIFF_RGBPALETTE},
       0,
       PHOTOMETRIC_PALETTE,
       1,
       lossless},
      {"rgb as 4-bit palette",
       [] { return RgbNoise(kW, kH, 2); },
       {4, 1, ioTIFF_RGBPALETTE},
       0,
       PHOTOMETRIC_PALETTE,
       1,
       lossless},
      {"grey rgb as grey",
       [] { return RgbGrey(kW, kH); },
       {8, 1, ioTIFF_BLACKISZERO},
       0,
       PHOTOMETRIC_MINISBLACK,
       1,
       lossless},
      {"grey rgb as 4-bit grey",
       [] { return RgbGrey(kW, kH); },
       {4, 1, ioTIFF_BLACKISZERO},
       9,
       PHOTOMETRIC_MINISBLACK,
       1,
       lossless},
      {"grey rgb as 16-bit grey",
       [] { return RgbGrey(kW, kH); },
       {16, 1, ioTIFF_BLACKISZERO},
       0,
       PHOTOMETRIC_MINISBLACK,
       1,
       lossless},
      {"rgb as CMYK",
       [] { return RgbNoise(kW, kH); },
       {8, 3, ioTIFF_CMYK},
       1,
       PHOTOMETRIC_SEPARATED,
       4,
       lossless},
      {"bilevel",
       [] { return Bilevel(kW, kH); },
       {1, 1, ioTIFF_BLACKISZERO},
       0,
       PHOTOMETRIC_MINISBLACK,
       1,
       lossless},
      {"bilevel fax",
       [] { return Bilevel(kW, kH); },
       {1, 1, ioTIFF_BLACKISZERO},
       0,
       PHOTOMETRIC_MINISWHITE,
       1,
       {ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX}},
      {"two-colour rgb as bilevel",
       [] { return RgbNoise(kW, kH, 2); },
       {1, 1, ioTIFF_WHITEISZERO},
       255,
       PHOTOMETRIC_MINISWHITE,
       1,
       {ioTIFF_G4FAX}},
      {"grey 8", [] { return Grey8(kW, kH); }, {}, 0, PHOTOMETRIC_MINISBLACK, 1, lossless},
      {"grey 16", [] { return Grey16(kW, kH); }, {}, 0, PHOTOMETRIC_MINISBLACK, 1, lossless},
      {"float", [] { return Float32(kW, kH); }, {}, 1, PHOTOMETRIC_MINISBLACK, 1, lossless},
      {"cmyk", [] { return Cmyk(kW, kH); }, {8, 4, ioTIFF_CMYK}, 1, PHOTOMETRIC_SEPARATED, 4, lossless},
      {"rgb 48", [] { return Rgb48(kW, kH); }, {16, 3, ioTIFF_RGB}, 0, PHOTOMETRIC_RGB, 3, lossless},
      {"palette 8",
       [] { return Palette8(kW, kH); },
       {8, 1, ioTIFF_RGBPALETTE},
       0,
       PHOTOMETRIC_PALETTE,
       1,
       lossless},
  };
}

// Each row is tried with each of its codings, fill orders 1 and 2, and strip counts 0, 1, 4 and
// 1000, all written to the same file path in turn.
TEST(PageWriter, LibtiffReadsEveryFormatCompressionFillOrderAndStripCount) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("page.tif");
  for (const TFormatCase& fc : FormatCases())
    for (const TIOTIFFCompression comp : fc.Compressions)
      for (const int fill : {1, 2})
        for (const int strips : {0, 1, 4, 1000}) {
          // Compression tags 2 to 4 are the CCITT codings. Fill order 2 is tried only for them;
          // every other coding skips that pass.
          const bool fax = tifftest::CompressionTag(comp) >= 2 && tifftest::CompressionTag(comp) <= 4;
          if (fill == 2 && !fax) continue;
          SCOPED_TRACE(std::string(fc.Name) + ", compression " + std::to_string(comp) + ", fill order " +
                       std::to_string(fill) + ", strips " + std::to_string(strips));
          auto bmp = fc.Make();
          TIOParams params;
          params.SetBitsPerSample(fc.Params.Bits);
          params.SetSamplesPerPixel(fc.Params.Samples);
          params.SetTIFF_PhotometInterpret(fc.Params.Photometric);
          params.SetTIFF_Compression(comp);
          params.SetTIFF_FillOrder(fill);
          params.SetTIFF_StripCount(strips);
          // Structured bindings take the write result, the decoded page and libtiff's messages out
          // of the TRoundTrip.
          const auto [w, page, messages] = tifftest::WriteAndRead(path, bmp.get(), params);
          ASSERT_EQ(w.Result, 1);
          ASSERT_FALSE(w.Aborted);
          ASSERT_TRUE(page.Ok);
          // The streamed front() is evaluated only when the expectation fails, that is, only when
          // messages is not empty.
          EXPECT_TRUE(messages.empty()) << messages.front();
          EXPECT_EQ(page.Compression, tifftest::CompressionTag(comp));
          EXPECT_EQ(page.Photometric, fc.Photometric);
          EXPECT_EQ(page.Samples, fc.Samples);
          EXPECT_EQ(page.Width, static_cast<std::uint32_t>(kW));
          ASSERT_EQ(page.Height, static_cast<std::uint32_t>(kH));
          // FillOrder is compared only for fax pages, the only ones written with fill order 2.
          if (fax) {
            EXPECT_EQ(page.FillOrder, fill);
          }
          // RowsPerStrip is the row count over the strip count, at least 1: with 23 rows, 1 strip
          // gives 23, 4 give 5 and 1000 give 1. Deflate pages are left out because StripPlan shows
          // they keep one strip. A strip count of 0 leaves the choice to the writer, so it is not
          // checked.
          if (tifftest::CompressionTag(comp) != 32946 && strips > 0) {
            EXPECT_EQ(page.RowsPerStrip, static_cast<std::uint32_t>(std::max(1, kH / strips)));
          }
          // The only 4-sample RGB row is the alpha one, and its fourth sample must be marked as
          // unassociated alpha.
          if (fc.Samples == 4 && fc.Photometric == PHOTOMETRIC_RGB) {
            EXPECT_EQ(page.ExtraSamples, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA});
          }
          int worst = 0;
          for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
              const TRGB src = bmp->Pixels(x, y);
              const auto got = page.Colour(x, y);
              // A source without alpha is compared against 255, so every page but the alpha one
              // must read back opaque.
              const int alpha = bmp->HasAlphaChannel() ? bmp->Alpha(x, y) : 255;
              worst = std::max({worst, std::abs(got[0] - src.r), std::abs(got[1] - src.g),
                                std::abs(got[2] - src.b), std::abs(got[3] - alpha)});
              // For 48-bit RGB the red and blue 16-bit samples must match exactly, not just after
              // scaling to 8 bits.
              if (page.Bits == 16 && page.Samples == 3) {
                const TRGB48 s = bmp->Pixels_ie48RGB(x, y);
                ASSERT_EQ(page.Sample16(x, y, 0), s.r);
                ASSERT_EQ(page.Sample16(x, y, 2), s.b);
              }
            }
          EXPECT_LE(worst, fc.Tolerance);
        }
}

}  // namespace

namespace {

// A memory stream that takes only Budget more bytes, then short writes.
class TShortStream final : public TMemoryStream {
 public:
  // Budget counts the bytes still accepted. The 1 GiB default lets a test write freely until it
  // lowers the budget.
  std::int64_t Budget = 1 << 30;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    // A negative budget counts as 0. For example, Budget 100 with Count 150 writes 100 bytes, and
    // every later write writes none and returns 0.
    const std::int64_t n = std::min(Count, std::max<std::int64_t>(Budget, 0));
    Budget -= n;
    return TMemoryStream::Write(Buffer, n);
  }
};

// Pages are told apart by width: each page is 9 rows of noise RGB, and only the width changes.
std::unique_ptr<TIEBitmap> Sized(int w) { return RgbNoise(w, 9); }

TEST(PageWriter, InsertionPutsThePageAtItsIndex) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("multi.tif");
  TMemoryStream s;
  TIOParams p;
  p.SetTIFF_Compression(ioTIFF_LZW);
  // The file starts as one LZW page of width 10; the pages inserted later are PackBits, so one
  // file mixes codings.
  ASSERT_EQ(tifftest::WritePage(s, false, Sized(10).get(), p).Result, 1);
  struct TStep {
    int Width;
    int Index;
    int Result;
    std::vector<std::uint32_t> Order;
  };
  // Result is the page count after the insertion, and Order lists the widths in page order. An
  // index past the end, or a negative one, appends.
  const std::vector<TStep> steps = {
      {20, 5, 2, {10, 20}},               // past the end: appended
      {30, 0, 3, {30, 10, 20}},           // first
      {40, 1, 4, {30, 40, 10, 20}},       // middle
      {50, -1, 5, {30, 40, 10, 20, 50}},  // negative: appended
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE("width " + std::to_string(step.Width) + " at " + std::to_string(step.Index));
    // Each insertion is handed the stream at position 0, the start of the header.
    s.SetPosition(0);
    TIOParams q;
    q.SetTIFF_ImageIndex(step.Index);
    q.SetTIFF_Compression(ioTIFF_PACKBITS);
    const auto w = tifftest::WritePage(s, true, Sized(step.Width).get(), q);
    EXPECT_EQ(w.Result, step.Result);
    EXPECT_FALSE(w.Aborted);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    ASSERT_EQ(tifftest::CountPages(path), static_cast<int>(step.Order.size()));
    for (std::size_t i = 0; i < step.Order.size(); ++i) {
      const auto page = tifftest::ReadPage(path, static_cast<int>(i));
      ASSERT_TRUE(page.Ok);
      EXPECT_EQ(page.Width, step.Order[i]);
    }
    EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
  }
}

TEST(PageWriter, InsertionRefusesWhatIsNotAClassicLittleEndianTIFF) {
  TMemoryStream good;
  TIOParams p;
  ASSERT_EQ(tifftest::WritePage(good, false, Sized(8).get(), p).Result, 1);
  Bytes looping = good.Data();
  {
    // Point the only IFD's next link back at itself.
    const std::uint32_t ifd =
        looping[4] | (looping[5] << 8) | (looping[6] << 16) | (static_cast<std::uint32_t>(looping[7]) << 24);
    // n is the entry count, and the next link sits after the 12-byte entries at ifd+2+12n. Copying
    // the header's first-IFD offset (bytes 4 to 7) there makes the IFD its own successor.
    const std::uint16_t n = static_cast<std::uint16_t>(looping[ifd] | (looping[ifd + 1] << 8));
    std::copy(looping.begin() + 4, looping.begin() + 8, looping.begin() + ifd + 2 + 12 * n);
  }
  Bytes outside = good.Data();
  outside[4] = 0xF0;  // first IFD far beyond the end
  // With bytes 4 and 6 replaced, the offset is at least 0x7F00F0, about 8 MB, far past the end of
  // a one-page 8x9 file.
  outside[6] = 0x7F;
  // A big-endian header, a BigTIFF header (version 43), a GIF signature and a 2-byte stub sit
  // beside the two broken chains.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"big-endian", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}},
      {"BigTIFF", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}},
      {"not a TIFF", {'G', 'I', 'F', '8', '9', 'a'}},
      {"too short", {'I', 'I'}},
      {"looping chain", looping},
      {"link outside the file", outside},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    s.SetPosition(0);
    TIOParams q;
    q.SetTIFF_ImageIndex(3);
    // Each refusal must return 0, be reported as Aborted, and leave every byte of the stream as it
    // was.
    const auto w = tifftest::WritePage(s, true, Sized(8).get(), q);
    EXPECT_EQ(w.Result, 0);
    EXPECT_TRUE(w.Aborted);
    EXPECT_EQ(s.Data(), bytes);
  }
}

TEST(PageWriter, AnAbortedPageLeavesTheEarlierPagesReadable) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("aborted.tif");
  // Short writes are tried with budgets from 0 to 4000 bytes, so the failure comes at different
  // points of the second page. The cancelled runs abort from the progress callback instead.
  for (const std::int64_t budget : {0, 100, 2000, 4000}) {
    for (const bool viaProgress : {false, true}) {
      SCOPED_TRACE("budget " + std::to_string(budget) + (viaProgress ? ", cancelled" : ", short write"));
      TShortStream s;
      TIOParams p;
      p.SetTIFF_Compression(ioTIFF_LZW);
      // The first page is written while the budget is still 1 GiB; only the second write meets the
      // limit.
      ASSERT_EQ(tifftest::WritePage(s, false, Sized(30).get(), p).Result, 1);
      const Bytes first = s.Data();
      s.SetPosition(0);
      TIOParams q;
      q.SetTIFF_ImageIndex(0);  // would become the first page
      TIEAbortFlag aborting{false};
      TProgressRec progress;
      progress.Aborting = &aborting;
      if (viaProgress)
        progress.OnProgress = [&](void*, int per) {
          // Raising the flag once progress reaches 50 cancels the page partway through.
          if (per >= 50) aborting = true;
        };
      else
        s.Budget = budget;
      // A 200x100 RGB page is 60000 bytes of samples, more than any of the budgets.
      auto big = RgbNoise(200, 100);
      if (viaProgress)
        EXPECT_THROW(WriteTIFFPage(s, true, big.get(), q, progress), EIEAborted);
      else
        EXPECT_THROW(WriteTIFFPage(s, true, big.get(), q, progress), EIEWriteError);
      // The flag must end up raised both ways: the short write must raise it too, not only the
      // callback.
      EXPECT_TRUE(aborting);
      // The first 8 bytes and the old IFD are as they were.
      EXPECT_TRUE(std::equal(first.begin(), first.end(), s.Data().begin()));
      tifftest::SaveFile(path, s.Data());
      tifftest::TLibtiffMessages messages;
      // Whatever was partly written, libtiff must still find exactly one page, the earlier one, 30
      // wide.
      EXPECT_EQ(tifftest::CountPages(path), 1);
      const auto page = tifftest::ReadPage(path);
      EXPECT_TRUE(page.Ok);
      EXPECT_EQ(page.Width, 30u);
      if (viaProgress) break;
    }
  }
}

TEST(PageWriter, AnAbortedNewFileGetsNoHeader) {
  TShortStream s;
  // 500 bytes cannot hold the 15000 sample bytes of a 100x50 RGB page, so writing the new file is
  // aborted.
  s.Budget = 500;
  TIOParams p;
  const auto w = tifftest::WritePage(s, false, RgbNoise(100, 50).get(), p);
  EXPECT_TRUE(w.Aborted);
  // The stream still holds at least the 8 header bytes, but byte 0 is not the little-endian 'I'
  // mark.
  ASSERT_GE(s.Data().size(), 8u);
  EXPECT_NE(s.Data()[0], 'I');  // the placeholder stays: no reader takes it for a TIFF
}

// Deflate pages that ask for the predictor difference their 8- and 16-bit
// grey, RGB and CMYK samples (predictor 2); palette, bilevel and float pages
// are stored plain, and so is every Deflate page that does not ask. libtiff
// undoes the predictor: the samples read back are the ones written.
TEST(PageWriter, ZipPredictorFollowsTheSamples) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("zip.tif");
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<TIEBitmap>()> Make;
    TParams Params;
    TIOTIFFCompression Compression;
    std::uint16_t Predictor;
    bool Asked = true;
  };
  // The last field defaults to true, so only the two "not asked" rows turn the request off. ZIP
  // and DEFLATE are expected to behave alike.
  const TCase kCases[] = {
      {"grey 8", [] { return Grey8(kW, kH); }, {8, 1, ioTIFF_BLACKISZERO}, ioTIFF_ZIP, 2},
      {"grey 16", [] { return Grey16(kW, kH); }, {16, 1, ioTIFF_BLACKISZERO}, ioTIFF_ZIP, 2},
      {"rgb", [] { return RgbNoise(kW, kH); }, {}, ioTIFF_ZIP, 2},
      {"rgb 48", [] { return Rgb48(kW, kH); }, {16, 3, ioTIFF_RGB}, ioTIFF_ZIP, 2},
      {"cmyk", [] { return Cmyk(kW, kH); }, {8, 4, ioTIFF_CMYK}, ioTIFF_ZIP, 2},
      {"palette", [] { return Palette8(kW, kH); }, {8, 1, ioTIFF_RGBPALETTE}, ioTIFF_ZIP, 1},
      {"bilevel", [] { return Bilevel(kW, kH); }, {1, 1, ioTIFF_BLACKISZERO}, ioTIFF_ZIP, 1},
      {"float", [] { return Float32(kW, kH); }, {}, ioTIFF_ZIP, 1},
      {"rgb deflate", [] { return RgbNoise(kW, kH); }, {}, ioTIFF_DEFLATE, 2},
      {"rgb zip not asked", [] { return RgbNoise(kW, kH); }, {}, ioTIFF_ZIP, 1, false},
      {"grey 16 deflate not asked",
       [] { return Grey16(kW, kH); },
       {16, 1, ioTIFF_BLACKISZERO},
       ioTIFF_DEFLATE,
       1,
       false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    auto bmp = c.Make();
    TIOParams params;
    params.SetBitsPerSample(c.Params.Bits);
    params.SetSamplesPerPixel(c.Params.Samples);
    params.SetTIFF_PhotometInterpret(c.Params.Photometric);
    params.SetTIFF_Compression(c.Compression);
    params.SetTIFF_ZIPPredictor(c.Asked);
    // Three strips are asked for; StripPlan shows a predicted ZIP page keeps the strips asked for.
    params.SetTIFF_StripCount(3);
    const auto [w, page, messages] = tifftest::WriteAndRead(path, bmp.get(), params);
    ASSERT_TRUE(page.Ok);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(page.Predictor, c.Predictor);
    // The same page uncompressed is the reference for the samples.
    TIOParams plain = params;
    plain.SetTIFF_Compression(ioTIFF_UNCOMPRESSED);
    const auto reference = tifftest::WriteAndRead(dir.File("plain.tif"), bmp.get(), plain);
    ASSERT_TRUE(reference.Page.Ok);
    // The decoded rows must equal those of the uncompressed copy, so the predictor must have been
    // undone exactly.
    EXPECT_EQ(page.Rows, reference.Page.Rows);
  }
}

// A page's orientation other than 1 is written as the Orientation tag, with
// or without an EXIF block; 1 needs no tag without one.
TEST(PageWriter, OrientationTag) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("oriented.tif");
  // Each of the eight orientations is written both without and with EXIF data.
  for (const bool exif : {false, true})
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::to_string(orientation) + (exif ? " with EXIF" : ""));
      auto bmp = RgbNoise(kW, kH);
      TIOParams params;
      params.SetTIFF_Orientation(orientation);
      params.SetEXIF_HasEXIFData(exif);
      TMemoryStream out;
      ASSERT_FALSE(tifftest::WritePage(out, false, bmp.get(), params).Aborted);
      tifftest::SaveFile(path, out.Data());
      tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
      ASSERT_TRUE(t);
      std::uint16_t tag = 0;
      const bool present = TIFFGetField(t.get(), TIFFTAG_ORIENTATION, &tag) != 0;
      // The tag is present when there is EXIF data or the orientation is not 1, and then it must
      // hold the value asked for.
      EXPECT_EQ(present, exif || orientation != 1);
      if (present) {
        EXPECT_EQ(tag, orientation);
      }
    }
}

TEST(PageWriter, StripPlan) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("strips.tif");
  struct TCase {
    const char* Name;
    int Width, Height, StripCount;
    TIOTIFFCompression Compression;
    std::uint32_t RowsPerStrip, Strips;
    bool ZipPredictor = false;
  };
  // Rows per strip is the height over the count asked for, at least 1: 40/4 gives 10, 40/5 gives
  // 8, and 7 rows asked into 100 strips give 7 strips of 1 row. Deflate, and ZIP without the
  // predictor, keep one strip whatever count is asked.
  constexpr std::array<TCase, 8> kCases = {{
      // Row length 9000 × 200 rows: 3 planned strips of 66 rows, and a
      // fourth for the last 2 rows.
      {"automatic", 3000, 200, 0, ioTIFF_UNCOMPRESSED, 66, 4},
      {"one strip", 50, 40, 1, ioTIFF_PACKBITS, 40, 1},
      {"more strips than rows", 50, 7, 100, ioTIFF_LZW, 1, 7},
      {"deflate is one strip", 50, 40, 5, ioTIFF_DEFLATE, 40, 1},
      {"zip is one strip by default", 50, 40, 5, ioTIFF_ZIP, 40, 1},
      {"predicted zip takes the strips asked for", 50, 40, 5, ioTIFF_ZIP, 8, 5, true},
      // 3000 × 3 bytes × 200 rows is 1.8 MB: strips of about half a MiB.
      {"predicted zip automatic", 3000, 200, 0, ioTIFF_ZIP, 66, 4, true},
      {"exact multiple", 50, 40, 4, ioTIFF_UNCOMPRESSED, 10, 4},
  }};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    TIOParams p;
    p.SetTIFF_StripCount(c.StripCount);
    p.SetTIFF_Compression(c.Compression);
    p.SetTIFF_ZIPPredictor(c.ZipPredictor);
    auto bmp = RgbNoise(c.Width, c.Height, 4);
    ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    const auto page = tifftest::ReadPage(path);
    ASSERT_TRUE(page.Ok);
    EXPECT_EQ(page.RowsPerStrip, c.RowsPerStrip);
    EXPECT_EQ(page.Strips, c.Strips);
    // The last pixel lies in the last strip, which in the automatic plans holds only the 2
    // leftover rows, so this shows that strip decodes.
    EXPECT_EQ(page.Colour(c.Width - 1, c.Height - 1)[0], bmp->Pixels(c.Width - 1, c.Height - 1).r);
    EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
  }
}

// A coding the page cannot take falls back, and the parameters then say
// what was written. A fax coding asks for a bilevel page: one bit of a grey
// or a palette page is written as one, with the coding.
TEST(PageWriter, CompressionFallbacks) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("fallback.tif");
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<TIEBitmap>()> Make;
    TParams Params;
    TIOTIFFCompression Compression;
    std::uint16_t Tag, Photometric, Samples;
  };
  // Tag, Photometric and Samples are what libtiff must read back after the fallback. Tag 1 means
  // the coding fell back to uncompressed, while the one-bit rows keep their fax tag (3 or 4) and
  // come out MinIsWhite.
  const std::vector<TCase> cases = {
      {"G4 on RGB", [] { return RgbNoise(20, 10); }, {}, ioTIFF_G4FAX, 1, PHOTOMETRIC_RGB, 3},
      {"G4 on grey",
       [] { return Grey8(20, 10); },
       {8, 1, ioTIFF_BLACKISZERO},
       ioTIFF_G4FAX,
       1,
       PHOTOMETRIC_MINISBLACK,
       1},
      {"JPEG on a palette page",
       [] { return RgbNoise(20, 10, 4); },
       {8, 1, ioTIFF_RGBPALETTE},
       ioTIFF_JPEG,
       1,
       PHOTOMETRIC_PALETTE,
       1},
      {"alpha forces uncompressed",
       [] { return WithAlpha(RgbNoise(20, 10)); },
       {8, 1, ioTIFF_RGB},
       ioTIFF_ZIP,
       1,
       PHOTOMETRIC_RGB,
       4},
      {"deflate drops alpha",
       [] { return WithAlpha(RgbNoise(20, 10)); },
       {},
       ioTIFF_ZIP,
       32946,
       PHOTOMETRIC_RGB,
       3},
      {"G4 on an 8-bit palette page",
       [] { return BlackWhitePalette(20, 10); },
       {8, 1, ioTIFF_RGBPALETTE},
       ioTIFF_G4FAX,
       1,
       PHOTOMETRIC_PALETTE,
       1},
      {"G4 on one bit of a grey page",
       [] { return Grey8(20, 10); },
       {1, 1, ioTIFF_BLACKISZERO},
       ioTIFF_G4FAX,
       4,
       PHOTOMETRIC_MINISWHITE,
       1},
      {"G4 on one bit of a black and white palette page",
       [] { return BlackWhitePalette(20, 10); },
       {1, 1, ioTIFF_RGBPALETTE},
       ioTIFF_G4FAX,
       4,
       PHOTOMETRIC_MINISWHITE,
       1},
      {"G3 on one bit of a black and white palette page",
       [] { return BlackWhitePalette(20, 10); },
       {1, 1, ioTIFF_RGBPALETTE},
       ioTIFF_G3FAX2D,
       3,
       PHOTOMETRIC_MINISWHITE,
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    TIOParams p;
    p.SetBitsPerSample(c.Params.Bits);
    p.SetSamplesPerPixel(c.Params.Samples);
    p.SetTIFF_PhotometInterpret(c.Params.Photometric);
    p.SetTIFF_Compression(c.Compression);
    auto bmp = c.Make();
    ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    const auto page = tifftest::ReadPage(path, 0, true);
    ASSERT_TRUE(page.Ok);
    EXPECT_EQ(page.Compression, c.Tag);
    // TIFF_Compression() is read after the write and must name the coding that was actually used.
    EXPECT_EQ(tifftest::CompressionTag(p.TIFF_Compression()), page.Compression)
        << "the parameters misreport it";
    // An 8-bit palette source that came out without a palette was written through its one-bit
    // copy.
    if (bmp->PixelFormat() == ie8p && page.Photometric != PHOTOMETRIC_PALETTE) {
      // Black and white come through the bilevel copy unchanged.
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{19, 9}, std::pair{18, 9}}) {
        // Colours follow BlackWhitePalette's rule: (0,0) and (18,9) have (x+y)%3==0 and are black,
        // while (1,0) and (19,9) are white. The index y*20+x runs row by row over the 20-wide
        // page.
        const std::uint32_t want = (x + y) % 3 == 0 ? 0u : 255u;
        EXPECT_EQ(TIFFGetR(page.Rgba[static_cast<std::size_t>(y * 20 + x)]), want) << x << "," << y;
      }
    }
    EXPECT_EQ(page.Photometric, c.Photometric);
    EXPECT_EQ(page.Samples, c.Samples);
    if (c.Photometric == PHOTOMETRIC_PALETTE) {
      // A palette page's colour map holds 2^BitsPerSample entries, which is 256 for these 8-bit
      // pages.
      EXPECT_EQ(page.Red.size(), 256u);
    }
    EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
  }
}

// Description, page name, page number and resolution as libtiff reads them.
TEST(PageWriter, TextAndNumberTags) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("tags.tif");
  struct TCase {
    const char* Description;
    const char* PageName;
    int PageNumber, PageCount, Dpi;
  };
  // Empty strings must leave their tag out. The page number is written when either value is 0 or
  // more, and the other value then goes out cast to 16 bits, so -1 reads back as 65535.
  constexpr std::array<TCase, 3> kCases = {{
      {"abc", "", -1, -1, 300},
      {"a longer description", "page one", 0, -1, 72},
      {"", "p", 2, 5, 0},
  }};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Description);
    TMemoryStream s;
    TIOParams p;
    p.SetTIFF_ImageDescription(c.Description);
    p.SetTIFF_PageName(c.PageName);
    p.SetTIFF_PageNumber(c.PageNumber);
    p.SetTIFF_PageCount(c.PageCount);
    p.SetDpiX(c.Dpi);
    p.SetDpiY(c.Dpi);
    ASSERT_FALSE(tifftest::WritePage(s, false, Sized(5).get(), p).Aborted);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
    ASSERT_TRUE(t);
    char* text = nullptr;
    EXPECT_EQ(TIFFGetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, &text) == 1, c.Description[0] != 0);
    if (text) {
      EXPECT_STREQ(text, c.Description);
    }
    text = nullptr;
    EXPECT_EQ(TIFFGetField(t.get(), TIFFTAG_PAGENAME, &text) == 1, c.PageName[0] != 0);
    if (text) {
      EXPECT_STREQ(text, c.PageName);
    }
    std::uint16_t page = 0, count = 0;
    const bool hasPage = TIFFGetField(t.get(), TIFFTAG_PAGENUMBER, &page, &count) == 1;
    EXPECT_EQ(hasPage, c.PageNumber >= 0 || c.PageCount >= 0);
    if (hasPage) {
      EXPECT_EQ(page, static_cast<std::uint16_t>(c.PageNumber));
      EXPECT_EQ(count, static_cast<std::uint16_t>(c.PageCount));
    }
    // XResolution is read as a float and must equal the dpi exactly, including 0.
    float xres = -1;
    EXPECT_TRUE(TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &xres));
    EXPECT_EQ(xres, static_cast<float>(c.Dpi));
  }
}

}  // namespace

namespace {

// These read little-endian values. The top byte is widened to 32 bits before its shift, because a
// byte promoted to int and shifted by 24 overflows int when it is 0x80 or more.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t U16At(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct TRawEntry {
  std::uint16_t Type = 0;
  std::uint32_t Count = 0, Value = 0;
};
// Reads the first IFD of a little-endian classic TIFF into a map keyed by tag, keeping each
// entry's type, count and raw value-or-offset field. A later entry with the same tag overwrites an
// earlier one.
std::map<std::uint16_t, TRawEntry> FirstIFD(const Bytes& b) {
  std::map<std::uint16_t, TRawEntry> m;
  const std::uint32_t d = U32At(b, 4);
  for (std::size_t i = 0; i < U16At(b, d); ++i) {
    const std::size_t at = d + 2 + 12 * i;
    m[U16At(b, at)] = {U16At(b, at + 2), U32At(b, at + 4), U32At(b, at + 8)};
  }
  return m;
}

TEST(PageWriter, MetadataBlocksGoOutAsTheirTags) {
  TIOParams p;
  const Bytes icc(200, 0x11), res = {1, 2, 3, 4, 5, 6}, src = {9, 9, 9};
  p.SetXMP_Info("<x:xmpmeta>xmp</x:xmpmeta>");
  p.InputICCProfile().LoadFromBuffer(icc.data(), icc.size());
  p.SetTIFF_PhotoshopImageResources(res);
  p.SetTIFF_PhotoshopImageSourceData(src);
  p.IPTC_Info().AddStringItem(2, 120, "caption");
  TMemoryStream s;
  ASSERT_FALSE(tifftest::WritePage(s, false, Sized(6).get(), p).Aborted);
  const Bytes& b = s.Data();
  auto ifd = FirstIFD(b);
  // Returns a tag's data. LONG (type 4) counts 4 bytes per value and other types one byte. Data of
  // up to 4 bytes sits in the value field itself, low byte first; longer data is read at the
  // offset.
  const auto bytesOf = [&](std::uint16_t tag) {
    const TRawEntry e = ifd[tag];
    const std::size_t n = e.Type == 4 ? e.Count * 4 : e.Count;
    if (n <= 4) {
      Bytes v(4);
      for (int i = 0; i < 4; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(e.Value >> (8 * i));
      v.resize(n);
      return v;
    }
    return Bytes(b.begin() + e.Value, b.begin() + e.Value + static_cast<std::ptrdiff_t>(n));
  };
  const std::string xmp = p.XMP_Info();
  // Tags 700 (XMP), 34675 (ICC profile), 34377 (Photoshop resources), 37724 (image source data)
  // and 33723 (IPTC) must carry their blocks exactly. ICC and source data are typed UNDEFINED (7).
  EXPECT_EQ(bytesOf(700), Bytes(xmp.begin(), xmp.end()));
  EXPECT_EQ(ifd[34675].Type, 7);
  EXPECT_EQ(bytesOf(34675), icc);
  EXPECT_EQ(bytesOf(34377), res);
  EXPECT_EQ(ifd[37724].Type, 7);
  EXPECT_EQ(bytesOf(37724), src);
  EXPECT_EQ(ifd[33723].Type, 4);
  Bytes iptc = p.IPTC_Info().SaveToStandardBuffer();
  // IPTC goes out as LONGs, so its bytes are padded with zeros to a multiple of 4; for example, 13
  // bytes become 16.
  iptc.resize((iptc.size() + 3) / 4 * 4, 0);
  EXPECT_EQ(bytesOf(33723), iptc);
  for (const auto& [tag, e] : ifd) {
    SCOPED_TRACE(tag);
    // Sizes by type are SHORT 2, LONG 4, RATIONAL 8 and 1 byte otherwise. Any value over 4 bytes
    // is stored at an offset, and that offset must be even.
    if (e.Count * (e.Type == 3 ? 2u : e.Type == 4 ? 4u : e.Type == 5 ? 8u : 1u) > 4) {
      EXPECT_EQ(e.Value % 2, 0u);  // word-aligned
    }
  }
  // An applied profile no longer describes the pixels: not written.
  p.InputICCProfile().SetApplied(true);
  // The page written with the applied profile must have no 34675 entry at all.
  TMemoryStream s2;
  ASSERT_FALSE(tifftest::WritePage(s2, false, Sized(6).get(), p).Aborted);
  EXPECT_EQ(FirstIFD(s2.Data()).count(34675), 0u);
}

TEST(PageWriter, MetadataOnlyPageCarriesItsValuesAfterTheIFD) {
  TIOParams p;
  p.SetTIFF_ImageDescription("a description longer than four bytes");
  p.SetDpiX(150);
  p.SetDpiY(72);
  TMemoryStream s;
  // A null bitmap writes only tags: the IFD holds just the description, X and Y resolution, and
  // resolution unit.
  const auto w = tifftest::WritePage(s, false, nullptr, p);
  ASSERT_EQ(w.Result, 1);
  ASSERT_FALSE(w.Aborted);
  const Bytes& b = s.Data();
  ASSERT_EQ(U32At(b, 4), 8u);  // the IFD follows the header directly
  auto ifd = FirstIFD(b);
  ASSERT_EQ(ifd.size(), 4u);
  // The IFD is 8 + 2 + 4 entries of 12 bytes + the 4-byte next link, so it ends at 62; values
  // stored out of line must start there or later.
  const std::size_t end = 8 + 2 + 12 * 4 + 4;
  const TRawEntry desc = ifd[270];
  ASSERT_GE(desc.Value, end);
  // The ASCII count includes the terminating zero, so the text is Count-1 bytes followed by a 0.
  EXPECT_EQ(std::string(b.begin() + desc.Value, b.begin() + desc.Value + desc.Count - 1),
            p.TIFF_ImageDescription());
  EXPECT_EQ(b[desc.Value + desc.Count - 1], 0);
  // A resolution is a rational stored as numerator then denominator, here 150 over 1.
  EXPECT_EQ(U32At(b, ifd[282].Value), 150u);
  EXPECT_EQ(U32At(b, ifd[282].Value + 4), 1u);
  EXPECT_EQ(U32At(b, ifd[283].Value), 72u);
  // ResolutionUnit 2 means inches, and the value is stored in the entry's value field.
  EXPECT_EQ(ifd[296].Value, 2u);
}

}  // namespace

namespace {

TEST(PageWriter, ExifBlockWithSubIFDsReadsBackThroughLibtiff) {
  for (const bool withBitmap : {true, false}) {
    SCOPED_TRACE(withBitmap ? "page" : "metadata only");
    TIOParams p;
    p.SetEXIF_HasEXIFData(true);
    p.SetEXIF_ImageDescription("exif description");
    p.SetEXIF_Make("Maker");
    p.SetEXIF_Model("Model 7");
    p.SetEXIF_XResolution(240);
    p.SetEXIF_YResolution(240);
    p.SetEXIF_FNumber(2.8);
    p.SetEXIF_ExposureTime(1.0 / 250);
    p.SetEXIF_ExposureBiasValue(-0.5);
    p.SetEXIF_ISOSpeedRatings({400, -1});
    p.SetEXIF_DateTimeOriginal("2024:01:02 03:04:05");
    p.SetEXIF_ExifVersion("0230");
    p.SetEXIF_UserCommentCode("ASCII");
    p.SetEXIF_UserComment(u"hello");
    p.SetEXIF_InteropIndex("R98");
    p.SetEXIF_InteropVersion("0100");
    p.SetEXIF_GPSVersionID("2.3.0.0");
    p.SetEXIF_GPSLatitudeRef("N");
    p.SetEXIF_GPSLatitude({45, 30, 15.5});
    TMemoryStream s;
    auto bmp = Sized(8);
    ASSERT_FALSE(tifftest::WritePage(s, false, withBitmap ? bmp.get() : nullptr, p).Aborted);
    const Bytes& b = s.Data();
    auto ifd = FirstIFD(b);
    // 34665 and 34853 are the EXIF and GPS IFD pointers in the main IFD. The EXIF resolution and
    // description must also appear as the main IFD's 282 and 270.
    ASSERT_EQ(ifd.count(34665), 1u);
    ASSERT_EQ(ifd.count(34853), 1u);
    EXPECT_EQ(U32At(b, ifd[282].Value), 240u);
    const std::uint32_t desc = ifd[270].Value;
    // The 16 characters of "exif description" are compared without the terminating zero.
    EXPECT_EQ(std::string(b.begin() + desc, b.begin() + desc + 16), "exif description");
    if (!withBitmap) continue;  // libtiff needs an image to open the file

    tifftest::TTempDir dir;
    const std::string path = dir.File("exif.tif");
    tifftest::SaveFile(path, b);
    tifftest::TLibtiffMessages messages;
    tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
    ASSERT_TRUE(t);
    toff_t exifOffset = 0, gpsOffset = 0;
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_EXIFIFD, &exifOffset));
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_GPSIFD, &gpsOffset));
    // libtiff reads the EXIF directory at the pointer's offset in place of the main one, and the
    // GPS directory is read the same way further on.
    ASSERT_TRUE(TIFFReadEXIFDirectory(t.get(), exifOffset));
    float f = 0;  // libtiff hands EXIF rationals out as float
    ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_FNUMBER, &f));
    EXPECT_NEAR(f, 2.8, 1e-6);
    ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_EXPOSURETIME, &f));
    EXPECT_NEAR(f, 0.004, 1e-7);
    ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_EXPOSUREBIASVALUE, &f));
    EXPECT_NEAR(f, -0.5, 1e-7);
    char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_DATETIMEORIGINAL, &text));
    EXPECT_STREQ(text, "2024:01:02 03:04:05");
    std::uint32_t count = 0;
    void* comment = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_USERCOMMENT, &count, &comment));
    // UserComment is an 8-byte character code ("ASCII" padded with zeros) followed by the text: 8
    // + 5 = 13 bytes.
    EXPECT_EQ(std::string(static_cast<char*>(comment), count), std::string("ASCII\0\0\0hello", 13));
    ASSERT_TRUE(TIFFReadGPSDirectory(t.get(), gpsOffset));
    double* lat = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), GPSTAG_LATITUDE, &lat));
    // The latitude 45, 30, 15.5 comes back as degree, minute and second values; degrees and
    // seconds are checked.
    EXPECT_NEAR(lat[0], 45, 1e-6);
    EXPECT_NEAR(lat[2], 15.5, 1e-4);
    // libtiff does not know the Interop IFD pointer of the EXIF IFD; nothing
    // else may be reported.
    for (const std::string& m : messages.Messages) EXPECT_NE(m.find("40965"), std::string::npos) << m;
    // The Interop IFD: pointer inside the EXIF IFD, entries pointing into the file.
    const std::uint32_t exifPos = static_cast<std::uint32_t>(exifOffset);
    std::uint32_t interop = 0;
    // Tag 40965, the interop pointer, is found by scanning the raw EXIF IFD entries; its value
    // field is the sub-IFD's offset.
    for (std::size_t i = 0; i < U16At(b, exifPos); ++i)
      if (U16At(b, exifPos + 2 + 12 * i) == 40965) interop = U32At(b, exifPos + 2 + 12 * i + 8);
    ASSERT_GT(interop, 0u);
    ASSERT_LT(interop, b.size());
    // The interop IFD has two entries. The first is tag 1, and its 4-byte ASCII value "R98" plus
    // the zero fits inline at entry offset 8, that is, at interop+10.
    ASSERT_EQ(U16At(b, interop), 2);
    EXPECT_EQ(U16At(b, interop + 2), 1);  // InteropIndex
    EXPECT_EQ(std::string(b.begin() + interop + 10, b.begin() + interop + 14), std::string("R98\0", 4));
  }
}

}  // namespace

namespace {

// ie32RGB and ieCIELab have no TIFF layout of their own here: they go out
// as RGB pages of the same colours.
TEST(PageWriter, FormatsWithoutALayoutAreWrittenAsRGB) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("rgb.tif");
  // Each source is 4-level noise converted into the format. The expected colours are therefore the
  // converted bitmap's own RGB view, not the noise.
  for (const TIEPixelFormat f : {ie32RGB, ieCIELab}) {
    SCOPED_TRACE(f);
    auto src = RgbNoise(19, 7, 4);
    auto bmp = Make(19, 7, f);
    bmp->CopyAndConvertFormat(*src);
    TIOParams p;
    p.SetTIFF_Compression(ioTIFF_LZW);
    TMemoryStream s;
    ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    const auto page = tifftest::ReadPage(path);
    ASSERT_TRUE(page.Ok);
    EXPECT_EQ(page.Photometric, PHOTOMETRIC_RGB);
    int worst = 0;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 19; ++x) {
        const TRGB want = bmp->Pixels(x, y);
        const auto got = page.Colour(x, y);
        worst = std::max(
            {worst, std::abs(got[0] - want.r), std::abs(got[1] - want.g), std::abs(got[2] - want.b)});
      }
    // A difference of 1 per channel is allowed.
    EXPECT_LE(worst, 1);
    EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
  }
}

}  // namespace

}  // namespace ie
