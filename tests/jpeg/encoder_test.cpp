/*
 * Tests EncodeJPEG from end to end. Each test builds a bitmap and TIOParams, encodes into a
 * memory, file or failing stream, and checks the result through the jpeg_oracle decoder and
 * segment parser. Encode wraps the call with an abort flag and turns an EIEException into its
 * message, so a case can check bytes and error together. The checks cover colour accuracy per
 * colour space, byte identity with a bare libjpeg-turbo run, header fields, marker order and ICC
 * chunking, alpha and pixel-format handling, write errors, cancelling, progress, threads and the
 * global engine choice.
 */
#include <imaging/jpeg/encoder.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/global_settings.h>
#include <imaging/streams/file_stream.h>
#include <imaging/streams/memory_stream.h>
#include "jpeg/detail/engine.h"
#include "jpeg_oracle.h"

namespace ie {

namespace {

using jpeg_oracle::Decode;
using jpeg_oracle::Segments;

// A smooth picture: red across, green down, blue along the diagonal; kept
// away from black, where the CMYK conversion (ink ratios over K) jumps.
std::unique_ptr<TIEBitmap> Gradient(int W, int H) {
  // W and H must be at least 2, or the divisions below are by zero. Each channel runs from 64 to
  // 255; for W = 67, x = 0 gives red 64 and x = 66 gives 64 + 191 = 255.
  auto bmp = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; ++y) {
    auto* p = reinterpret_cast<TRGB*>(bmp->ScanLine(y));
    for (int x = 0; x < W; ++x) {
      p[x].r = static_cast<std::uint8_t>(64 + x * 191 / (W - 1));
      p[x].g = static_cast<std::uint8_t>(64 + y * 191 / (H - 1));
      // x + y reaches W + H - 2 only at the last pixel, so blue also tops out at 255 there.
      p[x].b = static_cast<std::uint8_t>(64 + (x + y) * 191 / (W + H - 2));
    }
  }
  return bmp;
}

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::string error;  // the exception's message; empty when the call returned
};

// Returns whatever reached the stream even when the call threw, so failing cases can check that
// nothing, or only part, was written. Only EIEException and its subclasses are caught; any other
// exception fails the test.
Encoded Encode(TIEBitmap& bmp, TIOParams& params) {
  TMemoryStream stream;
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::string error;
  try {
    EncodeJPEG(stream, bmp, params, progress);
    // A successful return must leave the caller's flag down; the failing cases below expect it
    // raised.
    EXPECT_FALSE(aborting.load()) << "returned with the flag raised";
  } catch (const EIEException& e) {
    error = e.what();
  }
  return {stream.Data(), error};
}

bool Mentions(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Restores the global engine choice after a test that changes it.
class EngineChoiceGuard {
 public:
  // Saves the requested choice, not the resolved one, and the destructor puts it back even when a
  // fatal assertion ends the test early.
  EngineChoiceGuard() : fSaved(GlobalSettings()->JPEGEngine()) {}
  ~EngineChoiceGuard() { GlobalSettings()->SetJPEGEngine(fSaved); }

 private:
  TIEImagingEngine fSaved;
};

TEST(EncodeJPEGTest, EachColorSpaceDecodesCloseToTheSource) {
  struct Case {
    TIOJPEGColorspace space;
    J_COLOR_SPACE jpegSpace;
    int components;
    bool jfif, adobe;
  };
  // clang-format off
  constexpr Case kCases[] = {
      // space          stored colour space  comps  JFIF   Adobe
      {ioJPEG_RGB,      JCS_RGB,             3,     false, true},
      {ioJPEG_GRAYLEV,  JCS_GRAYSCALE,       1,     true,  false},
      {ioJPEG_YCbCr,    JCS_YCbCr,           3,     true,  false},
      {ioJPEG_CMYK,     JCS_CMYK,            4,     true,  true},
      {ioJPEG_YCbCrK,   JCS_YCCK,            4,     false, true},
  };
  // clang-format on
  constexpr int W = 67, H = 45;  // odd sizes: partial MCUs at both edges
  auto bmp = Gradient(W, H);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "colour space " << c.space);
    TIOParams params;
    params.SetJPEG_ColorSpace(c.space);
    params.SetJPEG_Quality(95);
    const Encoded e = Encode(*bmp, params);
    EXPECT_EQ(e.error, "");
    EXPECT_TRUE(jpeg_oracle::EndsWithEOI(e.bytes));
    const bool cmyk = c.components == 4;
    // Four-component files are asked back as CMYK, so YCCK output is compared as CMYK; JCS_UNKNOWN
    // keeps the decoder's default output space.
    const auto d = Decode(e.bytes, cmyk ? JCS_CMYK : JCS_UNKNOWN);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, W);
    EXPECT_EQ(d->height, H);
    EXPECT_EQ(d->jpegColorSpace, c.jpegSpace);
    EXPECT_EQ(d->components, c.components);
    EXPECT_EQ(d->jfif, c.jfif);
    EXPECT_EQ(d->adobe, c.adobe);

    std::vector<std::uint8_t> cmykRow(static_cast<std::size_t>(W) * 4);
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < H; ++y) {
      const auto* p = reinterpret_cast<const TRGB*>(bmp->ScanLine(y));
      // TRGB rows are passed as BGR because that is the stored byte order (red is byte 2); the
      // expected ink values come from the global conversion function applied to the source row.
      if (cmyk) GlobalSettings()->ConvertColorFunction()(p, iecmsBGR, cmykRow.data(), iecmsCMYK, W, nullptr);
      for (int x = 0; x < W; ++x) {
        std::vector<int> want;
        // Grey is expected as the Rec. 601 luma of the pixel; for example, pure red 255 gives 76.
        if (c.components == 1)
          want = {static_cast<int>(std::lround(0.299 * p[x].r + 0.587 * p[x].g + 0.114 * p[x].b))};
        else if (cmyk)
          want.assign(cmykRow.begin() + 4 * x, cmykRow.begin() + 4 * x + 4);
        else
          want = {p[x].r, p[x].g, p[x].b};
        for (int k = 0; k < c.components; ++k) {
          const int err = std::abs(d->at(x, y, k) - want[k]);
          sum += err;
          worst = std::max(worst, err);
        }
      }
    }
    // The mean runs over every sample: 67 × 45 × 3 = 9045 samples in the three-component cases.
    EXPECT_LT(sum / (W * H * c.components), 1.5);
    EXPECT_LE(worst, 16);
  }
}

// libjpeg-turbo run directly with the settings the driver should choose.
std::vector<std::uint8_t> BareEncode(TIEBitmap& bmp, int quality, bool progressive) {
  // Uses BGR input to match the bitmap's byte order, a density of 300 dots per inch, and the given
  // quality with baseline tables forced.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(bmp.Width());
  cinfo.image_height = static_cast<JDIMENSION>(bmp.Height());
  cinfo.input_components = 3;
  // in_color_space must be set before jpeg_set_defaults, which chooses the stored colour space
  // from it.
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  // Set after jpeg_set_defaults, because that call resets the density fields.
  cinfo.density_unit = 1;
  cinfo.X_density = 300;
  cinfo.Y_density = 300;
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = bmp.ScanLine(static_cast<int>(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  // jpeg_mem_dest allocated the buffer with malloc, so it is released with std::free once the
  // bytes are copied and the compressor is destroyed.
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// Byte-for-byte equality means the driver, left at its defaults apart from quality and
// progression, produces the same stream as the bare run in both modes.
TEST(EncodeJPEGTest, SameBytesAsLibjpegTurboWithTheSameSettings) {
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    auto bmp = Gradient(131, 70);
    TIOParams params;
    params.SetJPEG_Quality(80);
    params.SetJPEG_Progressive(progressive);
    EXPECT_EQ(Encode(*bmp, params).bytes, BareEncode(*bmp, 80, progressive));
  }
}

TEST(EncodeJPEGTest, RedStaysRedAndGreyOfRedIsItsLuminance) {
  TIEBitmap red(16, 16, clRed);
  // Guards the layout the rest of the test relies on: stored pixels are in the order B, G, R.
  ASSERT_EQ(red.ScanLine(0)[2], 255);  // red is byte 2 of a stored pixel
  TIOParams rgb;
  rgb.SetJPEG_ColorSpace(ioJPEG_RGB);
  rgb.SetJPEG_Quality(95);
  const auto d = Decode(Encode(red, rgb).bytes);
  ASSERT_TRUE(d.has_value());
  // libjpeg-turbo tags RGB components with the IDs 'R', 'G' and 'B', which shows the file stores
  // RGB rather than YCbCr.
  EXPECT_EQ(d->componentIds, (std::vector<int>{'R', 'G', 'B'}));
  EXPECT_GE(d->at(5, 5, 0), 250);  // component 0 is red
  EXPECT_LE(d->at(5, 5, 2), 5);

  TIOParams grey;
  grey.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  const auto g = Decode(Encode(red, grey).bytes);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->components, 1);
  // Had red and blue been swapped on the way in, the grey value would be near 29 (0.114 × 255)
  // instead.
  EXPECT_NEAR(g->at(8, 8, 0), 76, 2);  // 0.299 * 255, not blue's 29
}

// Each case sets dpi, chroma subsampling and progression, then checks the JFIF density, the first
// component's sampling factors and which start-of-frame marker is written (C0 for baseline, C2 for
// progressive).
TEST(EncodeJPEGTest, HeaderFollowsTheParameters) {
  struct Case {
    const char* name;
    int dpiX, dpiY;
    TIOJPEGCromaSubsampling sampling;
    bool progressive;
    int xDensity, yDensity, h0, v0;
  };
  // clang-format off
  constexpr Case kCases[] = {
      // name            dpiX   dpiY  sampling       progressive xDens yDens h0 v0
      {"defaults",       300,   300,  ioJPEG_HIGH,   false,      300,  300,  2, 2},
      {"dpi set",        150,   72,   ioJPEG_MEDIUM, false,      150,  72,   2, 1},
      {"dpi 0, 70000",   0,     70000, ioJPEG_NONE,  true,       300,  4464, 1, 1},
  };
  // clang-format on
  auto bmp = Gradient(40, 24);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    // A dpi of 0 is expected as 300; 70000 is expected as 4464, which is 70000 − 65536, the low 16
    // bits that fit the 16-bit density field.
    params.SetDpiX(c.dpiX);
    params.SetDpiY(c.dpiY);
    params.SetJPEG_CromaSubsampling(c.sampling);
    params.SetJPEG_Progressive(c.progressive);
    const Encoded e = Encode(*bmp, params);
    ASSERT_GE(e.bytes.size(), 20u);
    // FF D8 FF E0, then "JFIF\0" version 1.01.
    EXPECT_EQ(std::vector<std::uint8_t>(e.bytes.begin(), e.bytes.begin() + 4),
              (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
    const auto d = Decode(e.bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->jfifMajor, 1);
    EXPECT_EQ(d->jfifMinor, 1);
    EXPECT_EQ(d->densityUnit, 1);
    EXPECT_EQ(d->xDensity, c.xDensity);
    EXPECT_EQ(d->yDensity, c.yDensity);
    // HIGH gives 2×2 luma sampling, MEDIUM 2×1 and NONE 1×1; the two chroma components stay at 1×1
    // in every case.
    EXPECT_EQ(d->hSamp, (std::vector<int>{c.h0, 1, 1}));
    EXPECT_EQ(d->vSamp, (std::vector<int>{c.v0, 1, 1}));
    EXPECT_EQ(d->progressive, c.progressive);
    const auto segs = Segments(e.bytes);
    EXPECT_EQ(jpeg_oracle::CountMarker(segs, 0xC0), c.progressive ? 0 : 1);
    EXPECT_EQ(jpeg_oracle::CountMarker(segs, 0xC2), c.progressive ? 1 : 0);
  }
}

TEST(EncodeJPEGTest, IccProfileIsChunkedAndMarkersAreOrdered) {
  // A 70000-byte profile needs three APP2 chunks of at most 32000 bytes each: 32000, 32000 and
  // 6000.
  std::vector<std::uint8_t> icc(70000);
  for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint32_t size = 70000;
  // Bytes 0–3 hold the profile size big-endian and bytes 36–39 the 'acsp' signature, as an ICC
  // header requires; the rest is filler.
  icc[0] = static_cast<std::uint8_t>(size >> 24);
  icc[1] = static_cast<std::uint8_t>(size >> 16);
  icc[2] = static_cast<std::uint8_t>(size >> 8);
  icc[3] = static_cast<std::uint8_t>(size);
  std::memcpy(icc.data() + 36, "acsp", 4);

  TIOParams params;
  params.InputICCProfile().LoadFromBuffer(icc.data(), icc.size());
  const std::uint8_t app3[] = {3, 3};
  const std::uint8_t app1[] = {'h', 't', 't', 'p', 0};
  const std::uint8_t adobe[] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
  const std::uint8_t stale[] = {'o', 'l', 'd'};
  // The markers are added out of order; the output must list them by ascending marker code.
  params.JPEG_MarkerList().AddMarker(0xE3, app3, sizeof app3);
  params.JPEG_MarkerList().AddMarker(0xE2, stale, sizeof stale);  // replaced by the profile
  params.JPEG_MarkerList().AddMarker(0xEE, adobe, sizeof adobe);  // never written
  params.JPEG_MarkerList().AddMarker(0xE1, app1, sizeof app1);
  auto bmp = Gradient(16, 16);
  const Encoded e = Encode(*bmp, params);
  ASSERT_TRUE(Decode(e.bytes).has_value());

  std::vector<int> order;
  std::vector<std::uint8_t> joined;
  for (const auto& s : Segments(e.bytes)) {
    // Only APP1 to APP15 are collected, so the JFIF APP0 stays out of the order.
    if (s.marker < 0xE1 || s.marker > 0xEF) continue;
    order.push_back(s.marker);
    if (s.marker != 0xE2) continue;
    ASSERT_GE(s.data.size(), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data.data())), "ICC_PROFILE");
    // Bytes 12 and 13 of each chunk are its 1-based sequence number and the chunk total. With 0,
    // then 32000, then 64000 bytes already joined, the expected sequence numbers are 1, 2 and 3.
    EXPECT_EQ(s.data[12], joined.size() / 32000 + 1);  // sequence 1, 2, 3
    EXPECT_EQ(s.data[13], 3);
    joined.insert(joined.end(), s.data.begin() + 14, s.data.end());
  }
  EXPECT_EQ(order, (std::vector<int>{0xE1, 0xE2, 0xE2, 0xE2, 0xE3}));  // no APP14
  EXPECT_EQ(joined, icc);
  // The chunks stay in the caller's list; the stale APP2 is gone.
  EXPECT_EQ(params.JPEG_MarkerList().Count(), 6);
  // The count of 6 is APP3, APP1, the unwritten APP14 and the three chunks. The first APP2 in the
  // list is 32014 bytes: 14 header bytes (the 12-byte name with its terminator, then sequence and
  // count) plus 32000 profile bytes.
  EXPECT_EQ(params.JPEG_MarkerList().MarkerLength(params.JPEG_MarkerList().IndexOf(0xE2)), 32014);

  // An applied profile no longer describes the pixels: not written.
  TIOParams applied;
  applied.InputICCProfile().LoadFromBuffer(icc.data(), icc.size());
  applied.InputICCProfile().SetApplied(true);
  EXPECT_EQ(jpeg_oracle::CountMarker(Segments(Encode(*bmp, applied).bytes), 0xE2), 0);
}

// The transparent left half must decode as white and the opaque right half as red, while the
// bitmap keeps its alpha channel and its pixel values.
TEST(EncodeJPEGTest, AlphaIsMergedOverWhiteAndKept) {
  TIEBitmap bmp(32, 16, clRed);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) bmp.SetAlpha(x, y, 0);  // left half transparent
  TIOParams params;
  params.SetJPEG_Quality(95);
  const auto d = Decode(Encode(bmp, params).bytes);
  ASSERT_TRUE(d.has_value());
  for (int c = 0; c < 3; ++c) EXPECT_GE(d->at(4, 8, c), 245) << c;  // white
  EXPECT_GE(d->at(28, 8, 0), 245);                                  // red
  EXPECT_LE(d->at(28, 8, 1), 10);
  ASSERT_TRUE(bmp.HasAlphaChannel(false));
  EXPECT_EQ(bmp.Alpha(4, 8), 0);
  EXPECT_EQ(bmp.Alpha(28, 8), 255);
  // {0, 0, 255} is red in the stored B, G, R order: the transparent pixel still holds red, so the
  // white seen in the file does not come from a change to the source.
  EXPECT_EQ(bmp.Pixels_ie24RGB(4, 8), (TRGB{0, 0, 255}));
}

TEST(EncodeJPEGTest, OtherFormatsAreEncodedFromACopy) {
  TIEBitmap grey(20, 10, ie8g);
  for (int y = 0; y < 10; ++y) std::memset(grey.ScanLine(y), 100, 20);
  TIOParams params;
  params.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  params.SetJPEG_Quality(95);
  const auto d = Decode(Encode(grey, params).bytes);
  ASSERT_TRUE(d.has_value());
  // The grey level survives within 2, and the source's ie8g format is unchanged after the call.
  EXPECT_NEAR(d->at(10, 5, 0), 100, 2);
  EXPECT_EQ(grey.PixelFormat(), ie8g);
}

TEST(EncodeJPEGTest, EmptyBitmapRaisesAndWritesNothing) {
  TIEBitmap empty;
  TIOParams params;
  const Encoded e = Encode(empty, params);
  EXPECT_TRUE(Mentions(e.error, "empty")) << e.error;
  // Nothing may reach the stream when the bitmap is empty.
  EXPECT_TRUE(e.bytes.empty());
}

// Accepts Limit bytes in all, then fewer than offered.
class ShortStream : public TMemoryStream {
 public:
  // Once Limit bytes are taken, every later write stores nothing and reports 0.
  explicit ShortStream(std::int64_t Limit) : fLeft(Limit) {}
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    // Counts every call, including those that store nothing.
    ++fWrites;
    // For example, with 100000 left, a 65536-byte write is stored whole; the next one stores and
    // reports 34464, and any after that report 0.
    const std::int64_t n = std::min(Count, fLeft);
    fLeft -= n;
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }
  int fWrites = 0;

 private:
  std::int64_t fLeft;
};

// A picture noisy enough for several 64 KiB output buffers.
std::unique_ptr<TIEBitmap> Noisy() {
  // XORing each byte with a 7-bit pattern of x and y breaks up the gradient, so that at quality
  // 100 the output runs past the 100000 bytes ShortStream accepts.
  auto bmp = Gradient(1500, 400);
  for (int y = 0; y < 400; ++y) {
    std::uint8_t* row = bmp->ScanLine(y);
    for (int x = 0; x < 1500 * 3; ++x)
      row[x] = static_cast<std::uint8_t>(row[x] ^ ((x * 31 + y * 17) & 0x7F));
  }
  return bmp;
}

// A write that comes up short always raises EIEWriteError, with the caller's
// flag and without one (a default TProgressRec): the stream keeps exactly
// what it accepted, no EOI. /dev/full refuses every write as a full disk
// does, so the system's own reason must reach the message.
TEST(EncodeJPEGTest, AShortWriteRaisesWithTheSystemsReasonWithOrWithoutAFlag) {
  struct Case {
    const char* what;
    bool deviceFull;
    bool flag;
  };
  constexpr Case kCases[] = {
      // what                         /dev/full  flag
      {"short stream, caller's flag", false, true},
      {"short stream, no flag", false, false},
      {"full device, caller's flag", true, true},
      {"full device, no flag", true, false},
  };
  const std::string noSpace = std::strerror(ENOSPC);
  auto bmp = Noisy();
  TIOParams params;
  params.SetJPEG_Quality(100);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Cases that need /dev/full are skipped where that device is missing or not writable.
    if (c.deviceFull && ::access("/dev/full", W_OK) != 0) continue;  // no such device here
    std::unique_ptr<TStream> stream;
    if (c.deviceFull)
      stream = std::make_unique<TFileStream>("/dev/full", fmOpenWrite);
    else
      stream = std::make_unique<ShortStream>(100000);
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    if (c.flag) progress.Aborting = &aborting;
    int lastPercent = -1;
    // Only the last percent reported is kept; it must stay below 100 because the encoding stops
    // early.
    progress.OnProgress = [&](void*, int per) { lastPercent = per; };
    try {
      EncodeJPEG(*stream, *bmp, params, progress);
      ADD_FAILURE() << "a short write passed for a whole stream";
    } catch (const EIEWriteError& e) {
      EXPECT_TRUE(Mentions(e.what(), "EncodeJPEG")) << e.what();
      EXPECT_TRUE(Mentions(e.what(), "incomplete")) << e.what();
      if (c.deviceFull) {
        EXPECT_EQ(e.SystemReason(), noSpace);
        EXPECT_TRUE(Mentions(e.what(), noSpace)) << e.what();
      }
    }
    EXPECT_EQ(aborting.load(), c.flag);  // a caller's flag shows the stop too
    // Without a flag, progress.Aborting must still be null after the call.
    EXPECT_EQ(progress.Aborting, c.flag ? &aborting : nullptr);
    EXPECT_LT(lastPercent, 100);  // stopped early
    if (!c.deviceFull) {
      auto& shortStream = static_cast<ShortStream&>(*stream);
      EXPECT_EQ(shortStream.Size(), 100000);  // exactly what it accepted, no gap
      EXPECT_FALSE(jpeg_oracle::EndsWithEOI(shortStream.Data()));
    }
  }
}

class ThrowingStream : public TMemoryStream {
 public:
  // Every write throws a plain EIEException, which must leave EncodeJPEG as it is rather than
  // wrapped as a JPEG error.
  std::int64_t Write(const void*, std::int64_t) override { throw EIEException("disk on fire"); }
};

TEST(EncodeJPEGTest, ErrorsLeaveAfterCleanup) {
  // A stream that throws: its exception comes out, the bitmap is restored.
  {
    TIEBitmap bmp(64, 64, clRed);
    // Giving one pixel alpha 10 adds an alpha channel; after the throw the channel and that value
    // must still be present.
    bmp.SetAlpha(0, 0, 10);
    TIOParams params;
    ThrowingStream stream;
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    try {
      EncodeJPEG(stream, bmp, params, progress);
      ADD_FAILURE() << "no exception";
    } catch (const EIEJpegException&) {
      ADD_FAILURE() << "the stream's own exception expected";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    EXPECT_TRUE(aborting.load());
    EXPECT_TRUE(bmp.HasAlphaChannel(false));
    EXPECT_EQ(bmp.Alpha(0, 0), 10);
  }
  // A codec error: wider than any JPEG may be (JERR_IMAGE_TOO_BIG, code 41).
  {
    // 70000 pixels exceeds the JPEG limit of 65535 per dimension. The expected message number, 42,
    // is one above the library code, as 21 is for code 20 in the engine tests.
    TIEBitmap wide(70000, 1, clWhite);
    TIOParams params;
    TMemoryStream stream;
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    try {
      EncodeJPEG(stream, wide, params, progress);
      ADD_FAILURE() << "no exception";
    } catch (const EIEJpegException& e) {
      EXPECT_STREQ(e.what(), "JPEG Corrupted (#42)");
    }
    EXPECT_TRUE(aborting.load());
  }
}

// A 2000-row page must report each percent from 0 to 100 exactly once and in order, and leave
// progress.val at the row count.
TEST(EncodeJPEGTest, TestPageReportsEachPercentOnce) {
  TIEBitmap page(3000, 2000, clWhite);
  TIOParams params;
  TMemoryStream stream;
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::vector<int> seen;
  progress.OnProgress = [&](void*, int per) { seen.push_back(per); };
  EncodeJPEG(stream, page, params, progress);
  std::vector<int> want(101);
  for (int i = 0; i <= 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(progress.val, 2000);
  EXPECT_FALSE(aborting.load());
  const auto d = Decode(stream.Data());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 3000);
  EXPECT_EQ(d->height, 2000);
}

// The flag stays the way to cancel: raised from the progress event it stops
// the encoding after that row, and the call raises EIEAborted, not a failure.
// A flag raised before the call stops it before anything is written.
TEST(EncodeJPEGTest, ACancelThroughTheFlagRaisesEIEAborted) {
  auto bmp = Gradient(64, 200);
  TIOParams params;
  {
    TMemoryStream stream;
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.OnProgress = [&](void*, int per) {
      // With 200 rows, the first report of 10 % comes at row 20, which is why progress.val must
      // read 20 afterwards.
      if (per >= 10) aborting = true;
    };
    EXPECT_THROW(EncodeJPEG(stream, *bmp, params, progress), EIEAborted);
    EXPECT_EQ(progress.val, 20);  // stopped right after the row that reached 10 %
    EXPECT_FALSE(jpeg_oracle::EndsWithEOI(stream.Data()));
  }
  {
    TMemoryStream stream;
    // The flag is raised before the call, so nothing may be written, not even the start-of-image
    // marker.
    TIEAbortFlag aborting{true};
    TProgressRec progress;
    progress.Aborting = &aborting;
    EXPECT_THROW(EncodeJPEG(stream, *bmp, params, progress), EIEAborted);
    EXPECT_EQ(stream.Size(), 0);
  }
}

TEST(EncodeJPEGTest, ThreadsEncodeIndependently) {
  auto bmp = Gradient(300, 200);
  TIOParams params;
  // Reference bytes come from the main thread; four threads then encode equal inputs at the same
  // time, and each result must match the reference.
  const std::vector<std::uint8_t> want = Encode(*bmp, params).bytes;
  std::vector<std::vector<std::uint8_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got)
    threads.emplace_back([&out] {
      auto own = Gradient(300, 200);  // each thread its own bitmap and parameters
      TIOParams p;
      out = Encode(*own, p).bytes;
    });
  for (auto& t : threads) t.join();
  for (const auto& out : got) EXPECT_EQ(out, want);
}

TEST(EncodeJPEGTest, EngineChoice) {
  EngineChoiceGuard guard;
  auto bmp = Gradient(8, 8);
  TIOParams params;

  GlobalSettings()->SetJPEGEngine(ieenLegacy);  // no legacy engine: resolves like auto
  EXPECT_EQ(GlobalSettings()->ActiveJPEGEngine(false), ieenNative);
  EXPECT_TRUE(Decode(Encode(*bmp, params).bytes).has_value());

  // With the external engine selected and no library present, the call must raise before writing;
  // the message names the expected library files and version.
  GlobalSettings()->SetJPEGEngine(ieenDLL);
  TMemoryStream stream;
  TProgressRec progress;
  try {
    EncodeJPEG(stream, *bmp, params, progress);
    ADD_FAILURE() << "no exception";
  } catch (const EIEJpegException& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "A required library file (rorizazu.dll, rorizazu32.dll, varov.dll or varov32.dll) was not found, or "
        "is outdated (Version expected: 8.0.0.2)");
  }
  EXPECT_EQ(stream.Size(), 0);

  // Selecting WIC must give an error that mentions the engine, and leave the stream empty.
  GlobalSettings()->SetJPEGEngine(ieenWIC);
  const Encoded e = Encode(*bmp, params);
  EXPECT_TRUE(Mentions(e.error, "engine")) << e.error;
  EXPECT_TRUE(e.bytes.empty());
}

}  // namespace

}  // namespace ie
